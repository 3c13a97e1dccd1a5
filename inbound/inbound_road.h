#pragma once
// The inbound road: connections of the bank on the system port, framing, "1111", the
// receive lists and the receive files written when a connection ends.
#include "inbound/framing.h"
#include "inbound/recv_kinds.h"
#include "inbound/recv_store.h"
#include "inbound/recv_writer.h"

#include <QObject>
#include <QTimer>

#include <unordered_map>

namespace karvent {

struct RelayContext;
class BankConnection;
class InboundGate;

class InboundRoad : public QObject {
    Q_OBJECT
public:
    explicit InboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~InboundRoad() override;

    // Opens the receive lists (start-up, before listening); what a previous run acknowledged
    // but did not file is in them. False (with the reason) when the arrival log cannot be used.
    bool restore(QString* error = nullptr);
    // Serves the connections the gate lets in, and tells it of every completed message (its
    // time limit per message).
    void attach(InboundGate* gate);
    // Called once the socket listens: writes what a previous run left.
    void afterListen();
    // At the close: drop connections; what is not filed stays in the journal.
    void stop();

    RecvStore& store() { return store_; }
    // The flush when the bank hangs up (also what afterListen runs).
    void flush() { writer_.flush(); }

private:
    void takeConnection(BankConnection* connection);
    void onBankData(BankConnection* connection, const QByteArray& chunk);
    // The connection is over (error: the errno of the read or send that ended it, or 0).
    void onBankEnded(BankConnection* connection, int error);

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
    void acknowledge(BankConnection* connection, qsizetype count);
    // One sync for the arrivals of every connection that waits for it, then their "1111"s
    // (or, when it failed, the end of those connections: nothing of them was acknowledged).
    void syncArrivals();
    // Acknowledges and shows what of `connection` is durable now; false when it was dropped.
    bool answer(BankConnection* connection);

    RelayContext& ctx_;
    RecvStore store_;
    RecvWriter writer_;
    InboundGate* gate_ = nullptr;
    struct Connection {
        FrameState frame;  // one framing state per connection
        // Messages written to the arrival log and waiting for its sync (the ticket of the
        // last read) before their "1111"s.
        QList<Arrival> waiting;
        quint64 ticket = 0;
        bool refused = false;  // dropped once the waiting ones are answered
    };
    std::unordered_map<BankConnection*, Connection> connections_;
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
