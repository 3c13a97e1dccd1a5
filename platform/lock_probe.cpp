/*
 * Finds whether the instance lock is held by only looking: probeInstanceLock stats the lock file,
 * reads the pid written into it, and hands the text of /proc/locks with the file's device and
 * inode to probeLockTable, which parses each line. A failed stat other than a missing file, or an
 * unreadable /proc/locks, leaves the state Unknown with the reason in detail.
 */
#include "platform/lock_probe.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace karvent {

LockProbe probeLockTable(const QByteArray& procLocks, quint32 devMajor, quint32 devMinor, quint64 inode,
                         qint64 filePid) {
    LockProbe p;
    p.state = LockProbe::State::Free;
    // A holder found by inode on another device, kept only if no exact match turns up later.
    qint64 inodeOnly = 0;
    // "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF"; waiters show "1: -> FLOCK ...".
    for (const QByteArray& line : procLocks.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // A waiter's line has "->" as its second field, so only granted FLOCK entries are looked
        // at; POSIX locks are skipped.
        if (f.size() < 6 || f[1] != "FLOCK") continue;
        const QList<QByteArray> id = f[5].split(':');
        if (id.size() != 3) continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        // Device numbers are hex, the inode decimal: "fd:01:1234567" gives major 253, minor 1,
        // inode 1234567.
        const quint32 maj = id[0].toUInt(&ok1, 16);
        const quint32 min = id[1].toUInt(&ok2, 16);
        const quint64 ino = id[2].toULongLong(&ok3, 10);
        if (!ok1 || !ok2 || !ok3 || ino != inode) continue;
        const qint64 pid = f[4].toLongLong();
        if (maj == devMajor && min == devMinor) {
            p.state = LockProbe::State::Held;
            p.pid = pid;
            return p;
        }
        if (filePid > 0 && pid == filePid) inodeOnly = pid;
    }
    if (inodeOnly > 0) {
        p.state = LockProbe::State::Held;
        p.pid = inodeOnly;
    }
    return p;
}

LockProbe probeInstanceLock(const QString& appDir) {
    const QString path = (appDir.endsWith(QLatin1Char('/')) ? appDir : appDir + QLatin1Char('/')) +
                         QLatin1String(".karvent.lock");
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        LockProbe p;
        if (errno == ENOENT) {
            p.state = LockProbe::State::Free;  // no relay ever ran here
        } else {
            p.detail = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return p;
    }
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) {
        LockProbe p;
        p.detail = QStringLiteral("/proc/locks: %1").arg(locks.errorString());
        return p;
    }
    QFile file(path);
    // Only from a regular file: a FIFO in its place would hold the look up for good.
    const qint64 filePid = S_ISREG(st.st_mode) && file.open(QIODevice::ReadOnly) ? file.read(32).trimmed().toLongLong() : 0;
    return probeLockTable(locks.readAll(), major(st.st_dev), minor(st.st_dev), st.st_ino, filePid);
}

}  // namespace karvent
