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

// A path from the ini: relative ones are taken from the working root, not from the current
// folder; an empty value counts as missing.
QString pathFrom(const IniFile& ini, QStringView key, const QString& appDir) {
    const QString value = ini.value(u"Config", key);
    if (value.isEmpty()) return value;
    return QFileInfo(value).isAbsolute() ? value : appDir + value;
}

}  // namespace

Paths initPaths(const QString& appDir) {
    Paths p;
    p.appDir = withSlash(QDir(appDir).absolutePath());
    p.iniPath = p.appDir + QLatin1String("karvent.ini");
    IniFile ini;
    ini.load(p.iniPath);
    const QString dataPath = pathFrom(ini, u"DataPath", p.appDir);
    p.dataDir = dataPath.isEmpty() ? p.appDir + QLatin1String("Data/") : withSlash(dataPath);
    p.metricsFile = pathFrom(ini, u"MetricsFile", p.appDir);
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
