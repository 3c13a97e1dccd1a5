#pragma once
// Where everything lives. Every directory path ends with "/".
#include <QString>

namespace karvent {

struct Paths {
    QString appDir;       // working root: --app-dir, or the executable's folder
    QString iniPath;      // appDir + "karvent.ini"
    QString dataDir;      // [Config] DataPath, or appDir + "Data/"
    QString sendDir;      // appDir + "Send/"
    QString sentDir;      // appDir + "Sent/"
    QString recvDir;      // appDir + "Recv/"
    QString responseDir;  // appDir + "Response/"
    QString journalFile;  // appDir + "karvent-journal.sqlite"
    QString configFile;   // dataDir + "Config.dat"
    QString serverFile;   // dataDir + "Server.dat"
    QString bankFile;     // dataDir + "Bank.dat"
    QString errorCodeFile;  // dataDir + "ErrorCode.dat"
    QString metricsFile;  // [Config] MetricsFile (relative: from appDir); empty: no metrics file
};

// appDir: an absolute or relative folder; it is made absolute and gets a final "/".
Paths initPaths(const QString& appDir);

}  // namespace karvent
