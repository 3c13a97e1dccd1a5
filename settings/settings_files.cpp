#include "settings/settings_files.h"

#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/durable.h"

#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {

QByteArray readCounted(const char* p, int capacity) {
    int n = static_cast<unsigned char>(p[0]);
    if (n > capacity) n = capacity;
    return QByteArray(p + 1, n);
}

QByteArrayView countedView(const char* p, int capacity) {
    return QByteArrayView(p + 1, qMin<int>(static_cast<unsigned char>(p[0]), capacity));
}

void writeCounted(char* p, int capacity, const QByteArray& text) {
    const int n = static_cast<int>(qMin<qsizetype>(text.size(), capacity));
    p[0] = static_cast<char>(n);
    std::memcpy(p + 1, text.constData(), static_cast<size_t>(n));
}

qint32 readLe32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const quint32 v = quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
    return static_cast<qint32>(v);
}

void writeLe32(char* p, qint32 v) {
    const auto u = static_cast<quint32>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

LoadResult loadRecordFile(const QString& path, char* record, int size, Logs* logs, QString* error) {
    std::memset(record, 0, static_cast<size_t>(size));
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 && errno == ENOENT) {
        if (logs) logs->writeMain(K("파일없음 : ") + toCp949(path));
        return LoadResult::Missing;
    }
    // O_NONBLOCK: a file another process holds under a lease is read as empty rather
    // than blocking start-up until the lease breaks.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EWOULDBLOCK) return LoadResult::Busy;
        if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return LoadResult::Failed;
    }
    qint64 got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, record + got, static_cast<size_t>(size - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            std::memset(record, 0, static_cast<size_t>(size));
            return LoadResult::Failed;
        }
        if (r == 0) break;
        got += r;
    }
    ::close(fd);
    return LoadResult::Loaded;
}

// A port above 65535 would be cut to 16 bits by the socket and reach a port nobody set.
bool configValid(const ConfigRecord& c) {
    auto valid = [](qint32 port) { return port > 0 && port <= 65535; };
    return valid(c.sendPort()) && valid(c.recvPort());
}

QByteArray getServerAddress(const ServerRecord& s) {
    if (static_cast<unsigned char>(s.bytes[0]) <= 32) return kDefaultServerAddress;
    return trimControl(QByteArray(s.bytes.data(), ServerRecord::kSize));
}

QByteArray getBankName(const BankTable& t, const QByteArray& code) {
    for (int i = 0; i < BankTable::kEntries; ++i) {
        if (countedView(&t.bytes[i * BankTable::kEntrySize], 2) == code) return t.bankName(i);
    }
    return code;
}

namespace {

// The file a path finally names, links followed (relative ones from their own folder). A
// link to nothing yet names the file it would create.
QByteArray finalTarget(const QByteArray& path) {
    QByteArray p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        QByteArray text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(p.constData(), text.data(), static_cast<size_t>(text.size()));
        if (n <= 0) return p;
        text.truncate(n);
        if (!text.startsWith('/')) text = p.left(p.lastIndexOf('/') + 1) + text;
        p = text;
    }
    return p;  // a loop: the open below fails and says so
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

bool syncFolderOf(const QByteArray& file) {
    const QByteArray dir = file.contains('/') ? file.left(qMax<qsizetype>(file.lastIndexOf('/'), 1)) : QByteArray(".");
    return syncDirectory(dir, nullptr);
}

// Where no file may be created beside it (a settings folder where only the file itself is
// writable, or a file whose owner we cannot give a new file): the file is rewritten in
// place. The record is written whole before the file is cut to its size, so it is never
// shorter than the record.
bool rewriteInPlace(const QByteArray& target, const QByteArray& data, bool sync) {
    const int fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, data) && ::ftruncate(fd, data.size()) == 0 && (!sync || ::fsync(fd) == 0);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error, Durability durability) {
    const bool sync = durability == Durability::Synced;
    auto fail = [&](const QString& what) {
        if (error) *error = QStringLiteral("%1: %2: %3").arg(path, what, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    // A link keeps pointing where it pointed: the file it names is replaced, with the
    // temporary file beside that file (a rename works only within one folder).
    const QByteArray target = finalTarget(QFile::encodeName(path));
    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = exists ? (old.st_mode & 07777) : 0644;

    const QByteArray tmp = target + ".tmp";
    ::unlink(tmp.constData());  // left by a crash
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int saved = errno;
        if (exists && (saved == EACCES || saved == EPERM) && rewriteInPlace(target, data, sync)) return true;
        errno = saved;
        return fail(QStringLiteral("create"));
    }
    auto drop = [&](const QString& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        errno = saved;
        return fail(what);
    };
    if (!writeAll(fd, data)) return drop(QStringLiteral("write"));
    // The umask must not narrow the mode; the owner stays whoever owned the file.
    if (::fchmod(fd, mode) != 0) return drop(QStringLiteral("mode"));
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        ::close(fd);
        ::unlink(tmp.constData());
        if (rewriteInPlace(target, data, sync)) return true;
        return fail(QStringLiteral("write"));
    }
    if (sync && ::fsync(fd) != 0) return drop(QStringLiteral("sync"));
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(tmp.constData());
        errno = saved;
        return fail(QStringLiteral("sync"));
    }
    if (::rename(tmp.constData(), target.constData()) != 0) {
        const int saved = errno;
        ::unlink(tmp.constData());
        errno = saved;
        return fail(QStringLiteral("rename"));
    }
    // The rename itself survives a power cut only once the folder is on disk. The new file
    // is in place either way, but a caller must not count on it yet.
    if (sync && !syncFolderOf(target)) return fail(QStringLiteral("sync of its folder"));
    return true;
}

bool saveConfigFile(const QString& path, const ConfigRecord& c, QString* error) {
    return writeFileAtomically(path, QByteArray(c.bytes.data(), ConfigRecord::kSize), error);
}

bool saveServerFile(const QString& path, const ServerRecord& s, QString* error) {
    return writeFileAtomically(path, QByteArray(s.bytes.data(), ServerRecord::kSize), error);
}

QString makeDatedName(const QString& base, DatedMode mode, const Clock& clock) {
    static const char* const ext[] = {"", ".dat", ".bak", "*.dat"};
    return base + QString::fromLatin1(clock.today()) + QLatin1String(ext[static_cast<int>(mode)]);
}

QByteArray trimControl(const QByteArray& text) {
    qsizetype b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return text.mid(b, e - b);
}

QByteArray userFileStamp(const QByteArray& text, const Clock& clock) {
    const QByteArray t = trimControl(text);
    return t.isEmpty() ? clock.stamp17() : t;
}

}  // namespace karvent
