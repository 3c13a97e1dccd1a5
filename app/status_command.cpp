// `karvent status`: what the relay on a working root is doing, read from the files it keeps
// (the instance lock, the settings, the journal, the state file) without changing any of
// them. What cannot be read is said to be unknown, never shown as a zero: a monitor must not
// take a root it may not read for an idle relay, nor a damaged journal for an empty queue.
// Failures: each file that cannot be read gives one problem line naming it and the figures
// it would have given; exit 4 when whether a relay runs cannot be told.
#include "app/commands.h"

#include "core/journal.h"
#include "relay/service_report.h"
#include "inbound/arrival_log.h"
#include "message/header.h"
#include "platform/exclusive_file.h"
#include "platform/lock_probe.h"
#include "settings/inbound_settings.h"
#include "settings/ini.h"
#include "settings/paths.h"
#include "settings/settings_files.h"
#include "tools/lib/inspect.h"
#include "tools/lib/json_stream.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

constexpr int kExitRunning = 0;
constexpr int kExitNotRunning = 3;
constexpr int kExitUnknown = 4;  // the status cannot be told
constexpr int kExitUsage = 2;

QString systemError(const QString& path, int error) {
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

quint32 bigEndian32(const unsigned char* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// The journal as another process sees it: read-only, never created, never locked for
// long. WAL lets this read run beside the relay's commits. Everything SQLite fails to read
// is kept as the error: a damaged journal is reported, never taken for an empty one.
class JournalReader {
public:
    explicit JournalReader(const QString& path) : path_(path) {
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (::stat(native.constData(), &st) != 0) {
            if (errno == ENOENT) {
                missing_ = true;
            } else {
                error_ = systemError(path, errno);
                denied_ = errno == EACCES;
            }
            return;
        }
        if (!S_ISREG(st.st_mode)) {  // a FIFO would hold this look up for good
            error_ = QStringLiteral("%1: %2").arg(path, notRegularFileText(st.st_mode));
            return;
        }
        // Without a WAL file nobody has the journal open and everything is in the main file:
        // read it as immutable, which creates no -wal or -shm beside it. With one, the relay
        // (or a crash) left it, and SQLite must read it: the side files are already there.
        struct stat wal {};
        const bool quiet = ::stat((native + "-wal").constData(), &wal) != 0 && errno == ENOENT;
        if (quiet && !checkHeader(native, st.st_size)) return;
        const QByteArray name = quiet ? "file:" + native.toPercentEncoding("/") + "?immutable=1" : native;
        if (sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            error_ = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db_)));
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 2000);
        // SQLite reads the file at the first query: one now, so that a file that holds no
        // database fails here.
        Statement probe(db_, "SELECT count(*) FROM sqlite_master");
        probe.step();
        finished(probe);
    }
    ~JournalReader() { sqlite3_close_v2(db_); }
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // No journal yet: nothing waits, nothing was received.
    bool missing() const { return missing_; }
    bool ok() const { return !missing_ && error_.isEmpty(); }
    const QString& error() const { return error_; }
    bool denied() const { return denied_; }

    bool hasTable(const char* name) {
        if (!ok()) return false;
        Statement q(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        q.bindText(1, name);
        const bool found = q.step();
        return finished(q) && found;
    }
    bool hasColumn(const char* table, const QByteArray& column) {
        if (!ok()) return false;
        Statement q(db_, QByteArray("PRAGMA table_info(") + table + ")");
        bool found = false;
        while (q.step()) found = found || q.blob(1) == column;
        return finished(q) && found;
    }
    Statement prepare(const QByteArray& sql) { return Statement(db_, sql.constData()); }
    // After the last step of q: false, with the error kept, when SQLite failed on the way (a
    // page it could not read).
    bool finished(const Statement& q) {
        if (q.ok()) return true;
        if (error_.isEmpty()) error_ = QStringLiteral("%1: %2").arg(path_, QString::fromUtf8(sqlite3_errmsg(db_)));
        return false;
    }

private:
    // The database header, checked before SQLite is trusted with a file nobody writes: the
    // magic, and the size the header names against the file's (a journal cut short by a copy
    // or a full disk). With a WAL beside it the file may be mid-checkpoint: SQLite's own
    // reads tell then.
    bool checkHeader(const QByteArray& native, qint64 size) {
        if (size == 0) return true;  // an empty file is an empty database
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = systemError(path_, errno);
            denied_ = errno == EACCES;
            return false;
        }
        unsigned char h[100];
        ssize_t got = 0;
        while (got < static_cast<ssize_t>(sizeof h)) {
            const ssize_t n = ::read(fd, h + got, sizeof h - static_cast<size_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        ::close(fd);
        if (got < static_cast<ssize_t>(sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0) {
            error_ = QStringLiteral("%1: not a journal (the file holds no SQLite database)").arg(path_);
            return false;
        }
        const quint32 pageSize = (h[16] << 8 | h[17]) == 1 ? 65536 : (h[16] << 8 | h[17]);
        const quint32 pages = bigEndian32(h + 28);
        // The page count holds only while the change counter matches the one it was set at.
        if (bigEndian32(h + 92) == bigEndian32(h + 24) && pages > 0 && size < qint64(pages) * pageSize) {
            error_ = QStringLiteral("%1: damaged: %2 bytes of the %3 its header names (cut short)")
                         .arg(path_, QString::number(size), QString::number(qint64(pages) * pageSize));
            return false;
        }
        return true;
    }

    QString path_;
    sqlite3* db_ = nullptr;
    bool missing_ = false;
    bool denied_ = false;
    QString error_;
};

struct Waiting {
    QByteArray type, seq;
    QString source;
    qint64 queuedAtMs = 0;  // 0: unknown (a row of an older version)
};

// The waiting messages, head first, as a statement to step through (row() reads each); at
// most `limit` of them (-1: all). An invalid statement when there is no queue.
class WaitingRows {
public:
    WaitingRows(JournalReader& j, int limit) : j_(j) {
        if (!j.hasTable("send_queue")) return;
        extra_ = j.hasColumn("send_queue", "queued_at") && j.hasColumn("send_queue", "source");
        QByteArray sql = extra_ ? "SELECT substr(msg, 1, 120), queued_at, source FROM send_queue ORDER BY id"
                                : "SELECT substr(msg, 1, 120) FROM send_queue ORDER BY id";
        if (limit >= 0) sql += " LIMIT " + QByteArray::number(limit);
        if (!j.ok()) return;
        q_ = j.prepare(sql);
        if (!q_.valid()) j.finished(q_);
    }
    bool next() { return q_.valid() && q_.step(); }
    Waiting row() const {
        Waiting w;
        const QByteArray h = q_.blob(0);
        w.type = field(h, Field::MsgType);
        w.seq = field(h, Field::MsgSeqNo);
        if (extra_) {
            w.queuedAtMs = q_.int64(1);
            w.source = QString::fromUtf8(q_.blob(2));
        }
        return w;
    }
    // After the last row: false when the journal failed on the way.
    bool finished() { return q_.valid() ? j_.finished(q_) : j_.ok() || j_.missing(); }

private:
    JournalReader& j_;
    Statement q_;
    bool extra_ = false;
};

QString ageText(qint64 seconds) {
    if (seconds < 0) return QStringLiteral("?");
    if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600) return QStringLiteral("%1m%2s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds < 86400) return QStringLiteral("%1h%2m").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1d%2h").arg(seconds / 86400).arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'));
}

// A file name for the terminal: control characters (an escape sequence in a name) as \xNN.
QString withoutControls(const QString& name) {
    QString out;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        out += u < 0x20 || (u >= 0x7F && u < 0xA0)
                   ? QStringLiteral("\\x") + QStringLiteral("%1").arg(u, 2, 16, QLatin1Char('0')).toUpper()
                   : QString(c);
    }
    return out;
}

qint64 ageSeconds(const Waiting& w, qint64 nowMs) { return w.queuedAtMs > 0 ? (nowMs - w.queuedAtMs) / 1000 : -1; }

QString bytesText(qint64 n) {
    if (n < 10 * 1024) return QStringLiteral("%1 B").arg(n);
    if (n < 10 * 1024 * 1024) return QStringLiteral("%1 KiB").arg(n / 1024);
    return QStringLiteral("%1 MiB").arg(n / (1024 * 1024));
}

// The state file the running relay keeps: missing before a first run, unreadable to a user
// outside the relay's group.
struct State {
    QJsonObject values;
    QString error;  // empty when read, or when there is none yet
    bool denied = false;
};

State readState(const Paths& paths) {
    State s;
    const QString path = stateFilePath(paths);
    // O_NONBLOCK: a FIFO in its place must not hold the look up.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            s.error = systemError(path, errno);
            s.denied = errno == EACCES;
        }
        return s;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        s.error = QStringLiteral("%1: %2").arg(path, notRegularFileText(st.st_mode));
        return s;
    }
    QFile f;
    f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.read(1 << 20), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        s.error = QStringLiteral("%1: not the relay's state (%2)").arg(path, parse.errorString());
    } else {
        s.values = doc.object();
    }
    return s;
}

// The waiting messages one by one as they are read, so a queue of any length takes the same
// memory. A journal that fails on the way ends the list there, with exit 4 and the reason
// on stderr (the JSON array is left open: a reader must not take it for the whole queue).
int printQueue(const Paths& paths, bool json, int relayExit, QTextStream& out, QTextStream& err) {
    JournalReader j(paths.journalFile);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    WaitingRows rows(j, -1);
    qint64 count = 0;
    if (json) out << '[';
    while (rows.next()) {
        const Waiting w = rows.row();
        if (json) {
            QJsonObject o{{QStringLiteral("type"), visibleTextOf(w.type)},
                          {QStringLiteral("seq"), visibleTextOf(w.seq)},
                          {QStringLiteral("source"), w.source.isEmpty() ? QJsonValue() : QJsonValue(w.source)},
                          {QStringLiteral("ageSec"), w.queuedAtMs > 0 ? QJsonValue(ageSeconds(w, now)) : QJsonValue()}};
            out << (count == 0 ? "\n    " : ",\n    ") << indentedJson(o, 1);
        } else {
            if (count == 0) out << "TYPE     SEQ          AGE SOURCE\n";
            // Bytes of the journal, shown escaped and never read as a format.
            out << visibleTextOf(w.type).leftJustified(8) << ' ' << visibleTextOf(w.seq).leftJustified(7) << ' '
                << ageText(ageSeconds(w, now)).rightJustified(8) << ' '
                << (w.source.isEmpty() ? QStringLiteral("-") : withoutControls(w.source)) << '\n';
        }
        ++count;
    }
    if (!rows.finished()) {
        if (json) out << '\n';
        out.flush();
        err << "karvent status: journal: " << j.error();
        if (count > 0) err << " (after " << count << " messages: the list is cut there)";
        err << "\n";
        return kExitUnknown;
    }
    if (json) {
        out << (count > 0 ? "\n]\n" : "]\n");
    } else if (count == 0) {
        out << "Send queue is empty.\n";
    } else {
        out << QStringLiteral("-- %1 message%2 waiting\n").arg(count).arg(count == 1 ? "" : "s");
    }
    return relayExit;
}

// What could not be read: the figures (by their JSON names) and one problem line each time.
struct NotRead {
    QStringList figures;
    QStringList problems;
    bool denied = false;

    void add(const QStringList& names, const QString& what, const QString& reason, bool permission) {
        figures << names;
        problems << QStringLiteral("%1 not read: %2").arg(what, reason);
        denied = denied || permission;
    }
};

// The messages the arrival log holds that are not filed yet, list by list, added to lists and
// *total. False (with the reason) when it cannot be read.
bool readArrivals(const QString& path, QJsonObject* lists, qint64* total, QString* error, bool* denied) {
    QHash<QByteArray, QList<qint64>> ids;
    QSet<qint64> done;
    const bool ok = ArrivalLog::readChain(path, [&](const ArrivalLog::Record& r) {
        if (r.type == ArrivalLog::Arrival) {
            qint64 id = 0;
            QByteArray list;
            if (arrival::decodeEntryHead(r.payload, &id, &list)) ids[list].append(id);
        } else if (r.type == ArrivalLog::Done) {
            QList<qint64> d;
            if (arrival::decodeIds(r.payload, &d)) done.unite(QSet<qint64>(d.cbegin(), d.cend()));
        }
        return true;
    }, error);
    if (!ok) {
        *denied = error->endsWith(QString::fromLocal8Bit(std::strerror(EACCES)));
        return false;
    }
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        qint64 n = 0;
        for (qint64 id : it.value()) n += done.contains(id) ? 0 : 1;
        if (n == 0) continue;
        const QString name = QString::fromLatin1(it.key());
        lists->insert(name, lists->value(name).toInteger() + n);
        *total += n;
    }
    return true;
}

}  // namespace

int runStatusCommand(const Paths& paths, const QStringList& args) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    bool json = false, queue = false;
    for (const QString& a : args) {
        if (a == QLatin1String("--json")) json = true;
        else if (a == QLatin1String("--queue")) queue = true;
        else {
            err << "karvent status: unknown option " << a << "\n";
            return kExitUsage;
        }
    }

    const LockProbe lock = probeInstanceLock(paths.appDir);
    const bool running = lock.state == LockProbe::State::Held;
    const bool told = lock.state != LockProbe::State::Unknown;
    const int relayExit = running ? kExitRunning : told ? kExitNotRunning : kExitUnknown;
    if (queue) return printQueue(paths, json, relayExit, out, err);

    NotRead notRead;
    if (!told) {
        notRead.figures << QStringLiteral("running");
        notRead.problems << QStringLiteral("cannot tell whether a relay runs: ") + lock.detail;
        notRead.denied = lock.detail.contains(QString::fromLocal8Bit(std::strerror(EACCES)));
    }

    ConfigRecord config;
    QString why;
    const LoadResult configRead = loadRecordFile(paths.configFile, config.bytes.data(), ConfigRecord::kSize, nullptr, &why);
    const bool portsKnown = configRead == LoadResult::Loaded;
    if (configRead == LoadResult::Missing) {
        notRead.add({QStringLiteral("cmsPort"), QStringLiteral("systemPort")}, QStringLiteral("ports"),
                    QStringLiteral("no settings file ") + paths.configFile, false);
    } else if (!portsKnown) {
        notRead.add({QStringLiteral("cmsPort"), QStringLiteral("systemPort")}, QStringLiteral("ports"),
                    configRead == LoadResult::Busy ? paths.configFile + QStringLiteral(": held by another process") : why,
                    why.endsWith(QString::fromLocal8Bit(std::strerror(EACCES))));
    }
    ServerRecord server;
    const LoadResult serverRead = loadRecordFile(paths.serverFile, server.bytes.data(), ServerRecord::kSize, nullptr, &why);
    // Without Server.dat the relay sends to loopback: that is known too.
    const bool bankKnown = serverRead == LoadResult::Loaded || serverRead == LoadResult::Missing;
    if (!bankKnown) {
        notRead.add({QStringLiteral("bankAddress")}, QStringLiteral("bank address"),
                    serverRead == LoadResult::Busy ? paths.serverFile + QStringLiteral(": held by another process") : why,
                    why.endsWith(QString::fromLocal8Bit(std::strerror(EACCES))));
    }
    IniFile ini;
    QString iniError;
    InboundSettings inbound;
    const bool iniLoaded = ini.load(paths.iniPath, &iniError);
    const bool inboundKnown = iniLoaded && readInboundSettings(ini, &inbound, &iniError);
    if (!inboundKnown) {
        notRead.add({QStringLiteral("listenAddress"), QStringLiteral("allow"), QStringLiteral("maxConnections"),
                     QStringLiteral("messageTimeoutSec")},
                    QStringLiteral("[Inbound] settings"), iniError,
                    !iniLoaded && iniError.endsWith(QString::fromLocal8Bit(std::strerror(EACCES))));
    }

    JournalReader j(paths.journalFile);
    qint64 waitingCount = 0;
    qint64 oldestMs = 0;
    Waiting head;
    bool hasHead = false;
    QJsonObject lists;
    qint64 received = 0;
    if (j.hasTable("send_queue")) {
        Statement c = j.prepare("SELECT count(*) FROM send_queue");
        if (c.step()) waitingCount = c.int64(0);
        j.finished(c);
        if (j.hasColumn("send_queue", "queued_at")) {
            Statement q = j.prepare("SELECT min(queued_at) FROM send_queue");
            if (q.step()) oldestMs = q.int64(0);
            j.finished(q);
        }
        WaitingRows first(j, 1);
        hasHead = first.next();
        if (hasHead) head = first.row();
        first.finished();
    }
    if (j.hasTable("recv_list")) {
        Statement q = j.prepare("SELECT list, count(*) FROM recv_list GROUP BY list ORDER BY list");
        while (q.step()) {
            lists.insert(QString::fromLatin1(q.blob(0)), q.int64(1));
            received += q.int64(1);
        }
        j.finished(q);
    }
    const bool journalKnown = j.ok() || j.missing();
    if (!journalKnown) {
        notRead.add({QStringLiteral("queue"), QStringLiteral("received")}, QStringLiteral("queue and received messages"),
                    j.error(), j.denied());
    }
    // The received messages themselves wait in the arrival log beside the journal.
    const QString arrivalLog = ArrivalLog::pathFor(paths.journalFile);
    QString arrivalError;
    bool arrivalDenied = false;
    const bool receivedKnown = journalKnown && readArrivals(arrivalLog, &lists, &received, &arrivalError, &arrivalDenied);
    if (journalKnown && !receivedKnown) {
        notRead.add({QStringLiteral("received")}, QStringLiteral("received messages"), arrivalError, arrivalDenied);
    }
    struct stat st {};
    const bool journalSized = ::stat(QFile::encodeName(paths.journalFile).constData(), &st) == 0 || errno == ENOENT;
    const qint64 journalBytes = QFileInfo(paths.journalFile).size();
    const qint64 walBytes = QFileInfo(paths.journalFile + QLatin1String("-wal")).size();
    const qint64 arrivalBytes = QFileInfo(arrivalLog).size();

    const State stateRead = readState(paths);
    const bool stateKnown = stateRead.error.isEmpty();
    const QJsonObject& state = stateRead.values;
    if (!stateKnown) {
        notRead.add({QStringLiteral("today"), QStringLiteral("lastSend"), QStringLiteral("lastRecv"),
                     QStringLiteral("exclusiveOpen")},
                    QStringLiteral("today's counts, last send and receive, exclusive open"), stateRead.error,
                    stateRead.denied);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The day counts are the running relay's, and only for today.
    const QString today = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd"));
    const bool countsAreToday = state.value(QLatin1String("day")).toString() == today;
    const qint64 sentToday = countsAreToday ? state.value(QLatin1String("sendCount")).toInteger() : 0;
    const qint64 receivedToday = countsAreToday ? state.value(QLatin1String("recvCount")).toInteger() : 0;
    const QString bank = QString::fromLatin1(getServerAddress(server));
    const QString listen = inbound.listenAddress == QHostAddress(QHostAddress::Any) ? QStringLiteral("any")
                                                                                     : inbound.listenAddress.toString();

    auto known = [](bool isKnown, const QJsonValue& v) { return isKnown ? v : QJsonValue(); };
    // A value of the state file; null when it says none or cannot be read.
    auto stated = [&](const char* key) {
        const QJsonValue v = state.value(QLatin1String(key));
        return v.isUndefined() ? QJsonValue() : v;
    };
    QJsonObject o{
        {QStringLiteral("appDir"), paths.appDir},
        {QStringLiteral("state"), running ? QStringLiteral("running") : told ? QStringLiteral("not running") : QStringLiteral("unknown")},
        {QStringLiteral("running"), known(told, running)},
        {QStringLiteral("pid"), running && lock.pid > 0 ? QJsonValue(lock.pid) : QJsonValue()},
        {QStringLiteral("cmsPort"), known(portsKnown, config.sendPort())},
        {QStringLiteral("systemPort"), known(portsKnown, config.recvPort())},
        {QStringLiteral("bankAddress"), known(bankKnown, bank)},
        {QStringLiteral("listenAddress"), known(inboundKnown, listen)},
        {QStringLiteral("allow"), known(inboundKnown, QJsonArray::fromStringList(inbound.allow.entries()))},
        {QStringLiteral("maxConnections"), known(inboundKnown, inbound.maxConnections)},
        {QStringLiteral("messageTimeoutSec"), known(inboundKnown, inbound.messageTimeoutSec)},
        {QStringLiteral("queue"),
         QJsonObject{{QStringLiteral("count"), known(journalKnown, waitingCount)},
                     {QStringLiteral("oldestAgeSec"), oldestMs > 0 ? QJsonValue((now - oldestMs) / 1000) : QJsonValue()},
                     {QStringLiteral("headType"), hasHead ? QJsonValue(visibleTextOf(head.type)) : QJsonValue()},
                     {QStringLiteral("headSeq"), hasHead ? QJsonValue(visibleTextOf(head.seq)) : QJsonValue()}}},
        {QStringLiteral("received"), QJsonObject{{QStringLiteral("count"), known(receivedKnown, received)},
                                                 {QStringLiteral("lists"), known(receivedKnown, lists)}}},
        {QStringLiteral("today"), QJsonObject{{QStringLiteral("sent"), known(stateKnown, sentToday)},
                                              {QStringLiteral("received"), known(stateKnown, receivedToday)}}},
        {QStringLiteral("lastSend"), stated("lastSend")},
        {QStringLiteral("lastRecv"), stated("lastRecv")},
        {QStringLiteral("exclusiveOpen"), stated("exclusiveOpen")},
        {QStringLiteral("journal"), QJsonObject{{QStringLiteral("path"), paths.journalFile},
                                                {QStringLiteral("bytes"), known(journalSized, journalBytes)},
                                                {QStringLiteral("walBytes"), known(journalSized, walBytes)},
                                                {QStringLiteral("arrivalBytes"), known(journalSized, arrivalBytes)}}},
    };
    if (running) o.insert(QStringLiteral("startedAt"), state.value(QLatin1String("startedAt")));
    if (!running && state.contains(QLatin1String("closedAt"))) o.insert(QStringLiteral("lastClosedAt"), state.value(QLatin1String("closedAt")));
    if (running && !state.value(QLatin1String("listening")).toBool(true)) o.insert(QStringLiteral("listening"), false);
    if (!notRead.figures.isEmpty()) o.insert(QStringLiteral("notRead"), QJsonArray::fromStringList(notRead.figures));
    QStringList problems = notRead.problems;
    if (notRead.denied) {
        problems << QStringLiteral("this user may not read the working root: run as root, as the relay's user, "
                                   "or as a member of its group");
    }
    // What waits for them stays in the journal (or queued) until a sync works again.
    for (const QJsonValue& f : state.value(QLatin1String("syncFailures")).toArray()) {
        problems << (running ? QStringLiteral("sync failing: ") : QStringLiteral("sync was failing when the last run closed: ")) +
                        f.toString();
    }
    if (!problems.isEmpty()) o.insert(QStringLiteral("problems"), QJsonArray::fromStringList(problems));

    if (json) {
        out << QJsonDocument(o).toJson(QJsonDocument::Indented);
        return relayExit;
    }

    const QString unknown = QStringLiteral("unknown");
    auto row = [&](const char* label, bool isKnown, const QString& value) {
        out << "  " << QString::fromLatin1(label).leftJustified(22) << (isKnown ? value : unknown) << "\n";
    };
    QString headline = QStringLiteral("Relay on %1: ").arg(paths.appDir);
    if (running) {
        headline += QStringLiteral("running (pid %1").arg(lock.pid);
        const QString since = state.value(QLatin1String("startedAt")).toString();
        headline += since.isEmpty() ? QStringLiteral(")") : QStringLiteral(", since %1)").arg(since);
    } else if (told) {
        headline += QStringLiteral("not running");
        const QString closed = state.value(QLatin1String("closedAt")).toString();
        if (!closed.isEmpty()) headline += QStringLiteral(" (last run closed %1)").arg(closed);
    } else {
        headline += QStringLiteral("unknown (cannot tell whether a relay runs)");
    }
    out << headline << "\n";
    if (running && !state.value(QLatin1String("listening")).toBool(true)) {
        row("system port", true, QStringLiteral("NOT LISTENING: %1").arg(state.value(QLatin1String("listenError")).toString()));
    }
    row("bank (CMS server)", true,
        QStringLiteral("%1 port %2").arg(bankKnown ? bank : unknown, portsKnown ? QString::number(config.sendPort()) : unknown));
    row("system port", true,
        QStringLiteral("%1 on %2").arg(portsKnown ? QString::number(config.recvPort()) : unknown, inboundKnown ? listen : unknown));
    row("allowed peers", inboundKnown,
        inbound.allow.isEmpty() ? QStringLiteral("any") : inbound.allow.entries().join(QStringLiteral(", ")));
    row("max connections", inboundKnown,
        QStringLiteral("%1 (a message within %2 s)").arg(inbound.maxConnections).arg(inbound.messageTimeoutSec));
    QString q = QString::number(waitingCount);
    if (hasHead) {
        q += QStringLiteral(" (head %1 %2").arg(visibleTextOf(head.type), visibleTextOf(head.seq));
        q += oldestMs > 0 ? QStringLiteral(", oldest %1 ago)").arg(ageText((now - oldestMs) / 1000)) : QStringLiteral(")");
    }
    row("waiting to send", journalKnown, q);
    QStringList perList;
    for (auto it = lists.begin(); it != lists.end(); ++it) perList << QStringLiteral("%1 %2").arg(it.key(), QString::number(it.value().toInteger()));
    row("received, not filed", receivedKnown,
        perList.isEmpty() ? QString::number(received) : QStringLiteral("%1 (%2)").arg(received).arg(perList.join(QStringLiteral(", "))));
    row(running || !told ? "today" : "today (last run)", stateKnown,
        QStringLiteral("sent %1, received %2").arg(sentToday).arg(receivedToday));
    row("last send", stateKnown, eventText(state.value(QLatin1String("lastSend")), QStringLiteral("  ")));
    row("last receive", stateKnown, eventText(state.value(QLatin1String("lastRecv")), QStringLiteral("  ")));
    const QString mode = state.value(QLatin1String("exclusiveOpen")).toString();
    const QString risk = QStringLiteral(
        "a writer that opened a request file before the relay started (or before events on Send were lost) and then "
        "writes nothing for longer than the settle time can have its later records moved to Sent unsent; run the "
        "relay with CAP_LEASE");
    row("exclusive open", true,
        mode.isEmpty()                      ? unknown
        : mode == QLatin1String("lease")     ? QStringLiteral("lease (CAP_LEASE)")
        : mode == QLatin1String("lease-own") ? QStringLiteral("lease on the relay's own files only (no CAP_LEASE): "
                                                              "other owners' request files would be taken by the "
                                                              "FALLBACK, where ") + risk
                                             : QStringLiteral("FALLBACK, no lease on some request files "
                                                              "(see the main log): ") + risk);
    row("journal", true,
        journalSized ? QStringLiteral("%1 (%2, WAL %3, arrivals %4)")
                           .arg(paths.journalFile, bytesText(journalBytes), bytesText(walBytes), bytesText(arrivalBytes))
                     : QStringLiteral("%1 (size unknown)").arg(paths.journalFile));
    for (const QString& p : problems) out << "  ! " << p << "\n";
    return relayExit;
}

}  // namespace karvent
