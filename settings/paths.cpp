#include "settings/paths.h"

#include "settings/ini.h"

#include <QDir>
#include <QFileInfo>

namespace karvent {
namespace {

QString withSlash(QString dir) {
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
}

// An empty value counts as missing.
QString readDataPath(const QString& iniPath) {
    IniFile ini;
    ini.load(iniPath);
    return ini.value(u"Config", u"DataPath");
}

}  // namespace

Paths InitPaths(const QString& appDir) {
    Paths p;
    p.appDir = withSlash(QDir(appDir).absolutePath());
    p.iniPath = p.appDir + QLatin1String("karvent.ini");
    const QString dataPath = readDataPath(p.iniPath);
    if (dataPath.isEmpty()) {
        p.dataDir = p.appDir + QLatin1String("Data/");
    } else {
        // A relative DataPath is taken from the working root, not from the current folder.
        p.dataDir = withSlash(QFileInfo(dataPath).isAbsolute() ? dataPath : p.appDir + dataPath);
    }
    p.sendDir = p.appDir + QLatin1String("Send/");
    p.sentDir = p.appDir + QLatin1String("Sent/");
    p.recvDir = p.appDir + QLatin1String("Recv/");
    p.responseDir = p.appDir + QLatin1String("Response/");
    // The journal belongs to the root: roots may share a settings folder, never a journal.
    p.journalFile = p.appDir + QLatin1String("karvent-journal.sqlite");
    p.configFile = p.dataDir + QLatin1String("Config.dat");
    p.serverFile = p.dataDir + QLatin1String("Server.dat");
    p.bankFile = p.dataDir + QLatin1String("Bank.dat");
    p.errorCodeFile = p.dataDir + QLatin1String("ErrorCode.dat");
    return p;
}

}  // namespace karvent
