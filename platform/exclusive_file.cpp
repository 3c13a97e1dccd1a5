#include "platform/exclusive_file.h"

#include <QFile>
#include <QHash>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

// What the fallback saw of a file the last time it looked.
struct Look {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};

    bool operator==(const Look& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Look lookOf(const struct stat& st) {
    return Look{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The looks are only a hint: forgetting them costs one retry, so the map is simply
// cleared when the scans have filled it with names long moved away.
constexpr qsizetype kMaxLooks = 4096;

std::mutex gMutex;  // guards everything below
QHash<QByteArray, Look> gLooks;
std::function<void(const QString&)> gNotice;
bool gNoticeGiven = false;
std::atomic<bool> gForceFallback{false};

// True when this look equals the previous one; remembers this one either way.
bool sameAsLastLook(const QByteArray& path, const Look& now) {
    std::lock_guard lock(gMutex);
    auto it = gLooks.find(path);
    if (it != gLooks.end()) {
        const bool same = *it == now;
        *it = now;
        return same;
    }
    if (gLooks.size() >= kMaxLooks) gLooks.clear();
    gLooks.insert(path, now);
    return false;
}

void forgetLook(const QByteArray& path) {
    std::lock_guard lock(gMutex);
    gLooks.remove(path);
}

void noticeFallbackOnce(const QString& path, int err) {
    std::function<void(const QString&)> notice;
    {
        std::lock_guard lock(gMutex);
        if (gNoticeGiven) return;
        gNoticeGiven = true;
        notice = gNotice;
    }
    const QString why = QStringLiteral("exclusive open: the kernel refused a lease on %1 (%2); "
                                       "using a record lock and an unchanged size and time instead")
                            .arg(path, QString::fromLocal8Bit(std::strerror(err)));
    // Called outside the mutex: the hook may well write a log file through this class.
    if (notice) {
        notice(why);
    } else {
        qWarning().noquote() << why;
    }
}

// A lease break signals the holder with SIGIO, whose default action ends the process.
// The relay ignores it at start; this covers tools and tests that forget to.
void keepSigioHarmless() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGIO, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_DFL) {
            std::signal(SIGIO, SIG_IGN);
        }
    });
}

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

void closeFd(int fd) {
    // Linux releases the descriptor even when close() reports EINTR: never retry.
    ::close(fd);
}

}  // namespace

// What an entry is when it is not a regular file, for the line that says why it is left.
QString notRegularFileText(unsigned mode) {
    const char* what = S_ISLNK(mode)   ? "a symbolic link"
                       : S_ISDIR(mode) ? "a folder"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "of an unknown type";
    return QStringLiteral("not a regular file: %1").arg(QLatin1String(what));
}

ExclusiveFile::~ExclusiveFile() {
    close();
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lease_(std::exchange(other.lease_, false)),
      locked_(std::exchange(other.locked_, false)),
      judged_(std::exchange(other.judged_, false)),
      path_(std::move(other.path_)),
      native_(std::move(other.native_)),
      error_(std::move(other.error_)),
      reason_(std::move(other.reason_)),
      fallbackWhy_(std::move(other.fallbackWhy_)),
      id_(other.id_) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        lease_ = std::exchange(other.lease_, false);
        locked_ = std::exchange(other.locked_, false);
        judged_ = std::exchange(other.judged_, false);
        path_ = std::move(other.path_);
        native_ = std::move(other.native_);
        error_ = std::move(other.error_);
        reason_ = std::move(other.reason_);
        fallbackWhy_ = std::move(other.fallbackWhy_);
        id_ = other.id_;
    }
    return *this;
}

void ExclusiveFile::setFallbackNotice(std::function<void(const QString& why)> notice) {
    std::lock_guard lock(gMutex);
    gNotice = std::move(notice);
}

bool ExclusiveFile::fallbackUsed() {
    std::lock_guard lock(gMutex);
    return gNoticeGiven;
}

bool ExclusiveFile::leaseOnAnyFile() {
    if (gForceFallback) return false;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_LEASE)].effective & CAP_TO_MASK(CAP_LEASE)) != 0;
}

void ExclusiveFile::forceLockFallback(bool on) {
    gForceFallback = on;
}

ExclusiveFile ExclusiveFile::open(const QString& path, Mode mode, Status* status) {
    return openNative(QFile::encodeName(path), mode, status);
}

ExclusiveFile ExclusiveFile::openNative(const QByteArray& native, Mode mode, Status* status,
                                       const FallbackJudge& judge) {
    ExclusiveFile f;
    const QString path = QFile::decodeName(native);
    f.path_ = path;
    f.native_ = native;
    Status result = Status::Error;
    auto fail = [&](Status s, const QString& why, int fd) {
        if (fd >= 0) closeFd(fd);
        result = s;
        f.reason_ = why;
        f.error_ = path + QStringLiteral(": ") + why;
    };

    keepSigioHarmless();
    // Only regular files: a link would hand out whatever it points to, and opening a device
    // or a FIFO can itself do something. Looked at before the open, and checked again on
    // the open descriptor in case the entry was swapped in between.
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fail(Status::Error, notRegularFileText(st.st_mode), -1);
        if (status) *status = result;
        return f;
    }
    // O_NONBLOCK: a file leased by another process gives EAGAIN instead of blocking until
    // that process lets go (or the kernel breaks the lease 45 s later).
    // O_NOFOLLOW for every mode: a link planted under a receive or response file's name must
    // not carry the bank's data to wherever it points, nor a request name read what it points to.
    const int flags = (mode == Mode::Read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd;
    do {
        fd = ::open(native.constData(), flags);
    } while (fd < 0 && errno == EINTR);

    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            fail(Status::Error, notRegularFileText(S_IFLNK), -1);
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            fail(Status::Busy, QStringLiteral("another process holds the file"), -1);
        } else if (err == ENOENT) {
            forgetLook(native);
            fail(Status::Missing, QStringLiteral("no such file"), -1);
        } else {
            fail(Status::Error, errnoText(err), -1);
        }
    } else if (::fstat(fd, &st) != 0) {
        fail(Status::Error, errnoText(errno), fd);
    } else if (!S_ISREG(st.st_mode)) {
        fail(Status::Error, notRegularFileText(st.st_mode), fd);
    } else {
        int leaseErr = 0;
        if (gForceFallback) {
            leaseErr = EACCES;
        } else if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            leaseErr = errno;
        }

        if (leaseErr == 0) {
            f.fd_ = fd;
            f.lease_ = true;
        } else if (leaseErr == EAGAIN || leaseErr == EWOULDBLOCK) {
            // Another descriptor is open on the file, in another process or in ours.
            fail(Status::Busy, QStringLiteral("the file is open elsewhere"), fd);
        } else if (leaseErr != EACCES && leaseErr != EINVAL) {
            fail(Status::Error, QStringLiteral("lease: ") + errnoText(leaseErr), fd);
        } else {
            noticeFallbackOnce(path, leaseErr);
            f.fallbackWhy_ = errnoText(leaseErr);
            // A read lock is all an O_RDONLY descriptor may take.
            struct flock fl {};
            fl.l_type = mode == Mode::Read ? F_RDLCK : F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
                const int err = errno;
                if (err == EAGAIN || err == EACCES) {
                    fail(Status::Busy, QStringLiteral("another process holds a lock on the file"), fd);
                } else {
                    fail(Status::Error, QStringLiteral("lock: ") + errnoText(err), fd);
                }
            } else if (::fstat(fd, &st) != 0) {
                fail(Status::Error, errnoText(errno), fd);
            } else if (judge) {
                QString why;
                if (judge(fd, st, &why)) {
                    f.fd_ = fd;
                    f.locked_ = true;
                    f.judged_ = true;
                } else {
                    fail(Status::Busy, why, fd);
                }
            } else if (!sameAsLastLook(native, lookOf(st))) {
                // New to us, or grown or touched since the last look: still being written.
                fail(Status::Busy, QStringLiteral("the file changed since the last look"), fd);
            } else {
                f.fd_ = fd;
                f.locked_ = true;
            }
        }
    }

    if (f.fd_ >= 0) {
        // O_NONBLOCK stays: reads and writes of a regular file ignore it.
        f.id_ = {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino)};
        result = Status::Ok;
    }
    if (status) *status = result;
    return f;
}

qint64 ExclusiveFile::read(char* buf, qint64 n) {
    if (fd_ < 0 || n < 0) return -1;
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd_, buf + done, static_cast<size_t>(n - done));
        if (r < 0) {
            if (errno == EINTR) continue;
            reason_ = QStringLiteral("read: ") + errnoText(errno);
            error_ = path_ + QStringLiteral(": ") + reason_;
            return -1;
        }
        if (r == 0) break;
        done += r;
    }
    return done;
}

bool ExclusiveFile::appendAll(const QByteArray& data) {
    if (fd_ < 0) return false;
    if (::lseek(fd_, 0, SEEK_END) < 0) {
        reason_ = QStringLiteral("seek: ") + errnoText(errno);
        error_ = path_ + QStringLiteral(": ") + reason_;
        return false;
    }
    return writeAll(data);
}

bool ExclusiveFile::writeAll(const QByteArray& data) {
    if (fd_ < 0) return false;
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, static_cast<size_t>(left));
        if (w < 0) {
            if (errno == EINTR) continue;
            reason_ = QStringLiteral("write: ") + errnoText(errno);
            error_ = path_ + QStringLiteral(": ") + reason_;
            return false;
        }
        p += w;
        left -= w;
    }
    return true;
}

bool ExclusiveFile::breakPending() const {
    if (fd_ < 0 || !lease_) return false;
    // During a break the lease reports the type it is being broken to, not F_WRLCK.
    const int held = ::fcntl(fd_, F_GETLEASE);
    return held != F_WRLCK;
}

void ExclusiveFile::close() {
    if (fd_ < 0) return;
    if (locked_ && !judged_) {
        // Our own writes are not someone else's: remember the file as we leave it.
        struct stat st {};
        if (::fstat(fd_, &st) == 0) sameAsLastLook(native_, lookOf(st));
    }
    // The close gives the lease back.
    closeFd(fd_);
    fd_ = -1;
    lease_ = false;
    locked_ = false;
    judged_ = false;
}

}  // namespace karvent
