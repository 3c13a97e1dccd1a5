/*
 * Turns a MetricsFigures into OpenMetrics text and decides when that text reaches its file.
 * formatMetrics drives a Writer family by family: a TYPE line, an optional UNIT line and a HELP
 * line, then that family's sample, with "# EOF" after the last. MetricsFile keeps the last text it
 * wrote, the moment of its last attempt and whether writes are failing. From these it decides
 * whether a new write is due, whether it can be skipped, and when to log.
 */
#include "relay/metrics.h"

#include "log/logs.h"
#include "platform/codec.h"
#include "settings/settings_files.h"

namespace karvent {
namespace {

// Backslashes are doubled first, so the backslashes added for quotes and newlines are not doubled
// again. For example, a"b becomes a\"b, and a\b becomes a\\b.
QByteArray labelValue(const QString& text) {
    QByteArray v = text.toUtf8();
    v.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return v;
}

class Writer {
public:
    // Every sample carries this one label set, built once from the root.
    explicit Writer(const QString& root) : labels_("{root=\"" + labelValue(root) + "\"}") {}

    // type: gauge or counter; unit: empty or the name's last word (OpenMetrics wants both).
    void family(const char* name, const char* type, const char* unit, const char* help) {
        // The following sample lines take this family's name. A counter's lines also get "_total",
        // so karvent_sent_messages with 5 gives karvent_sent_messages_total{root="..."} 5.
        name_ = name;
        counter_ = qstrcmp(type, "counter") == 0;
        out_ += QByteArray("# TYPE ") + name + ' ' + type + '\n';
        if (*unit) out_ += QByteArray("# UNIT ") + name + ' ' + unit + '\n';
        out_ += QByteArray("# HELP ") + name + ' ' + help + '\n';
    }
    void sample(qint64 value) { line(QByteArray::number(value)); }
    // A negative moment (the figures use -1) means no value: the family keeps its header lines but
    // gets no sample. Seconds are written with three decimals, which keeps the milliseconds.
    void moment(double unixSeconds) {
        if (unixSeconds >= 0) line(QByteArray::number(unixSeconds, 'f', 3));
    }
    QByteArray end() { return out_ + "# EOF\n"; }

private:
    void line(const QByteArray& value) { out_ += name_ + (counter_ ? "_total" : "") + labels_ + ' ' + value + '\n'; }

    QByteArray labels_;
    QByteArray out_;
    QByteArray name_;
    bool counter_ = false;
};

}  // namespace

QByteArray formatMetrics(const MetricsFigures& f) {
    Writer w(f.root);
    w.family("karvent_up", "gauge", "", "1 while the relay runs, 0 once it has closed.");
    w.sample(f.running ? 1 : 0);
    w.family("karvent_listening", "gauge", "", "1 while the system port is open for the bank.");
    w.sample(f.listening ? 1 : 0);
    w.family("karvent_start_time_seconds", "gauge", "seconds", "When this run of the relay started (Unix time).");
    w.moment(f.startedAt);
    w.family("karvent_queue_messages", "gauge", "", "Messages waiting to be sent to the bank.");
    w.sample(f.queued);
    w.family("karvent_queue_oldest_timestamp_seconds", "gauge", "seconds",
             "When the oldest waiting message was queued (Unix time); no sample while nothing waits.");
    w.moment(f.oldestQueuedAt);
    w.family("karvent_last_send_timestamp_seconds", "gauge", "seconds",
             "When a message last reached the bank (Unix time); no sample before the first send of this run.");
    w.moment(f.lastSendAt);
    w.family("karvent_last_receive_timestamp_seconds", "gauge", "seconds",
             "When a message last came from the bank (Unix time); no sample before the first of this run.");
    w.moment(f.lastReceiveAt);
    w.family("karvent_today_sent_messages", "gauge", "",
             "Messages sent to the bank today (the relay's local day, kept across restarts).");
    w.sample(f.sentToday);
    w.family("karvent_today_received_messages", "gauge", "", "Messages received from the bank today.");
    w.sample(f.receivedToday);
    w.family("karvent_today_send_failures", "gauge", "", "Attempts to send to the bank that failed today.");
    w.sample(f.sendFailuresToday);
    w.family("karvent_sent_messages", "counter", "", "Messages sent to the bank since the relay started.");
    w.sample(f.sent);
    w.family("karvent_received_messages", "counter", "", "Messages received from the bank since the relay started.");
    w.sample(f.received);
    w.family("karvent_send_failures", "counter", "",
             "Attempts to send to the bank that failed (connect or write) since the relay started.");
    w.sample(f.sendFailures);
    w.family("karvent_refused_connections", "counter", "",
             "Connections to the system port refused (peer not allowed, or too many) since the relay started.");
    w.sample(f.refusedConnections);
    w.family("karvent_lease_fallback", "gauge", "",
             "1 once a file could not be leased and the exclusive open fell back to a record lock.");
    w.sample(f.leaseFallback ? 1 : 0);
    return w.end();
}

bool MetricsFile::due(qint64 nowMs) const {
    // The first look is always due, because tried_ is still false, whatever lastWriteMs_ holds.
    // After that, a last attempt at 12000 makes 16999 not due and 17000 due.
    return enabled() && (!tried_ || nowMs - lastWriteMs_ >= kMetricsIntervalMs);
}

void MetricsFile::write(const QByteArray& text, qint64 nowMs) {
    // Unchanged text is skipped unless writes are failing, so a failing file is tried again even
    // with the same text. tried_ and lastWriteMs_ are set on every attempt, so a failed write also
    // waits the full interval.
    if (!enabled() || (text == written_ && !failing_)) return;
    tried_ = true;
    lastWriteMs_ = nowMs;
    QString error;
    if (writeFileAtomically(path_, text, &error, Durability::Snapshot)) {
        written_ = text;
        if (failing_) logs_.writeMain(toCp949(QStringLiteral("Metrics file written again : ") + path_));
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        logs_.writeMain(toCp949(QStringLiteral("Metrics File Write Fail : ") + error));
    }
}

}  // namespace karvent
