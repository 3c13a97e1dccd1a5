#pragma once
// The inbound road: connections of the bank on the system port, framing, "1111", the
// receive lists and the receive files written when a connection ends.
#include <QObject>

class QTcpServer;

namespace karvent {

struct RelayContext;

class InboundRoad : public QObject {
    Q_OBJECT
public:
    explicit InboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~InboundRoad() override;

    // Restores journaled messages into their lists (start-up, before listening).
    void restore();
    // Serves the connections of the listening socket.
    void attach(QTcpServer* server);
    // Called once the socket listens: writes what a previous run left.
    void afterListen();
    // FormClose: drop connections.
    void stop();

private:
    RelayContext& ctx_;
};

}  // namespace karvent
