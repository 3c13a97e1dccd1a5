#include "settings/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace karvent {
namespace {

QString withSlash(QString dir) {
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
}

// The one key the ini file holds: [Config] DataPath. Section and key names are matched
// without regard to case, surrounding quotes are dropped; an empty value counts as missing.
QString readDataPath(const QString& iniPath) {
    QFile f(iniPath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    bool inConfig = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inConfig = line.compare(QLatin1String("[Config]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inConfig || line.startsWith(QLatin1Char(';'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (line.left(eq).trimmed().compare(QLatin1String("DataPath"), Qt::CaseInsensitive) != 0)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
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
    p.configFile = p.dataDir + QLatin1String("Config.dat");
    p.serverFile = p.dataDir + QLatin1String("Server.dat");
    p.bankFile = p.dataDir + QLatin1String("Bank.dat");
    p.errorCodeFile = p.dataDir + QLatin1String("ErrorCode.dat");
    return p;
}

}  // namespace karvent
