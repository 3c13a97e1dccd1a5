#pragma once
// The inbound road: connections of the bank on the system port, framing, "1111", the
// receive lists and the receive files written when a connection ends.
#include "inbound/framing.h"
#include "inbound/recv_kinds.h"
#include "inbound/recv_store.h"
#include "inbound/recv_writer.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTimer>

#include <unordered_map>

class QTcpServer;
class QTcpSocket;

namespace karvent {

struct RelayContext;
class InboundGate;

class InboundRoad : public QObject {
    Q_OBJECT
public:
    explicit InboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~InboundRoad() override;

    // Opens the receive lists (start-up, before listening); what a previous run acknowledged
    // but did not file is in them. False (with the reason) when the arrival log cannot be used.
    bool restore(QString* error = nullptr);
    // Serves the connections of the listening socket; an InboundGate is told of every
    // completed message (its time limit per message).
    void attach(QTcpServer* server);
    // Called once the socket listens: writes what a previous run left.
    void afterListen();
    // At the close: drop connections; what is not filed stays in the journal.
    void stop();

    RecvStore& store() { return store_; }
    // The flush when the bank hangs up (also what afterListen runs).
    void flush() { writer_.flush(); }

    // Bytes a connection may hand over per read: bounds what one read brings into memory.
    static constexpr qint64 kReadChunk = 64 * 1024;

private:
    void acceptConnections();
    void onBankData(QTcpSocket* socket);
    void onBankClosed(QTcpSocket* socket);
    void onBankError(QTcpSocket* socket, QAbstractSocket::SocketError error);

    // What one read completed: the entries for the journal and, in order, every message
    // to acknowledge (with its dispatch row; none for an unknown header).
    struct Arrival {
        QByteArray header;
        const DispatchRow* row;
    };
    struct Arrivals {
        QList<RecvStore::NewEntry> entries;
        QList<Arrival> complete;
    };
    // One completed header or body, logged and collected; false when the message cannot be
    // filed (it is then not acknowledged and the connection is dropped).
    bool handle(const FrameEvent& ev, Arrivals& arrivals);
    void addGridRow(const DispatchRow& row, const QByteArray& header);
    // Window texts and counters for a complete message (or an unknown header).
    void complete(const QByteArray& header);
    // "1111" for each of `count` messages.
    void acknowledge(QTcpSocket* socket, qsizetype count);
    // One sync for the arrivals of every connection that waits for it, then their "1111"s
    // (or, when it failed, the end of those connections: nothing of them was acknowledged).
    void syncArrivals();
    // Acknowledges and shows what of `socket` is durable now; false when its connection was
    // dropped.
    bool answer(QTcpSocket* socket);

    RelayContext& ctx_;
    RecvStore store_;
    RecvWriter writer_;
    QTcpServer* server_ = nullptr;
    InboundGate* gate_ = nullptr;
    struct Connection {
        FrameState frame;  // one framing state per connection
        // A duplicate of the socket's descriptor, which outlives Qt's own at the end of the
        // connection so that a reset can be told from a close; -1 when none could be made.
        int watch = -1;
        // Messages written to the arrival log and waiting for its sync (the ticket of the
        // last read) before their "1111"s.
        QList<Arrival> waiting;
        quint64 ticket = 0;
        bool refused = false;  // dropped once the waiting ones are answered
    };
    // Closes the duplicate: the connection itself ends only with it.
    static void release(Connection& c);
    std::unordered_map<QTcpSocket*, Connection> connections_;
    bool stopped_ = false;
    QTimer* syncTimer_ = nullptr;  // the group sync, once the reads of this turn are in
    // Texts of the current second, made once per second: the grid's Korean moment and the
    // window's receive time.
    void refreshSecond();
    qint64 second_ = -1;
    QByteArray gridMoment_;
    QByteArray recvTime_;
    // The grid's state texts in CP949, converted once each.
    QHash<const char*, QByteArray> gridStates_;
};

}  // namespace karvent
