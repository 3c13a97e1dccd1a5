/*
 * Makes file data and folder entries durable with fdatasync and fsync. Each failure returns false
 * and writes "step path: reason" into *why, and errno still holds the value the failing call set.
 * The file syncs can also report the file's device and inode, which is the identity DurableNames
 * keys on.
 */
#include "platform/durable.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

// Individual receive files are one per message: the set is let go now and then, which costs
// one folder sync more, instead of growing for the whole run.
constexpr qsizetype kMaxKnown = 4096;

// Always returns false, so callers can return its result directly; errno is saved first because
// building the text may change it.
bool failed(QString* why, const char* step, const QByteArray& path) {
    const int saved = errno;
    if (why) {
        *why = QStringLiteral("%1 %2: %3").arg(QLatin1String(step), QString::fromLocal8Bit(path),
                                                QString::fromLocal8Bit(std::strerror(saved)));
    }
    errno = saved;
    return false;
}

}  // namespace

bool syncDescriptor(int fd, QString* why, FileId* id, const QByteArray& path) {
    if (::fdatasync(fd) != 0) {
        return failed(why, "sync", path.isEmpty() ? QByteArray("descriptor ") + QByteArray::number(fd) : path);
    }
    if (id) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) *id = {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino)};
    }
    return true;
}

bool syncFileAt(const QByteArray& path, QString* why, FileId* id, bool* gone) {
    if (gone) *gone = false;
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as gone; a refused symbolic link or a permission error does not.
        if (gone) *gone = errno == ENOENT;
        return failed(why, "open", path);
    }
    bool ok = ::fdatasync(fd) == 0;
    if (!ok) failed(why, "sync", path);
    if (ok && id) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) *id = {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino)};
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool syncDirectory(const QByteArray& dir, QString* why) {
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(why, "open", dir);
    const bool ok = ::fsync(fd) == 0;
    if (!ok) failed(why, "sync", dir);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

void DurableNames::add(const FileId& id) {
    // The size is checked before the insert, so at the limit even re-adding a known id empties the
    // set first.
    if (ids_.size() >= kMaxKnown) ids_.clear();
    ids_.insert({id.dev, id.ino});
}

}  // namespace karvent
