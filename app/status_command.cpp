#include "app/commands.h"

#include "core/journal.h"
#include "core/service_report.h"
#include "message/header.h"
#include "platform/codec.h"
#include "platform/lock_probe.h"
#include "settings/inbound_settings.h"
#include "settings/ini.h"
#include "settings/paths.h"
#include "settings/settings_files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <sqlite3.h>

namespace karvent {
namespace {

constexpr int kExitRunning = 0;
constexpr int kExitNotRunning = 3;
constexpr int kExitUsage = 2;

// The journal as another process sees it: read-only, never created, never locked for
// long. WAL lets this read run beside the relay's commits.
class JournalReader {
public:
    explicit JournalReader(const QString& path) {
        if (!QFileInfo::exists(path)) {
            error_ = QStringLiteral("no journal yet");
            return;
        }
        // Without a WAL file nobody has the journal open and everything is in the main file:
        // read it as immutable, which creates no -wal or -shm beside it. With one, the relay
        // (or a crash) left it, and SQLite must read it: the side files are already there.
        const QByteArray native = QFile::encodeName(path);
        const bool quiet = !QFileInfo::exists(path + QLatin1String("-wal"));
        const QByteArray name = quiet ? "file:" + native.toPercentEncoding("/") + "?immutable=1"
                                      : native;
        if (sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            error_ = QString::fromUtf8(sqlite3_errmsg(db_));
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 2000);
    }
    ~JournalReader() { sqlite3_close_v2(db_); }
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    bool ok() const { return db_ != nullptr; }
    const QString& error() const { return error_; }
    bool hasTable(const char* name) {
        Statement q(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        q.bindText(1, name);
        return q.step();
    }
    bool hasColumn(const char* table, const QByteArray& column) {
        Statement q(db_, QByteArray("PRAGMA table_info(") + table + ")");
        while (q.step()) {
            if (q.blob(1) == column) return true;
        }
        return false;
    }
    Statement prepare(const char* sql) { return Statement(db_, sql); }
    Statement prepare(const QByteArray& sql) { return Statement(db_, sql.constData()); }

private:
    sqlite3* db_ = nullptr;
    QString error_;
};

struct Waiting {
    QByteArray type, seq;
    QString source;
    qint64 queuedAtMs = 0;  // 0: unknown (a row of an older version)
};

// The waiting messages, head first; at most `limit` of them (-1: all).
QList<Waiting> waitingMessages(JournalReader& j, int limit, int* total) {
    QList<Waiting> out;
    *total = 0;
    if (!j.ok() || !j.hasTable("send_queue")) return out;
    Statement c = j.prepare("SELECT count(*) FROM send_queue");
    if (c.step()) *total = static_cast<int>(c.int64(0));
    const bool extra = j.hasColumn("send_queue", "queued_at") && j.hasColumn("send_queue", "source");
    QByteArray sql = extra ? "SELECT substr(msg, 1, 120), queued_at, source FROM send_queue ORDER BY id"
                           : "SELECT substr(msg, 1, 120) FROM send_queue ORDER BY id";
    if (limit >= 0) sql += " LIMIT " + QByteArray::number(limit);
    Statement q = j.prepare(sql);
    while (q.step()) {
        Waiting w;
        const QByteArray h = q.blob(0);
        w.type = field(h, Field::MsgType);
        w.seq = field(h, Field::MsgSeqNo);
        if (extra) {
            w.queuedAtMs = q.int64(1);
            w.source = QString::fromUtf8(q.blob(2));
        }
        out.append(w);
    }
    return out;
}

QString ageText(qint64 seconds) {
    if (seconds < 0) return QStringLiteral("?");
    if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600) return QStringLiteral("%1m%2s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds < 86400) return QStringLiteral("%1h%2m").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1d%2h").arg(seconds / 86400).arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'));
}

qint64 ageSeconds(const Waiting& w, qint64 nowMs) { return w.queuedAtMs > 0 ? (nowMs - w.queuedAtMs) / 1000 : -1; }

QString bytesText(qint64 n) {
    if (n < 10 * 1024) return QStringLiteral("%1 B").arg(n);
    if (n < 10 * 1024 * 1024) return QStringLiteral("%1 KiB").arg(n / 1024);
    return QStringLiteral("%1 MiB").arg(n / (1024 * 1024));
}

QJsonObject readState(const Paths& paths) {
    QFile f(StateFilePath(paths));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QString eventLine(const QJsonValue& v) {
    if (!v.isObject()) return QStringLiteral("none");
    const QJsonObject o = v.toObject();
    QStringList parts;
    for (const char* k : {"time", "kind", "seq", "status"}) {
        const QString s = o.value(QLatin1String(k)).toString();
        if (!s.isEmpty()) parts << s;
    }
    return parts.join(QStringLiteral("  "));
}

int printQueue(const Paths& paths, bool json, bool running, QTextStream& out) {
    JournalReader j(paths.journalFile);
    int total = 0;
    const QList<Waiting> rows = waitingMessages(j, -1, &total);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (json) {
        QJsonArray a;
        for (const Waiting& w : rows) {
            QJsonObject o{{QStringLiteral("type"), QString::fromLatin1(w.type)},
                          {QStringLiteral("seq"), QString::fromLatin1(w.seq)},
                          {QStringLiteral("source"), w.source.isEmpty() ? QJsonValue() : QJsonValue(w.source)}};
            o.insert(QStringLiteral("ageSec"), w.queuedAtMs > 0 ? QJsonValue(ageSeconds(w, now)) : QJsonValue());
            a.append(o);
        }
        out << QJsonDocument(a).toJson(QJsonDocument::Indented);
    } else if (rows.isEmpty()) {
        out << (j.ok() || !QFileInfo::exists(paths.journalFile) ? QStringLiteral("Send queue is empty.\n")
                                                                : QStringLiteral("journal: %1\n").arg(j.error()));
    } else {
        out << QStringLiteral("%1 %2 %3 %4\n").arg(QStringLiteral("TYPE"), -8).arg(QStringLiteral("SEQ"), -7)
                   .arg(QStringLiteral("AGE"), 8).arg(QStringLiteral("SOURCE"));
        for (const Waiting& w : rows) {
            out << QStringLiteral("%1 %2 %3 %4\n").arg(QString::fromLatin1(w.type), -8)
                       .arg(QString::fromLatin1(w.seq), -7).arg(ageText(ageSeconds(w, now)), 8)
                       .arg(w.source.isEmpty() ? QStringLiteral("-") : w.source);
        }
        out << QStringLiteral("-- %1 message%2 waiting\n").arg(total).arg(total == 1 ? "" : "s");
    }
    return running ? kExitRunning : kExitNotRunning;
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

    const LockProbe lock = ProbeInstanceLock(paths.appDir);
    const bool running = lock.state == LockProbe::State::Held;
    if (queue) return printQueue(paths, json, running, out);

    ConfigRecord config;
    const LoadResult configRead = LoadRecordFile(paths.configFile, config.bytes.data(), ConfigRecord::kSize, nullptr);
    ServerRecord server;
    LoadRecordFile(paths.serverFile, server.bytes.data(), ServerRecord::kSize, nullptr);
    IniFile ini;
    QString iniError;
    InboundSettings inbound;
    const bool iniOk = ini.load(paths.iniPath, &iniError) && ReadInboundSettings(ini, &inbound, &iniError);

    JournalReader j(paths.journalFile);
    int waitingCount = 0;
    const QList<Waiting> head = waitingMessages(j, 1, &waitingCount);
    qint64 oldestMs = 0;
    if (j.ok() && j.hasTable("send_queue") && j.hasColumn("send_queue", "queued_at")) {
        Statement q = j.prepare("SELECT min(queued_at) FROM send_queue");
        if (q.step()) oldestMs = q.int64(0);
    }
    QJsonObject lists;
    int received = 0;
    if (j.ok() && j.hasTable("recv_list")) {
        Statement q = j.prepare("SELECT list, count(*) FROM recv_list GROUP BY list ORDER BY list");
        while (q.step()) {
            lists.insert(QString::fromLatin1(q.blob(0)), q.int64(1));
            received += static_cast<int>(q.int64(1));
        }
    }
    const qint64 journalBytes = QFileInfo(paths.journalFile).size();
    const qint64 walBytes = QFileInfo(paths.journalFile + QLatin1String("-wal")).size();

    const QJsonObject state = readState(paths);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The day counts are the running relay's, and only for today.
    const QString today = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd"));
    const bool countsAreToday = state.value(QLatin1String("day")).toString() == today;
    const qint64 sentToday = countsAreToday ? state.value(QLatin1String("sendCount")).toInteger() : 0;
    const qint64 receivedToday = countsAreToday ? state.value(QLatin1String("recvCount")).toInteger() : 0;
    const QString bank = QString::fromLatin1(GetServerAddress(server));

    QJsonObject o{
        {QStringLiteral("appDir"), paths.appDir},
        {QStringLiteral("running"), running},
        {QStringLiteral("pid"), running && lock.pid > 0 ? QJsonValue(lock.pid) : QJsonValue()},
        {QStringLiteral("cmsPort"), config.sendPort()},
        {QStringLiteral("systemPort"), config.recvPort()},
        {QStringLiteral("bankAddress"), bank},
        {QStringLiteral("listenAddress"), inbound.listenAddress == QHostAddress(QHostAddress::Any)
                                              ? QStringLiteral("any") : inbound.listenAddress.toString()},
        {QStringLiteral("allow"), QJsonArray::fromStringList(inbound.allow.entries())},
        {QStringLiteral("maxConnections"), inbound.maxConnections},
        {QStringLiteral("queue"),
         QJsonObject{{QStringLiteral("count"), waitingCount},
                     {QStringLiteral("oldestAgeSec"), oldestMs > 0 ? QJsonValue((now - oldestMs) / 1000) : QJsonValue()},
                     {QStringLiteral("headType"), head.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(head[0].type))},
                     {QStringLiteral("headSeq"), head.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(head[0].seq))}}},
        {QStringLiteral("received"), QJsonObject{{QStringLiteral("count"), received}, {QStringLiteral("lists"), lists}}},
        {QStringLiteral("today"), QJsonObject{{QStringLiteral("sent"), sentToday}, {QStringLiteral("received"), receivedToday}}},
        {QStringLiteral("lastSend"), state.value(QLatin1String("lastSend"))},
        {QStringLiteral("lastRecv"), state.value(QLatin1String("lastRecv"))},
        {QStringLiteral("exclusiveOpen"), state.value(QLatin1String("exclusiveOpen"))},
        {QStringLiteral("journal"), QJsonObject{{QStringLiteral("path"), paths.journalFile},
                                                {QStringLiteral("bytes"), journalBytes},
                                                {QStringLiteral("walBytes"), walBytes}}},
    };
    if (running) o.insert(QStringLiteral("startedAt"), state.value(QLatin1String("startedAt")));
    if (!running && state.contains(QLatin1String("closedAt"))) o.insert(QStringLiteral("lastClosedAt"), state.value(QLatin1String("closedAt")));
    if (running && !state.value(QLatin1String("listening")).toBool(true)) o.insert(QStringLiteral("listening"), false);
    QStringList problems;
    if (lock.state == LockProbe::State::Unknown) problems << QStringLiteral("cannot tell whether a relay runs: ") + lock.detail;
    if (configRead == LoadResult::Missing) problems << QStringLiteral("no settings file ") + paths.configFile;
    if (!iniOk) problems << iniError;
    if (!j.ok() && QFileInfo::exists(paths.journalFile)) problems << QStringLiteral("journal: ") + j.error();
    // What waits for them stays in the journal (or queued) until a sync works again.
    for (const QJsonValue& f : state.value(QLatin1String("syncFailures")).toArray()) {
        problems << (running ? QStringLiteral("sync failing: ") : QStringLiteral("sync was failing when the last run closed: ")) +
                        f.toString();
    }
    if (!problems.isEmpty()) o.insert(QStringLiteral("problems"), QJsonArray::fromStringList(problems));

    if (json) {
        out << QJsonDocument(o).toJson(QJsonDocument::Indented);
        return running ? kExitRunning : kExitNotRunning;
    }

    auto row = [&](const char* label, const QString& value) {
        out << "  " << QString::fromLatin1(label).leftJustified(22) << value << "\n";
    };
    QString headline = QStringLiteral("Relay on %1: ").arg(paths.appDir);
    if (running) {
        headline += QStringLiteral("running (pid %1").arg(lock.pid);
        const QString since = state.value(QLatin1String("startedAt")).toString();
        headline += since.isEmpty() ? QStringLiteral(")") : QStringLiteral(", since %1)").arg(since);
    } else if (lock.state == LockProbe::State::Free) {
        headline += QStringLiteral("not running");
        const QString closed = state.value(QLatin1String("closedAt")).toString();
        if (!closed.isEmpty()) headline += QStringLiteral(" (last run closed %1)").arg(closed);
    } else {
        headline += QStringLiteral("unknown");
    }
    out << headline << "\n";
    if (running && !state.value(QLatin1String("listening")).toBool(true)) {
        row("system port", QStringLiteral("NOT LISTENING: %1").arg(state.value(QLatin1String("listenError")).toString()));
    }
    row("bank (CMS server)", QStringLiteral("%1 port %2").arg(bank).arg(config.sendPort()));
    row("system port", QStringLiteral("%1 on %2").arg(config.recvPort()).arg(o.value(QLatin1String("listenAddress")).toString()));
    row("allowed peers", inbound.allow.isEmpty() ? QStringLiteral("any") : inbound.allow.entries().join(QStringLiteral(", ")));
    row("max connections", QString::number(inbound.maxConnections));
    QString q = QString::number(waitingCount);
    if (!head.isEmpty()) {
        q += QStringLiteral(" (head %1 %2").arg(QString::fromLatin1(head[0].type), QString::fromLatin1(head[0].seq));
        q += oldestMs > 0 ? QStringLiteral(", oldest %1 ago)").arg(ageText((now - oldestMs) / 1000)) : QStringLiteral(")");
    }
    row("waiting to send", q);
    QStringList perList;
    for (auto it = lists.begin(); it != lists.end(); ++it) perList << QStringLiteral("%1 %2").arg(it.key()).arg(it.value().toInteger());
    row("received, not filed", perList.isEmpty() ? QString::number(received)
                                                 : QStringLiteral("%1 (%2)").arg(received).arg(perList.join(QStringLiteral(", "))));
    row(running ? "today" : "today (last run)", QStringLiteral("sent %1, received %2").arg(sentToday).arg(receivedToday));
    row("last send", eventLine(state.value(QLatin1String("lastSend"))));
    row("last receive", eventLine(state.value(QLatin1String("lastRecv"))));
    const QString mode = state.value(QLatin1String("exclusiveOpen")).toString();
    row("exclusive open", mode.isEmpty() ? QStringLiteral("unknown")
                          : mode == QLatin1String("lease") ? QStringLiteral("lease")
                                                           : QStringLiteral("record lock fallback (no lease for some files: see the main log)"));
    row("journal", QStringLiteral("%1 (%2, WAL %3)").arg(paths.journalFile, bytesText(journalBytes), bytesText(walBytes)));
    for (const QString& p : problems) out << "  ! " << p << "\n";
    return running ? kExitRunning : kExitNotRunning;
}

}  // namespace karvent
