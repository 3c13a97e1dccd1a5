#pragma once
// Whether a relay holds the instance lock of a working root, found without taking the lock
// (an operator's look must never keep a relay from starting): the kernel's list of flock
// holders in /proc/locks, matched by the lock file's device and inode.
#include <QString>

namespace karvent {

struct LockProbe {
    enum class State { Free, Held, Unknown };
    State state = State::Unknown;
    qint64 pid = 0;   // the holder, when known
    QString detail;   // why the state is Unknown
};

// appDir + "/.karvent.lock", as InstanceLock takes it. Never creates the file.
LockProbe probeInstanceLock(const QString& appDir);
// The same, on the text of /proc/locks. filePid: the pid the lock file holds (0: none). On
// overlay file systems the kernel lists the lower file's device: an entry with the inode
// alone counts when its holder is the process named in the file.
LockProbe probeLockTable(const QByteArray& procLocks, quint32 devMajor, quint32 devMinor, quint64 inode,
                         qint64 filePid = 0);

}  // namespace karvent
