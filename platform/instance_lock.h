#pragma once
// One relay per working root: a second copy would share sequence numbers and files.
#include <QString>

namespace karvent {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock file appDir + "/.karvent.lock" (flock, released by the kernel when the
    // process ends, also on SIGKILL). False when another process holds it; `error` says why.
    bool acquire(const QString& appDir, QString* error);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace karvent
