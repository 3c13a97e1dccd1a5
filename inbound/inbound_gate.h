#pragma once
// The listening socket of the system port with its door policy: a peer outside [Inbound]
// Allow is closed as soon as it is accepted, before a byte of it is read. A connection must
// complete a message within MessageTimeout of its accept or of its previous message, or it
// is closed: the bank may push many messages on one connection, but a silent or stalled one
// never keeps its place for ever. When all MaxConnections places are taken, the connection
// that has been silent longest (no byte waiting, none received for the longest time) gives
// its place to the newcomer, so a flood of idle connections cannot lock the bank out: the
// bank talks as soon as it connects. Only when every connection has bytes waiting is the
// newcomer refused. Connections probe their peer with TCP keepalive (set once on the
// listening socket, whose connections inherit it), so a bank host that vanished without a
// FIN does not hold a connection (and a descriptor) for hours.
//
// The socket is the gate's own: one accept gives the connection with its peer's address,
// and each connection is a BankConnection on its descriptor, handed to the road by accepted().
// Failures: every refusal, time-out and eviction goes to the main log, one line per address,
// kind and minute with the count of those not logged. An accept that fails for want of
// descriptors or memory is logged the same way and accepting pauses for a second, so the
// port neither spins nor goes deaf.
#include "settings/inbound_settings.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace karvent {

struct RelayContext;

inline constexpr int kKeepAliveIdleSec = 60;   // first probe after a minute of silence
inline constexpr int kKeepAliveIntervalSec = 10;
inline constexpr int kKeepAliveProbes = 6;
inline constexpr qint64 kRefusalLogEveryMs = 60 * 1000;
inline constexpr int kListenBacklog = 50;
inline constexpr int kAcceptPauseMs = 1000;  // after an accept failed for want of resources

class BankConnection;

class InboundGate : public QObject {
    Q_OBJECT
public:
    InboundGate(RelayContext& ctx, const InboundSettings& settings, QObject* parent = nullptr);
    ~InboundGate() override;

    // Listens on `address` (Any: IPv6 and IPv4 on one socket, or IPv4 alone where the host has
    // no IPv6) and `port` (0: one the system picks). False with errorString() on failure.
    bool listen(const QHostAddress& address, quint16 port);
    bool isListening() const { return listener_ >= 0; }
    quint16 serverPort() const { return port_; }
    QString errorString() const { return error_; }
    // Stops listening; the connections accepted stay.
    void close();

    // Connections accepted and not yet gone.
    int connections() const { return static_cast<int>(watched_.size()); }
    // The road completed a message of `connection`: its time for the next one starts now.
    void messageCompleted(BankConnection* connection);

Q_SIGNALS:
    // A connection let in; whoever takes it deletes it once it ended.
    void accepted(BankConnection* connection);

private:
    struct Watched {
        qint64 lastByteMs = 0;  // tick of the accept or of the last bytes that came
        qint64 progressMs = 0;  // tick of the accept or of the last completed message
    };
    void acceptOne();
    void admit(int fd, const QHostAddress& peer);
    void refuse(int fd, const QHostAddress& peer, const QByteArray& reason);
    // Closes the connection that has been silent longest to make room; false when every
    // connection has bytes waiting.
    bool evictSilentest(const QHostAddress& newcomer);
    // Closes the connections whose message is overdue.
    void closeOverdue();
    void forget(BankConnection* connection);
    // One main-log line per key and minute: a peer that knocks in a loop must not fill the
    // disk. `more` names what the count of unlogged events counts ("refused").
    void logLimited(const QString& key, QByteArray line, const char* more);

    struct Limited {
        qint64 lastLineMs = 0;
        int unlogged = 0;  // events since the last line
    };

    RelayContext& ctx_;
    InboundSettings settings_;
    int listener_ = -1;
    quint16 port_ = 0;
    QString error_;
    QSocketNotifier* acceptable_ = nullptr;
    QTimer acceptPause_;
    QHash<BankConnection*, Watched> watched_;
    QTimer overdueTimer_;  // runs while connections are open
    QHash<QString, Limited> logged_;
};

}  // namespace karvent
