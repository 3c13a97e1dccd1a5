#pragma once
// The relay's figures for a monitoring system, in the OpenMetrics text format, in a file that
// a collector reads (the node exporter's textfile collector): monitoring without a port of the
// relay's own. Moments are Unix times, not ages, so that the file changes only when something
// happens, and a relay that stopped writing shows as ever older figures.
#include <QByteArray>
#include <QString>

namespace karvent {

class Logs;

inline constexpr int kMetricsIntervalMs = 5000;

struct MetricsFigures {
    QString root;                    // the working root, the label of every sample
    bool running = true;             // false in the last file a closing relay writes
    bool listening = false;
    double startedAt = 0;
    qint64 queued = 0;
    double oldestQueuedAt = -1;      // -1: nothing waits, or not known
    double lastSendAt = -1;          // -1: none in this run
    double lastReceiveAt = -1;
    qint64 sentToday = 0, receivedToday = 0, sendFailuresToday = 0;
    qint64 sent = 0, received = 0, sendFailures = 0, refusedConnections = 0;  // since the start
    bool leaseFallback = false;
};

QByteArray formatMetrics(const MetricsFigures& f);

// The file named by [Config] MetricsFile, replaced atomically (the collector never reads half
// a file, and ignores the temporary one beside it), at most every kMetricsIntervalMs and only
// when its text changed. A failed write never stops the relay: it is tried again at the next
// look, and the main log says so once when it starts failing and once when it works again.
class MetricsFile {
public:
    MetricsFile(const QString& path, Logs& logs) : path_(path), logs_(logs) {}
    bool enabled() const { return !path_.isEmpty(); }
    // Whether a write may happen at nowMs (any monotonic milliseconds): enabled, and the last
    // write at least kMetricsIntervalMs ago.
    bool due(qint64 nowMs) const;
    // Replaces the file when `text` differs from what it holds.
    void write(const QByteArray& text, qint64 nowMs);

private:
    QString path_;
    Logs& logs_;
    QByteArray written_;
    qint64 lastWriteMs_ = 0;
    bool tried_ = false;
    bool failing_ = false;
};

}  // namespace karvent
