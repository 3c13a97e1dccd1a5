/*
 * Takes the instance lock of a working root: opens or creates the lock file without following a
 * link, checks that it is a regular file, takes a non-blocking exclusive flock on it, then writes
 * this process's id into it for a refused starter or a probe to read. The descriptor stays in fd_
 * for the object's life, and closing it is what gives the lock up. A refusal names the holder's
 * pid when the file holds one.
 */
#include "platform/instance_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// The holder writes its process id into the lock file, so the refusal can name it.
QByteArray holderOf(int fd) {
    char buf[32];
    // Reads at most 31 bytes from offset 0 without moving the descriptor's position; an empty or
    // unreadable file gives an empty id.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    return QByteArray(buf, n).trimmed();
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // the kernel drops the flock with the last descriptor
}

bool InstanceLock::acquire(const QString& appDir, QString* error) {
    // A repeated acquire first drops the lock held so far, so a failed retry leaves nothing held.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const QString path = appDir + QStringLiteral("/.karvent.lock");
    auto refuse = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };

    // Never through a link: its target would be truncated to our process id. A new lock
    // file is made with O_EXCL, so nothing planted meanwhile is opened instead.
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    // An EEXIST from the create means another process made the file in between, so the plain open
    // is tried again; any error other than ENOENT or EEXIST ends the tries at once, and three
    // tries at most are made.
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = ::open(native.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != ENOENT && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        // ELOOP is what O_NOFOLLOW gives for a link; the lstat also catches a link when the open
        // failed for another reason.
        if (err == ELOOP || (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))) {
            return refuse(QStringLiteral("the lock file %1 is a symbolic link; remove it (the relay never writes "
                                         "through a link) and start again").arg(path));
        }
        return refuse(QStringLiteral("cannot open the lock file %1: %2").arg(path, errnoText(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("the lock file %1 is not a regular file; remove it and start again").arg(path));
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        QString why;
        if (err == EWOULDBLOCK) {
            // The holder's id is read through our own descriptor: flock is advisory and does not
            // stop reading.
            const QByteArray pid = holderOf(fd);
            why = QStringLiteral("another relay is already running on %1 (lock file %2 is held%3)")
                      .arg(appDir, path,
                           pid.isEmpty() ? QString() : QStringLiteral(" by process %1").arg(QString::fromLatin1(pid)));
        } else {
            why = QStringLiteral("cannot lock %1: %2").arg(path, errnoText(err));
        }
        ::close(fd);
        return refuse(why);
    }
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    // Truncating first matters: writing "99\n" over "123456\n" would leave "99\n456\n" in the
    // file. The write's result is not checked, because the lock is already held either way.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0);
    }
    fd_ = fd;
    return true;
}

}  // namespace karvent
