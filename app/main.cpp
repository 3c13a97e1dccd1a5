#include "app/cli.h"
#include "app/commands.h"
#include "platform/unix_signals.h"
#include "settings/paths.h"
#include "tools/lib/inspect.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace karvent;

namespace {

// The executable's folder, without Qt (the application object does not exist yet).
QString executableDir(const char* argv0) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return QFileInfo(QString::fromLocal8Bit(buf, n)).absolutePath();
    return QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath();
}

}  // namespace

int main(int argc, char** argv) {
    // A standard stream closed by whoever started us would hand its number to the next file
    // we open (the lock file, the journal), and the event lines would be written into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) ::close(null);  // only when it took that very number
        }
    }
    ignoreFatalSignals();
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cl = parseCommandLine(args);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!cl.error.isEmpty()) {
        err << "karvent: " << cl.error << "\n\n" << usageText();
        return 2;
    }
    switch (cl.command) {
    case CommandLine::Command::Help:
        out << usageText();
        return 0;
    case CommandLine::Command::Version:
        out << "karvent " << KARVENT_VERSION << " (Karvent 프로그램 V2.12)\n";
        return 0;
    default:
        break;
    }
    const Paths paths = initPaths(cl.appDir.isEmpty() ? executableDir(argv[0]) : cl.appDir);
    switch (cl.command) {
    case CommandLine::Command::Config:
        return runConfigCommand(paths, cl.rest);
    case CommandLine::Command::Inspect:
        return runInspect(cl.rest, paths.appDir, out, err);
    case CommandLine::Command::Status:
        return runStatusCommand(paths, cl.rest);
    case CommandLine::Command::Log:
        return runLogCommand(paths, cl.rest);
    default:
        break;
    }
    if (cl.headless) return runHeadless(paths);
    // Without a display Qt would abort; say what to do instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        err << "karvent: no display to show the tray icon and status window on; "
               "run `karvent --headless` for the relay without windows\n";
        return 2;
    }
    return runDesktop(argc, argv, paths);
}
