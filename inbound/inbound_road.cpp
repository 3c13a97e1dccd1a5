#include "inbound/inbound_road.h"

#include "core/context.h"
#include "core/journal_takeover.h"
#include "inbound/bank_connection.h"
#include "inbound/inbound_gate.h"
#include "inbound/recv_kinds.h"
#include "message/catalogue.h"
#include "message/header.h"
#include "core/socket_errors.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QLocale>
#include <QTimer>

namespace karvent {

InboundRoad::InboundRoad(RelayContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), store_(ctx.journal), writer_(ctx, store_) {
    syncTimer_ = new QTimer(this);
    syncTimer_->setSingleShot(true);
    syncTimer_->setInterval(0);
    connect(syncTimer_, &QTimer::timeout, this, &InboundRoad::syncArrivals);
    // What has arrived is durable and answered before any of it is filed.
    writer_.setBeforeFlush([this] { syncArrivals(); });
}

InboundRoad::~InboundRoad() {
    for (auto& [connection, c] : connections_) {
        connection->disconnect(this);
        delete connection;
    }
}

bool InboundRoad::restore(QString* error) {
    if (!store_.open(journalRoot(ctx_.paths))) {
        ctx_.logs.writeMain("Recv Journal Open Fail : " + toCp949(store_.lastError()));
        if (error) *error = store_.lastError();
        return false;
    }
    const int waiting = store_.count();
    if (waiting > 0) ctx_.logs.writeMain("Recv Journal Restore : " + QByteArray::number(waiting));
    return true;
}

void InboundRoad::attach(InboundGate* gate) {
    gate_ = gate;
    connect(gate, &InboundGate::accepted, this, &InboundRoad::takeConnection);
}

void InboundRoad::afterListen() {
    // From the event loop, once start-up is over: the flush may wait for files.
    if (store_.count() > 0) {
        QTimer::singleShot(0, this, [this] {
            if (!stopped_) writer_.flush();
        });
    }
}

void InboundRoad::stop() {
    // What has arrived is made durable (and answered) before the connections go.
    if (!stopped_) syncArrivals();
    stopped_ = true;
    syncTimer_->stop();
    writer_.stop();
    if (gate_) disconnect(gate_, nullptr, this, nullptr);
    for (auto& [connection, c] : connections_) {
        connection->disconnect(this);
        delete connection;
    }
    connections_.clear();
}

void InboundRoad::takeConnection(BankConnection* connection) {
    if (stopped_) {
        delete connection;
        return;
    }
    connections_.emplace(connection, Connection{});
    connect(connection, &BankConnection::received, this,
            [this, connection](const QByteArray& chunk) { onBankData(connection, chunk); });
    connect(connection, &BankConnection::ended, this, [this, connection](int error) { onBankEnded(connection, error); });
    // Its gate going first takes it along.
    connect(connection, &QObject::destroyed, this, [this, connection] { connections_.erase(connection); });
}

void InboundRoad::onBankData(BankConnection* connection, const QByteArray& chunk) {
    const auto it = connections_.find(connection);
    if (stopped_ || it == connections_.end()) return;
    Connection& c = it->second;
    if (c.refused) return;
    // The messages of one read are written to the arrival log together, and answered once a
    // sync has put them on disk.
    Arrivals arrivals;
    for (const FrameEvent& ev : feedFrames(c.frame, chunk)) {
        if (!handle(ev, arrivals)) {
            c.refused = true;
            break;
        }
    }
    if (!arrivals.complete.isEmpty()) {
        // Counted with them: a restart today goes on from this count.
        const quint64 ticket = store_.add(arrivals.entries, ctx_.today, arrivals.complete.size());
        c.waiting += arrivals.complete;
        c.ticket = ticket;
        if (ticket == 0) {
            answer(connection);
            return;
        }
    }
    if (c.waiting.isEmpty() && !c.refused) return;
    // Alone, the connection is served at once; with others, one sync serves every read of
    // this turn of the event loop.
    if (connections_.size() > 1 && store_.durable()) {
        if (!syncTimer_->isActive()) syncTimer_->start();
        return;
    }
    syncArrivals();
}

void InboundRoad::syncArrivals() {
    syncTimer_->stop();
    if (store_.arrivalsPending() && !store_.syncArrivals()) {
        ctx_.logs.writeMain("Recv Journal Fail : " + toCp949(store_.lastError()));
    }
    QList<BankConnection*> waiting;
    for (const auto& [connection, c] : connections_) {
        if (!c.waiting.isEmpty() || c.refused) waiting.append(connection);
    }
    // Each looked up again: answering one may end another (the flush at its end runs the
    // event loop while it waits for a file).
    for (BankConnection* connection : std::as_const(waiting)) answer(connection);
}

bool InboundRoad::answer(BankConnection* connection) {
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return false;
    Connection& c = it->second;
    const RecvStore::Arrived state = c.waiting.isEmpty() ? RecvStore::Arrived::Durable : store_.arrived(c.ticket);
    if (state == RecvStore::Arrived::Pending) return true;
    const QList<Arrival> waiting = std::exchange(c.waiting, {});
    if (state == RecvStore::Arrived::Lost) {
        const QByteArray error = toCp949(store_.lastError());
        for (const Arrival& a : waiting) {
            ctx_.logs.writeMain("Recv Journal Fail : " + error + " : " + field(a.header, Field::MsgType) + " " +
                               field(a.header, Field::MsgSeqNo) + " not acknowledged");
        }
        // Not acknowledged: the bank sends them again on a new connection.
        connection->abort();
        return false;
    }
    // Durable: the bank gets its "1111"s first; showing and counting them need not hold up
    // its next message.
    if (!waiting.isEmpty()) {
        acknowledge(connection, waiting.size());
        if (gate_) gate_->messageCompleted(connection);
    }
    for (const Arrival& a : waiting) {
        if (a.row && a.row->step == KindStep::Grid) addGridRow(*a.row, a.header);
        complete(a.header);
    }
    if (c.refused) {
        connection->abort();
        return false;
    }
    return true;
}

void InboundRoad::acknowledge(BankConnection* connection, qsizetype count) {
    connection->write(QByteArray(4 * count, '1'));
}

void InboundRoad::onBankEnded(BankConnection* connection, int error) {
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    if (error != 0) {
        // The bank closing its side is the normal end of a connection; a reset, or any other
        // failure, is a read error.
        const QByteArray t = socketErrorText(SocketReceiveError, error);
        ctx_.status.lastEvents.receiveState = t;
        ctx_.status.setField(StatusField::LastReceiveState, t);
        ctx_.logs.writeMain("SERVER - " + t);
        ctx_.status.addEventLine("SERVER - " + t);
    }
    const FrameState& frame = it->second.frame;
    if (frame.pendingBytes() > 0) {
        // Never continued by another connection's bytes.
        QByteArray line = "Partial message discarded at disconnect : " + QByteArray::number(frame.pendingBytes()) + " bytes";
        if (frame.phase == FrameState::Phase::Body) line += " [" + field(frame.header, Field::MsgType) + "]";
        ctx_.logs.writeMain(line);
    }
    connections_.erase(it);
    // From inside its own last signal: it does nothing after it.
    delete connection;
    if (!stopped_) writer_.flush();
}

bool InboundRoad::handle(const FrameEvent& ev, Arrivals& arrivals) {
    if (ev.kind == FrameEvent::Kind::Header) {
        ctx_.logs.writeMessage(ev.header, kHeaderSize, Direction::Received);
        writeMonthNoted(ctx_.logs, QByteArray::number(ev.lastRead));
        // An unknown code: the header is the whole message.
        if (ev.bodyLength == 0) arrivals.complete.append({ev.header, nullptr});
        return true;
    }
    const DispatchRow* row = findDispatch(msgTypeValue(field(ev.header, Field::MsgType)));
    if (!row) return false;  // the body lengths and the dispatch table list the same codes

    if (row->step == KindStep::MonthLogBody) {
        const qsizetype end = ev.rawBody.indexOf('\0');
        writeMonthNoted(ctx_.logs, end < 0 ? ev.rawBody : ev.rawBody.left(end));
    }
    if (row->step == KindStep::Sia) ctx_.logs.writeMessage("sia", 3, Direction::Received);
    ctx_.logs.writeMessage(ev.body, ev.bodyLength, Direction::Received);
    writeMonthNoted(ctx_.logs, QByteArray::number(ev.lastRead));

    QByteArray entry = ev.header + ev.body;
    if (row->step == KindStep::CutFix) applyCutFix(entry);
    arrivals.entries.append({QByteArray(row->list), std::move(entry)});
    arrivals.complete.append({ev.header, row});
    return true;
}

void InboundRoad::addGridRow(const DispatchRow& row, const QByteArray& header) {
    const char* stateText = isNormalResp(field(header, Field::RespCode)) ? row.gridOk : row.gridNotOk;
    auto state = gridStates_.constFind(stateText);
    if (state == gridStates_.cend()) state = gridStates_.insert(stateText, toCp949(stateText));
    // A full grid (the row count is one byte) starts again at its first data row.
    if (ctx_.bankRows == 255) {
        ctx_.bankRows = 0;
        ctx_.status.resetBankRows();
    }
    ++ctx_.bankRows;
    refreshSecond();
    ctx_.status.addBankRow(ctx_.bankRows, " " + getBankName(ctx_.settings.banks, field(header, Field::BankCode)),
                           *state, gridMoment_);
}

void InboundRoad::refreshSecond() {
    const ClockParts p = ctx_.clock.localParts();
    const qint64 second = ((((p.year * 13LL + p.month) * 32 + p.day) * 24 + p.hour) * 60 + p.minute) * 60 + p.second;
    if (second == second_) return;
    second_ = second;
    // The Korean date format goes through Qt's general formatter.
    gridMoment_ =
        toCp949(QLocale::c().toString(ctx_.clock.now(), QStringLiteral("yyyy'년'MM'월'dd'일'HH'시'mm'분'ss'초'")));
    recvTime_ = ctx_.clock.format("yyyy-MM-dd HH:mm:ss");
}

void InboundRoad::complete(const QByteArray& header) {
    LastEvents& lastEvents = ctx_.status.lastEvents;
    lastEvents.receiveKind = messageTypeName(field(header, Field::MsgType));
    lastEvents.receiveSeqNo = field(header, Field::MsgSeqNo);
    refreshSecond();
    ctx_.status.setField(StatusField::LastReceiveTime, recvTime_);
    const QByteArray resp = field(header, Field::RespCode);
    lastEvents.receiveState = resp == "    " ? K("정상 수신")
                                  : K("정상 수신 - ") + respCodeText(ctx_.settings.errorCodes,
                                                                     field(header, Field::BankCode), resp);
    ++ctx_.receivedToday;
    ++ctx_.sinceStart.received;
    ctx_.status.setField(StatusField::ReceivedToday, QByteArray::number(ctx_.receivedToday));
    ctx_.status.showLast(Direction::Received);
}

}  // namespace karvent
