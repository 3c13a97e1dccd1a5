#pragma once
#include <QStringList>

namespace karvent {

struct Paths;

// `karvent config ...`: prints or edits Config.dat. Returns the exit code.
int runConfigCommand(const Paths& paths, const QStringList& args);
// `karvent status ...`: what a relay on the root is doing, read-only. 0 running, 3 not,
// 4 when that cannot be told (the root cannot be read).
int runStatusCommand(const Paths& paths, const QStringList& args);
// `karvent log ...`: a log decoded from CP949, its last lines, followed with -f.
int runLogCommand(const Paths& paths, const QStringList& args);
// `karvent --headless`: the relay without windows until SIGTERM/SIGINT/SIGHUP.
int runHeadless(const Paths& paths);
// `karvent`: the desktop relay with its tray icon and status window.
int runDesktop(int& argc, char** argv, const Paths& paths);

}  // namespace karvent
