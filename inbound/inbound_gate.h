#pragma once
// The listening socket of the system port with its door policy: a peer outside [Inbound]
// Allow, or one past MaxConnections, is closed as soon as it is accepted, before a byte of
// it is read. One main-log line per refused address and minute, however many times it
// knocks. Accepted connections probe their peer with TCP keepalive, so a bank host that
// vanished without a FIN does not hold a connection (and a descriptor) for hours.
#include "settings/inbound_settings.h"

#include <QHash>
#include <QTcpServer>

namespace karvent {

struct RelayContext;

inline constexpr int kKeepAliveIdleSec = 60;   // first probe after a minute of silence
inline constexpr int kKeepAliveIntervalSec = 10;
inline constexpr int kKeepAliveProbes = 6;
inline constexpr qint64 kRefusalLogEveryMs = 60 * 1000;

class InboundGate : public QTcpServer {
    Q_OBJECT
public:
    InboundGate(RelayContext& ctx, const InboundSettings& settings, QObject* parent = nullptr);

    // Connections accepted and not yet gone.
    int connections() const { return live_; }

protected:
    void incomingConnection(qintptr fd) override;

private:
    void refuse(qintptr fd, const QHostAddress& peer, const QByteArray& reason);

    struct Refusals {
        qint64 lastLineMs = 0;
        int unlogged = 0;  // refusals since the last line
    };

    RelayContext& ctx_;
    InboundSettings settings_;
    int live_ = 0;
    QHash<QString, Refusals> refused_;
};

}  // namespace karvent
