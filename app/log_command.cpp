#include "app/commands.h"

#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/paths.h"

#include <QByteArray>
#include <QFile>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

constexpr int kDefaultLines = 20;
constexpr int kFollowPollMs = 250;

enum class Which { Main, Send, Recv, Month };

QString pathOf(Which w, const Logs& logs) {
    switch (w) {
    case Which::Main: return logs.mainLogPath();
    case Which::Send: return logs.sendLogPath();
    case Which::Recv: return logs.recvFileLogPath();
    case Which::Month: return logs.monthLogPath();
    }
    return {};
}

// Lines go out decoded, one "\n" each; false once standard output is gone (a closed pipe).
bool emitLine(QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    const QByteArray utf8 = fromCp949(line).toUtf8() + '\n';
    return std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout) == static_cast<size_t>(utf8.size());
}

// Reads what the descriptor has from its position on, emitting whole lines; the rest of an
// unfinished line stays in `pending`.
bool drain(int fd, QByteArray& pending) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, n);
    }
    qsizetype start = 0;
    for (qsizetype nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1) {
        if (!emitLine(pending.mid(start, nl - start))) return false;
    }
    pending.remove(0, start);
    return std::fflush(stdout) == 0;
}

// Positions fd at the start of its last n lines.
void seekLastLines(int fd, int n) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    qint64 pos = st.st_size;
    int newlines = 0;
    char buf[65536];
    // A last line without its "\n" yet counts as a line.
    bool first = true;
    while (pos > 0) {
        const qint64 chunk = qMin<qint64>(pos, sizeof buf);
        pos -= chunk;
        if (::pread(fd, buf, static_cast<size_t>(chunk), pos) != chunk) break;
        for (qint64 i = chunk - 1; i >= 0; --i) {
            if (buf[i] != '\n') {
                first = false;
                continue;
            }
            if (first) {
                first = false;
                continue;
            }
            if (++newlines == n) {
                ::lseek(fd, pos + i + 1, SEEK_SET);
                return;
            }
        }
    }
    ::lseek(fd, 0, SEEK_SET);
}

int openLog(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

int runLogCommand(const Paths& paths, const QStringList& args) {
    QTextStream err(stderr);
    Which which = Which::Main;
    int lines = kDefaultLines;
    bool follow = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("main")) which = Which::Main;
        else if (a == QLatin1String("send")) which = Which::Send;
        else if (a == QLatin1String("recv")) which = Which::Recv;
        else if (a == QLatin1String("month")) which = Which::Month;
        else if (a == QLatin1String("-f") || a == QLatin1String("--follow")) follow = true;
        else if (a == QLatin1String("-n") || a == QLatin1String("--lines")) {
            bool ok = false;
            lines = i + 1 < args.size() ? args[++i].toInt(&ok) : -1;
            if (!ok || lines < 0) {
                err << "karvent log: -n takes a number of lines (0 or more)\n";
                return 2;
            }
        } else {
            err << "karvent log: unknown argument " << a << " (logs: main, send, recv, month)\n";
            return 2;
        }
    }

    SystemClock clock;
    const Logs logs(paths.appDir, clock);
    QString path = pathOf(which, logs);
    int fd = openLog(path);
    if (fd < 0 && !follow) {
        err << "karvent log: " << path << ": " << QString::fromLocal8Bit(std::strerror(errno)) << "\n";
        return 1;
    }
    QByteArray pending;
    if (fd >= 0) {
        if (lines == 0) ::lseek(fd, 0, SEEK_END);
        else seekLastLines(fd, lines);
        if (!drain(fd, pending)) return 0;
    }
    if (!follow) {
        if (!pending.isEmpty()) emitLine(pending);
        ::close(fd);
        return 0;
    }

    // Following: the relay renames the current file away when it starts on a new day (and
    // the monthly log changes its name with the month); what the old file still got is read
    // to its end, then the new file from its start.
    for (;;) {
        QThread::msleep(kFollowPollMs);
        if (fd >= 0 && !drain(fd, pending)) return 0;
        path = pathOf(which, logs);
        struct stat now {}, held {};
        const bool exists = ::stat(QFile::encodeName(path).constData(), &now) == 0;
        const bool same = fd >= 0 && exists && ::fstat(fd, &held) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev;
        if (same) {
            if (now.st_size < ::lseek(fd, 0, SEEK_CUR)) ::lseek(fd, 0, SEEK_SET);  // cut short: start over
            continue;
        }
        if (!exists) continue;
        if (fd >= 0) {
            if (!drain(fd, pending)) return 0;
            if (!pending.isEmpty() && !emitLine(pending)) return 0;
            pending.clear();
            ::close(fd);
        }
        fd = openLog(path);
        if (fd >= 0 && !drain(fd, pending)) return 0;
    }
}

}  // namespace karvent
