/*
 * Appends stamped lines to the main, send, receive-file and monthly logs, each built in one buffer
 * and written by its own open, append and close. Stamps are remade only when the clock's second
 * changes. File names are encoded once, the monthly one again only when its month changes. Message
 * text has its zero bytes shown as "^" and is tagged with its seven-byte type code. Rotation
 * shifts each log one generation at start-up unless the main log was already written today.
 */
#include "log/logs.h"

#include "platform/clock.h"
#include "platform/codec.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

// Zero bytes among the first `length` bytes become "^"; the text then ends at the first
// zero byte that is left (one beyond `length`, if any).
QByteArray loggedText(const QByteArray& buffer, int length) {
    const qsizetype n = qBound(qsizetype(0), qsizetype(length), buffer.size());
    const char* b = buffer.constData();
    qsizetype end = buffer.size();
    // The end is searched from n on, so a zero inside the first n bytes never cuts the text:
    // "AB\0C\0D" with length 3 ends at index 4 and is logged as "AB^C".
    if (const void* z = std::memchr(b + n, 0, static_cast<size_t>(end - n))) end = static_cast<const char*>(z) - b;
    // Most messages hold no zero byte: no copy, no byte-by-byte pass.
    if (!std::memchr(b, 0, static_cast<size_t>(n))) return end == buffer.size() ? buffer : buffer.left(end);
    QByteArray t(b, end);
    char* p = t.data();
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] == '\0') p[i] = '^';
    }
    return t;
}

// The seven MsgType bytes at offset 58, fewer or none when the text ends sooner: a 60-byte text
// gives its last two bytes, a 50-byte one an empty view.
QByteArrayView typeCodeOf(const QByteArray& text) {
    return QByteArrayView(text).sliced(qMin<qsizetype>(58, text.size())).first(qBound(qsizetype(0), text.size() - 58, qsizetype(7)));
}

// One line from its pieces, in one allocation: log lines are written for every message.
QByteArray joined(std::initializer_list<QByteArrayView> parts) {
    // The total comes first so the uninitialized buffer is filled exactly; empty parts are skipped
    // so memcpy never gets an empty view's pointer.
    qsizetype n = 0;
    for (const QByteArrayView p : parts) n += p.size();
    QByteArray line(n, Qt::Uninitialized);
    char* at = line.data();
    for (const QByteArrayView p : parts) {
        if (p.isEmpty()) continue;
        std::memcpy(at, p.data(), static_cast<size_t>(p.size()));
        at += p.size();
    }
    return line;
}

bool sameSecond(const ClockParts& a, const ClockParts& b) {
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day && a.month == b.month &&
           a.year == b.year;
}

}  // namespace

// appDir_ gets a trailing slash so each path is a plain concatenation; it is declared before the
// native names, so it is already set when they are built.
Logs::Logs(const QString& appDir, const Clock& clock)
    : appDir_(appDir.endsWith(QLatin1Char('/')) ? appDir : appDir + QLatin1Char('/')),
      clock_(clock),
      mainNative_(QFile::encodeName(mainLogPath())),
      sendNative_(QFile::encodeName(sendLogPath())),
      recvFileNative_(QFile::encodeName(recvFileLogPath())) {}

void Logs::refreshStamps() {
    const ClockParts now = clock_.localParts();
    // stampedAt_ starts at -1, which no clock reading matches, so the first line always formats
    // its stamps.
    if (sameSecond(now, stampedAt_)) return;
    stampedAt_ = now;
    shortStamp_ = clock_.format("MM-dd HH:mm:ss ");
    monthStamp_ = clock_.format("yyyyMMdd HH:mm");
}

QString Logs::monthLogPath() const {
    return appDir_ + QString::fromLatin1(clock_.format("yyyyMM")) + QLatin1String(".log");
}

const QByteArray& Logs::monthLogNative() {
    // The month of the stamps (refreshed by the caller).
    const int month = stampedAt_.year * 100 + stampedAt_.month;
    if (month != month_) {
        month_ = month;
        monthNative_ = QFile::encodeName(monthLogPath());
    }
    return monthNative_;
}

bool Logs::appendLine(const QByteArray& native, const QByteArray& lines) {
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    qsizetype done = 0;
    bool ok = true;
    while (done < lines.size()) {
        const ssize_t w = ::write(fd, lines.constData() + done, static_cast<size_t>(lines.size() - done));
        // An interrupted write is retried and a partial one continues after the bytes it took; a
        // zero return counts as failure so the loop cannot spin, and a failing close below does
        // too.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += w;
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

void Logs::writeMain(const QByteArray& text) {
    refreshStamps();
    appendLine(mainNative_, joined({shortStamp_, text, "\r\n"}));
}

void Logs::writeMessage(const QByteArray& buffer, int length, Direction direction) {
    const bool send = direction == Direction::Sent;
    const QByteArray text = loggedText(buffer, length);
    refreshStamps();
    appendLine(send ? sendNative_ : mainNative_,
               joined({shortStamp_, send ? "S " : "R ", typeCodeOf(text), " [", text, "]\r\n"}));
}

void Logs::writeRecvFile(const QByteArray& buffer, int length, const QString& path) {
    const QByteArray text = loggedText(buffer, length);
    // A flush names the same few files over and over: each is converted once.
    if (path != shownPath_) {
        shownPath_ = path;
        shownPathText_ = toCp949(path);
    }
    refreshStamps();
    appendLine(recvFileNative_, joined({shortStamp_, "Recv File Save : [", shownPathText_, "]\r\n", shortStamp_, "  ",
                                        typeCodeOf(text), " [", text, "]\r\n"}));
}

bool Logs::writeMonth(const QByteArray& text, bool error) {
    refreshStamps();
    return appendLine(monthLogNative(), joined({monthStamp_, error ? " Err --> " : "     --> ", text, "\r\n"}));
}

void Logs::rotate() {
    const QFileInfo main(mainLogPath());
    // A main log already modified today leaves every file in place.
    if (main.exists() && main.lastModified().date() == clock_.now().date()) return;
    for (const char* stem : {"ZezOraded", "ZezOradedSend", "ZezOradedFRecv"}) {
        const QString base = appDir_ + QLatin1String(stem);
        // Each step may fail (file missing, no permission); the others still run.
        QFile::remove(base + QLatin1String(".l__"));
        QFile::rename(base + QLatin1String(".lo_"), base + QLatin1String(".l__"));
        QFile::rename(base + QLatin1String(".log"), base + QLatin1String(".lo_"));
    }
    // This line creates a new main log through O_CREAT, and its modification day keeps a later
    // start on the same day from rotating again.
    writeMain(K("log 파일 갱신"));
}

}  // namespace karvent
