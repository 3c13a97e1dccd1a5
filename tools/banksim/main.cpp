// karvent-banksim: a stand-in for the bank's host, for tests, benchmarks and trying the
// relay by hand on one machine.
#include "push.h"
#include "serve.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

const char* const kUsage =
    "Usage: karvent-banksim COMMAND [OPTIONS]\n"
    "\n"
    "The bank's side of the relay, on loopback.\n"
    "\n"
    "Commands:\n"
    "  serve --port N [--store DIR] [--max N]\n"
    "      Be the bank's CMS server: accept the relay's connections on 127.0.0.1:N\n"
    "      (0: any free port), one message per connection, read until the relay closes.\n"
    "      Prints \"listening on 127.0.0.1:PORT\", then one line per message:\n"
    "        TYPE SEQNO LENGTH DESCRIPTION\n"
    "      --store DIR  keep every message, byte for byte, as DIR/000001.msg, ...\n"
    "      --max N      end after N messages\n"
    "  push ...\n"
    "      Be the bank connecting to the relay's system port (see: push --help).\n"
    "\n"
    "  --help     this text\n";

}  // namespace

int main(int argc, char** argv) {
    // Ignored before anything else, so a write to a socket whose peer is gone fails with an error
    // inside the socket code instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name; the first remaining argument is the command, and everything
    // after it is passed unchanged to runServe or runPush.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h") ||
        args[0] == QLatin1String("help")) {
        // With no arguments the usage text counts as an error, so it goes to stderr with exit code
        // 2; help that was asked for goes to stdout with exit code 0.
        std::fputs(kUsage, args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? 2 : 0;
    }
    const QString command = args.takeFirst();
    if (command == QLatin1String("serve")) return karvent::banksim::runServe(args);
    if (command == QLatin1String("push")) return karvent::banksim::runPush(args);
    // An unknown command is a usage error, reported with the full usage text and exit code 2, the
    // same code the subcommands use for bad options.
    std::fprintf(stderr, "karvent-banksim: unknown command: %s\n\n%s", command.toLocal8Bit().constData(), kUsage);
    return 2;
}
