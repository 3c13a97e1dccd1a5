#include "settings/settings_files.h"

#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QFileInfo>

#include <cerrno>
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

LoadResult LoadRecordFile(const QString& path, char* record, int size, Logs* logs, QString* error) {
    std::memset(record, 0, static_cast<size_t>(size));
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 && errno == ENOENT) {
        if (logs) logs->WriteLog(K("파일없음 : ") + toCp949(path));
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
bool SettingsValid(const ConfigRecord& c) {
    auto valid = [](qint32 port) { return port > 0 && port <= 65535; };
    return valid(c.sendPort()) && valid(c.recvPort());
}

QByteArray GetServerAddress(const ServerRecord& s) {
    if (static_cast<unsigned char>(s.bytes[0]) <= 32) return kDefaultServerAddress;
    return trimControl(QByteArray(s.bytes.data(), ServerRecord::kSize));
}

QByteArray GetBankName(const BankTable& t, const QByteArray& code) {
    for (int i = 0; i < BankTable::kEntries; ++i) {
        if (t.bankCode(i) == code) return t.bankName(i);
    }
    return code;
}

bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* error) {
    auto fail = [&](const QString& what) {
        if (error) *error = QStringLiteral("%1: %2: %3").arg(path, what, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = target + ".tmp";
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(QStringLiteral("create"));
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(tmp.constData());
            errno = saved;
            return fail(QStringLiteral("write"));
        }
        done += w;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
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
    return true;
}

bool SaveConfigFile(const QString& path, const ConfigRecord& c, QString* error) {
    return WriteFileAtomically(path, QByteArray(c.bytes.data(), ConfigRecord::kSize), error);
}

bool SaveServerFile(const QString& path, const ServerRecord& s, QString* error) {
    return WriteFileAtomically(path, QByteArray(s.bytes.data(), ServerRecord::kSize), error);
}

QString MakeDatedName(const QString& base, DatedMode mode, const Clock& clock) {
    static const char* const ext[] = {"", ".dat", ".bak", "*.dat"};
    return base + QString::fromLatin1(clock.today()) + QLatin1String(ext[static_cast<int>(mode)]);
}

QByteArray trimControl(const QByteArray& text) {
    qsizetype b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return text.mid(b, e - b);
}

QByteArray UserFileStamp(const QByteArray& text, const Clock& clock) {
    const QByteArray t = trimControl(text);
    return t.isEmpty() ? clock.stamp17() : t;
}

}  // namespace karvent
