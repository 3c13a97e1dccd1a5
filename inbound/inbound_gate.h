#pragma once
// The listening socket of the system port with its door policy: a peer outside [Inbound]
// Allow is closed as soon as it is accepted, before a byte of it is read. A connection must
// complete a message within MessageTimeout of its accept or of its previous message, or it
// is closed: the bank may push many messages on one connection, but a silent or stalled one
// never keeps its place for ever. When all MaxConnections places are taken, the connection
// that has been silent longest (no byte waiting, none received for the longest time) gives
// its place to the newcomer, so a flood of idle connections cannot lock the bank out: the
// bank talks as soon as it connects. Only when every connection has bytes waiting is the
// newcomer refused. Accepted connections probe their peer with TCP keepalive, so a bank host
// that vanished without a FIN does not hold a connection (and a descriptor) for hours.
// Failures: every refusal, time-out and eviction goes to the main log, one line per address,
// kind and minute with the count of those not logged; a socket that cannot be set up is
// closed and logged.
#include "settings/inbound_settings.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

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
    int connections() const { return static_cast<int>(watched_.size()); }
    // The road completed a message of `socket`: its time for the next one starts now.
    void messageCompleted(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr fd) override;

private:
    struct Watched {
        QHostAddress peer;
        qint64 lastByteMs = 0;  // tick of the accept or of the last bytes that came
        qint64 progressMs = 0;  // tick of the accept or of the last completed message
    };
    void refuse(qintptr fd, const QHostAddress& peer, const QByteArray& reason);
    // Closes the connection that has been silent longest to make room; false when every
    // connection has bytes waiting.
    bool evictSilentest(const QHostAddress& newcomer);
    // Closes the connections whose message is overdue.
    void closeOverdue();
    void forget(QTcpSocket* socket);
    static bool hasBytesWaiting(QTcpSocket* socket);
    // One main-log line per key and minute: a peer that knocks in a loop must not fill the
    // disk. `more` names what the count of unlogged events counts ("refused").
    void logLimited(const QString& key, QByteArray line, const char* more);

    struct Limited {
        qint64 lastLineMs = 0;
        int unlogged = 0;  // events since the last line
    };

    RelayContext& ctx_;
    InboundSettings settings_;
    QHash<QTcpSocket*, Watched> watched_;
    QTimer overdueTimer_;  // runs while connections are open
    QHash<QString, Limited> logged_;
};

}  // namespace karvent
