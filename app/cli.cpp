/*
 * Turns the program's arguments into a CommandLine and holds the usage text printed for help.
 * parseCommandLine walks the arguments once: --help, -h and --version end the walk at once,
 * --app-dir is taken wherever it stands, words before the first command word set flags, and
 * everything after that word is gathered untouched in rest for the command's own parser. The first
 * argument that fits nothing ends the walk with error set.
 */
#include "app/cli.h"

namespace karvent {

// For example ["--headless", "--app-dir", "/srv/k"] gives Run, headless and appDir "/srv/k";
// ["status", "--json"] gives Status with rest ["--json"]; an empty list gives Run with every field
// at its default.
CommandLine parseCommandLine(const QStringList& args) {
    CommandLine cl;
    // Once a command word is seen, later arguments other than --help, -h, --version and --app-dir
    // go to rest instead of being matched here.
    bool commandSeen = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Tested before the command-word branch, so "inspect -h" still gives Help rather than
        // passing -h on to inspect.
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            cl.command = CommandLine::Command::Help;
            return cl;
        }
        if (a == QLatin1String("--version")) {
            cl.command = CommandLine::Command::Version;
            return cl;
        }
        // Consumed even after a command word, so it never reaches rest; a later --app-dir replaces
        // an earlier one.
        if (a == QLatin1String("--app-dir") || a.startsWith(QLatin1String("--app-dir="))) {
            if (a.contains(QLatin1Char('='))) {
                // section from index 1 keeps everything after the first "=", so "--app-dir=a=b"
                // gives "a=b", while "--app-dir=" gives an empty folder that is refused below.
                cl.appDir = a.section(QLatin1Char('='), 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken as the folder whatever it looks like, so "--app-dir
                // --headless" sets appDir to "--headless".
                cl.appDir = args[++i];
            } else {
                cl.error = QStringLiteral("--app-dir needs a folder");
                return cl;
            }
            // Also catches a separate argument given as an empty string.
            if (cl.appDir.isEmpty()) {
                cl.error = QStringLiteral("--app-dir needs a folder");
                return cl;
            }
            continue;
        }
        if (commandSeen) {
            cl.rest << a;
            continue;
        }
        // Matched only before a command word: in "status --headless" the flag lands in rest.
        if (a == QLatin1String("--headless")) {
            cl.headless = true;
        } else if (a == QLatin1String("config")) {
            cl.command = CommandLine::Command::Config;
            commandSeen = true;
        } else if (a == QLatin1String("inspect")) {
            cl.command = CommandLine::Command::Inspect;
            commandSeen = true;
        } else if (a == QLatin1String("status")) {
            cl.command = CommandLine::Command::Status;
            commandSeen = true;
        } else if (a == QLatin1String("log")) {
            cl.command = CommandLine::Command::Log;
            commandSeen = true;
        } else {
            // command and headless keep what earlier arguments set; error is the only field that
            // tells the line was not understood.
            cl.error = QStringLiteral("unknown argument: %1").arg(a);
            return cl;
        }
    }
    return cl;
}

// One fixed text with nothing filled in: the exit codes, defaults and limits it states are set by
// the command code, not derived here.
QString usageText() {
    return QStringLiteral(
        "Usage:\n"
        "  karvent [--app-dir DIR]                 the relay with its tray icon and status window\n"
        "  karvent --headless [--app-dir DIR]      the same relay without any window (servers, services);\n"
        "                                          SIGTERM or SIGINT closes it\n"
        "  karvent config [--app-dir DIR] [--send-port N] [--recv-port N] [--pacing MS]\n"
        "                 [--user-define on|off] [--single-files on|off] [--kukmin-return on|off]\n"
        "                 [--allow LIST] [--listen ADDR] [--max-connections N] [--message-timeout S]\n"
        "                 [--settle-ms MS]\n"
        "                                          print the settings of Data/Config.dat and of\n"
        "                                          karvent.ini, or change them\n"
        "  karvent config [--app-dir DIR] --adopt-journal\n"
        "                                          make the root's journal its own after the root was moved\n"
        "                                          (a journal that names another root is refused at start)\n"
        "  karvent inspect [--app-dir DIR] [--json] FILE...\n"
        "                                          show the records of request, receive and response files\n"
        "                                          (regular files only: a FIFO, device or folder is named\n"
        "                                          and not read)\n"
        "  karvent status [--app-dir DIR] [--json] [--queue]\n"
        "                                          what the relay on DIR is doing (read-only); exit 0 when\n"
        "                                          one runs, 3 when none does, 4 when that cannot be told\n"
        "                                          (the root cannot be read); --queue lists the waiting\n"
        "                                          messages (exit 4 also when the journal cannot be read)\n"
        "  karvent log [--app-dir DIR] [main|send|recv|month] [-n N] [-f]\n"
        "                                          the last N lines of a log (20), decoded for the terminal;\n"
        "                                          -f follows it, also across the rotation at a new start\n"
        "  karvent --help | --version\n"
        "\n"
        "DIR is the working root (default: the folder of the executable). It holds karvent.ini,\n"
        "the logs and the folders Send, Sent, Recv, Response and Data (Config.dat, Server.dat,\n"
        "Bank.dat, ErrorCode.dat; [Config] DataPath in karvent.ini moves Data elsewhere).\n"
        "\n"
        "Request files: today's regular files in Send whose name, plus \"_\" and a 17-digit stamp,\n"
        "fits the file-name limit of Sent (255 bytes: request names up to 237 bytes); links and\n"
        "other entries are left in place. A file is taken only when no other process has it open,\n"
        "known by a lease: run the relay with CAP_LEASE (the service does) or as the owner of the\n"
        "files, or it falls back to watching Send and says so in the main log.\n");
}

}  // namespace karvent
