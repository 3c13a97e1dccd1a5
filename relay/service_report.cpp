/*
 * Reports the relay's state in three places: the service manager through sd_notify (READY, STATUS,
 * WATCHDOG, STOPPING), a JSON state file karvent-state.json in the app folder, and the optional
 * metrics file. The constructor records the start moment and takes the last send and receive times
 * from the status sink's fieldChanged signal. Everything else is read from the context whenever
 * refresh looks. ready() must come once start-up is done: it announces readiness and starts the
 * refresh timer and, if the manager asks, the watchdog pings. stopping() stops both and writes a
 * final state with closedAt and a metrics file with running set to 0.
 */
#include "relay/service_report.h"

#include "core/context.h"
#include "core/journal.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/exclusive_file.h"
#include "settings/paths.h"
#include "settings/settings_files.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <systemd/sd-daemon.h>

#include <unistd.h>

namespace karvent {
namespace {

void notify(const QByteArray& state) { sd_notify(0, state.constData()); }

// Returns null while neither a time nor a status is known, so the JSON shows null before the first
// event instead of an object of empty strings.
QJsonValue lastEvent(const QString& time, const QByteArray& desc, const QByteArray& seq, const QByteArray& status) {
    if (time.isEmpty() && status.isEmpty()) return QJsonValue::Null;
    return QJsonObject{{QStringLiteral("time"), time},
                       {QStringLiteral("kind"), fromCp949(desc).trimmed()},
                       {QStringLiteral("seq"), fromCp949(seq).trimmed()},
                       {QStringLiteral("status"), fromCp949(status).trimmed()}};
}

double unixSeconds(const QDateTime& t) { return static_cast<double>(t.toMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// Joins the non-empty fields in the fixed order time, kind, seq, status. A null or other
// non-object value gives "none", which is what statusLine shows before the first event.
QString eventText(const QJsonValue& v, const QString& separator) {
    if (!v.isObject()) return QStringLiteral("none");
    const QJsonObject o = v.toObject();
    QStringList parts;
    for (const char* k : {"time", "kind", "seq", "status"}) {
        const QString s = o.value(QLatin1String(k)).toString();
        if (!s.isEmpty()) parts << s;
    }
    return parts.join(separator);
}

QString stateFilePath(const Paths& paths) { return paths.appDir + QLatin1String("karvent-state.json"); }

ServiceReport::ServiceReport(RelayContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), metrics_(ctx.paths.metricsFile, ctx.logs) {
    const QDateTime now = ctx_.clock.now();
    // The same moment is kept twice: as ISO text for the JSON, and as Unix seconds for the
    // metrics.
    startedAt_ = now.toString(Qt::ISODate);
    startedAtSec_ = unixSeconds(now);
    // This monotonic clock supplies the nowMs that MetricsFile::due compares, so a change of the
    // wall clock cannot stall or hurry the metrics.
    sinceStart_.start();
    // Only the times are taken here; everything else is read when the timer looks.
    connect(&ctx_.status, &StatusSink::fieldChanged, this, [this](StatusField f, const QByteArray& text) {
        if (f == StatusField::LastSendTime) {
            lastSendTime_ = QString::fromLatin1(text);
            lastSendAtSec_ = static_cast<double>(ctx_.clock.epochMs()) / 1000.0;
        }
        if (f == StatusField::LastReceiveTime) {
            lastRecvTime_ = QString::fromLatin1(text);
            // For every message: the moment without a look-up of the local time zone.
            lastRecvAtSec_ = static_cast<double>(ctx_.clock.epochMs()) / 1000.0;
        }
    });
    timer_.setInterval(kReportIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &ServiceReport::refresh);
    // The watchdog timer only pings. Whether it runs is decided in ready().
    connect(&watchdog_, &QTimer::timeout, this, [] { notify("WATCHDOG=1"); });
}

void ServiceReport::ready(bool listening, const QString& listenError) {
    listening_ = listening;
    listenError_ = listenError;
    // lastStatus_ is set before the first refresh, so refresh does not send the same STATUS again.
    lastStatus_ = statusLine();
    notify("READY=1\nSTATUS=" + lastStatus_);
    refresh();
    // Forced, so the first metrics file does not wait an interval. MetricsFile::write skips it
    // when refresh has just written the same text.
    refreshMetrics(true);
    uint64_t usec = 0;
    // Half the manager's period: one late tick of a busy loop is no reason for a restart.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // usec/2000 turns microseconds into half the period in milliseconds. A 30 s watchdog gives
        // 30000000/2000 = 15000 ms. qMax keeps a very short period at 1 ms or more.
        watchdog_.start(static_cast<int>(qMax<uint64_t>(usec / 2000, 1)));
        notify("WATCHDOG=1");
    }
    timer_.start();
}

void ServiceReport::stopping() {
    notify("STOPPING=1");
    timer_.stop();
    watchdog_.stop();
    // From here closedAt_ is non-empty: the snapshot gains closedAt, figures() reports running
    // false, and statusLine drops the NOT LISTENING prefix.
    closedAt_ = ctx_.clock.now().toString(Qt::ISODate);
    listening_ = false;
    refresh();
    // Forced past the interval, so the last metrics file reliably shows up as 0.
    refreshMetrics(true);
}

QJsonObject ServiceReport::snapshot() const {
    const LastEvents& lastEvents = ctx_.status.lastEvents;
    QJsonObject o{
        {QStringLiteral("pid"), static_cast<qint64>(::getpid())},
        {QStringLiteral("startedAt"), startedAt_},
        {QStringLiteral("day"), QString::fromLatin1(ctx_.today)},
        {QStringLiteral("sendCount"), ctx_.sentToday},
        {QStringLiteral("recvCount"), ctx_.receivedToday},
        {QStringLiteral("sendFailCount"), ctx_.sendFailuresToday},
        {QStringLiteral("queue"), ctx_.sendQueue.size()},
        {QStringLiteral("listening"), listening_},
        {QStringLiteral("lastSend"), lastEvent(lastSendTime_, lastEvents.sendKind, lastEvents.sendSeqNo, lastEvents.sendState)},
        {QStringLiteral("lastRecv"), lastEvent(lastRecvTime_, lastEvents.receiveKind, lastEvents.receiveSeqNo, lastEvents.receiveState)},
        // "lock": some file was taken without a lease; "lease-own": none yet, but only the
        // relay's own files can be leased (no CAP_LEASE).
        {QStringLiteral("exclusiveOpen"), ExclusiveFile::fallbackUsed()     ? QStringLiteral("lock")
                                          : ExclusiveFile::leaseOnAnyFile() ? QStringLiteral("lease")
                                                                            : QStringLiteral("lease-own")},
    };
    // These keys appear only when they have something to say.
    if (!listenError_.isEmpty()) o.insert(QStringLiteral("listenError"), listenError_);
    if (ctx_.syncFailures.any()) o.insert(QStringLiteral("syncFailures"), QJsonArray::fromStringList(ctx_.syncFailures.list()));
    if (!closedAt_.isEmpty()) o.insert(QStringLiteral("closedAt"), closedAt_);
    return o;
}

QByteArray ServiceReport::statusLine() const {
    const QJsonObject s = snapshot();
    // The NOT LISTENING prefix appears only while the relay runs without an open port. A closed
    // relay is not flagged.
    QString line = QStringLiteral("%1queue %2; today sent %3, received %4; last send: %5; last receive: %6")
                       .arg(listening_ || !closedAt_.isEmpty() ? QString() : QStringLiteral("NOT LISTENING; "))
                       .arg(s.value(QLatin1String("queue")).toInt())
                       .arg(ctx_.sentToday)
                       .arg(ctx_.receivedToday)
                       .arg(eventText(s.value(QLatin1String("lastSend"))), eventText(s.value(QLatin1String("lastRecv"))));
    // One line: the manager shows STATUS= as it is.
    return line.replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8();
}

void ServiceReport::refresh() {
    // The whole indented JSON is compared as text, so the file is rewritten only when some value
    // in it changed.
    const QByteArray state = QJsonDocument(snapshot()).toJson(QJsonDocument::Indented);
    if (state != lastState_) {
        QString error;
        // A failed write is tried again at the next look; it never stops the relay. It is
        // logged once when it starts failing and once when it works again, not every second.
        if (writeFileAtomically(stateFilePath(ctx_.paths), state, &error, Durability::Snapshot)) {
            lastState_ = state;
            if (stateFailing_) ctx_.logs.writeMain(toCp949(QStringLiteral("State file written again")));
            stateFailing_ = false;
        } else if (!stateFailing_) {
            stateFailing_ = true;
            ctx_.logs.writeMain(toCp949(QStringLiteral("State File Write Fail : ") + error));
        }
    }
    const QByteArray status = statusLine();
    if (status != lastStatus_) {
        lastStatus_ = status;
        notify("STATUS=" + status);
    }
    refreshMetrics(false);
}

MetricsFigures ServiceReport::figures() const {
    MetricsFigures f;
    // canonicalPath resolves symbolic links but is empty when the folder does not exist. cleanPath
    // then still gives the root label a stable form.
    const QString canonical = QDir(ctx_.paths.appDir).canonicalPath();
    f.root = canonical.isEmpty() ? QDir::cleanPath(ctx_.paths.appDir) : canonical;
    f.running = closedAt_.isEmpty();
    f.listening = listening_;
    f.startedAt = startedAtSec_;
    f.queued = ctx_.sendQueue.size();
    // The journal is asked only while something waits. A queued_at of 0 or less leaves
    // oldestQueuedAt at -1, so that family gets no sample.
    if (f.queued > 0 && ctx_.journal.isOpen()) {
        // The head's row: a look at one row, however long the queue.
        Statement& q = ctx_.journal.cached("SELECT queued_at FROM send_queue ORDER BY id LIMIT 1");
        if (q.step()) {
            if (const qint64 ms = q.int64(0); ms > 0) f.oldestQueuedAt = static_cast<double>(ms) / 1000.0;
            // The cached statement is reset so the next look can step it again from the start.
            q.reset();
        }
    }
    f.lastSendAt = lastSendAtSec_;
    f.lastReceiveAt = lastRecvAtSec_;
    f.sentToday = ctx_.sentToday;
    f.receivedToday = ctx_.receivedToday;
    f.sendFailuresToday = ctx_.sendFailuresToday;
    f.sent = ctx_.sinceStart.sent;
    f.received = ctx_.sinceStart.received;
    f.sendFailures = ctx_.sinceStart.sendFailures;
    f.refusedConnections = ctx_.sinceStart.refusedConnections;
    f.leaseFallback = ExclusiveFile::fallbackUsed();
    return f;
}

void ServiceReport::refreshMetrics(bool now) {
    const qint64 ms = sinceStart_.elapsed();
    // Runs when metrics are enabled and either forced or due. Unchanged text is still skipped
    // inside write.
    if (!metrics_.enabled() || (!now && !metrics_.due(ms))) return;
    metrics_.write(formatMetrics(figures()), ms);
}

}  // namespace karvent
