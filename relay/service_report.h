#pragma once
// What the running relay tells those who watch it: the service manager through sd_notify
// (READY=1 once it listens, STATUS= lines, WATCHDOG=1 from the event loop, STOPPING=1 at
// the close; all of it a no-op without NOTIFY_SOCKET), `karvent status` through a small
// state file in the working root, and a monitoring system through the metrics file when
// [Config] MetricsFile names one. All are refreshed from a one-second timer, and only when
// something changed, so nothing of it runs on the acknowledgement path.
#include "relay/metrics.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

namespace karvent {

struct RelayContext;
struct Paths;

inline constexpr int kReportIntervalMs = 1000;

// ROOT/karvent-state.json
QString stateFilePath(const Paths& paths);
// A last send or receive of the state file as one text: its time, kind, number and status,
// those present, joined by `separator`; "none" when there is none.
QString eventText(const QJsonValue& event, const QString& separator = QStringLiteral(" "));

class ServiceReport : public QObject {
    Q_OBJECT
public:
    explicit ServiceReport(RelayContext& ctx, QObject* parent = nullptr);

    // Start-up is over: READY=1, the first state, and the watchdog if one is asked for.
    void ready(bool listening, const QString& listenError);
    // The close begins: STOPPING=1; the last state says the relay closed.
    void stopping();

    // The state as it would be written now (for tests and the first write).
    QJsonObject snapshot() const;
    // The figures of the metrics file as they are now.
    MetricsFigures figures() const;
    // Writes the state file and sends STATUS= when they changed since the last time.
    void refresh();

private:
    QByteArray statusLine() const;
    // Writes the metrics file when it is due, or at once with `now`.
    void refreshMetrics(bool now);

    RelayContext& ctx_;
    QTimer timer_;
    QTimer watchdog_;
    bool listening_ = false;
    QString listenError_;
    QString startedAt_;
    QString closedAt_;
    QByteArray lastState_;
    bool stateFailing_ = false;
    QByteArray lastStatus_;
    QString lastSendTime_, lastRecvTime_;
    double startedAtSec_ = 0, lastSendAtSec_ = -1, lastRecvAtSec_ = -1;  // Unix times
    MetricsFile metrics_;
    QElapsedTimer sinceStart_;
};

}  // namespace karvent
