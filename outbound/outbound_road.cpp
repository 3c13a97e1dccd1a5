#include "outbound/outbound_road.h"

#include "core/context.h"
#include "core/day_counts.h"
#include "message/catalogue.h"
#include "message/header.h"
#include "outbound/response_files.h"
#include "outbound/socket_errors.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>

namespace karvent {
namespace {

bool onlySpaces(const QByteArray& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

struct WriteOutcome {
    bool complete = false;
    qint64 handedOver = 0;  // bytes that left Qt's buffer for the kernel
};

// Writes all of message, waiting until the deadline for Qt's buffer to drain.
WriteOutcome writeWhole(QTcpSocket& socket, const QByteArray& message, const QDeadlineTimer& deadline) {
    WriteOutcome out;
    const qint64 accepted = socket.write(message);
    while (accepted == message.size() && socket.state() == QAbstractSocket::ConnectedState &&
           socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
        // False with nothing pending is not an error; the loop condition tells them apart.
        if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            if (socket.error() != QAbstractSocket::SocketTimeoutError) break;
        }
    }
    const qint64 pending = socket.bytesToWrite();
    out.complete = accepted == message.size() && pending == 0 &&
                   socket.state() == QAbstractSocket::ConnectedState;
    out.handedOver = accepted < 0 ? 0 : accepted - pending;
    return out;
}

}  // namespace

OutboundRoad::OutboundRoad(RelayContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx), scanner_(ctx) {
    ClientSocketTimer.setSingleShot(true);
    ClientSocketTimer.setInterval(kPacingFloorMs);
    connect(&ClientSocketTimer, &QTimer::timeout, this, &OutboundRoad::ClientSocketTimerTimer);
}

OutboundRoad::~OutboundRoad() = default;

void OutboundRoad::configure() {
    serverAddress_ = GetServerAddress(ctx_.settings.server);
    sendPort_ = ctx_.settings.config.sendPort();
    ClientSocketTimer.setInterval(std::max(kPacingFloorMs, ctx_.PacingInterval));
    ctx_.enablePacing = [this](bool requireDisconnected) { enablePacing(requireDisconnected); };
}

void OutboundRoad::scanAll() {
    if (!stopped_) scanner_.scanAll();
}

void OutboundRoad::scanTick() {
    if (!stopped_) scanner_.startTick();
}

void OutboundRoad::stop() {
    stopped_ = true;
    scanner_.stop();
    ClientSocketTimer.stop();
    if (client_) client_->abort();
}

void OutboundRoad::enablePacing(bool requireDisconnected) {
    if (stopped_ || ctx_.sendQueue.isEmpty()) return;
    if (requireDisconnected && client_) return;
    // Enabling a running timer leaves it alone: a scan every 4000 ms must not push the
    // next attempt further away.
    if (!ClientSocketTimer.isActive()) ClientSocketTimer.start();
}

void OutboundRoad::ClientSocketTimerTimer() {
    ClientSocketTimer.stop();
    if (stopped_) return;
    if (inTick_) {
        // Fired inside this road's own response-file wait: the next message leaves when the
        // current one is finished, so there is never a second connection or a nested send.
        tickDeferred_ = true;
        return;
    }
    ClientSocketTimer.setInterval(std::max(kPacingFloorMs, ctx_.PacingInterval));
    inTick_ = true;
    if (!ctx_.sendQueue.isEmpty()) openAndSend();
    wrapIndividualCounters();
    inTick_ = false;
    if (tickDeferred_) {
        tickDeferred_ = false;
        enablePacing(false);
    }
}

void OutboundRoad::openAndSend() {
    // Ports taken at start-up; a first configuration made during that start-up counts.
    if (sendPort_ <= 0) configure();
    QTcpSocket socket;
    client_ = &socket;
    socket.connectToHost(QString::fromLatin1(serverAddress_), static_cast<quint16>(sendPort_));
    if (socket.waitForConnected(kConnectTimeoutMs)) {
        ClientSocketConnect(socket);
    } else {
        const QString why = socket.errorString();
        const SocketErrorEvent e = ClassifySocketError(socket.error(), why, SocketPhase::Connect);
        socket.abort();
        client_ = nullptr;
        countSendFailure();
        ClientSocketError(e.kind, e.errorNumber);
        const QByteArray text = SocketErrorText(e.kind, e.errorNumber) + " - " + serverAddress_ + ":" +
                                QByteArray::number(sendPort_) + " " + toCp949(why);
        ClientSocketTimer.setInterval(kRetryAfterFailureMs);
        ctx_.status.cms.SendStatus = text;
        ctx_.status.setField(StatusField::PlSendA, text);
        ctx_.logs.WriteLog(text);
        // The timer stays off until a scan (or another queueing part) enables it again.
    }
    client_ = nullptr;
}

void OutboundRoad::ClientSocketConnect(QTcpSocket& socket) {
    if (!ctx_.sendQueue.isEmpty()) ClientSocketWrite(socket);
}

void OutboundRoad::ClientSocketWrite(QTcpSocket& socket) {
    if (ctx_.sendQueue.isEmpty()) return;
    const QByteArray h = ctx_.sendQueue.head();
    const QByteArray bankCode = field(h, Field::BankCode);
    const QByteArray msgType = field(h, Field::MsgType);
    const QByteArray respCode = field(h, Field::RespCode);
    const QByteArray seqNo = field(h, Field::MsgSeqNo);

    // One limit for the write and for the bank's host to acknowledge it.
    const QDeadlineTimer deadline(kWriteTimeoutMs);
    const WriteOutcome w = writeWhole(socket, h, deadline);
    // Written is not yet received: a host that resets the connection or stays silent before
    // it has acknowledged every byte did not get the message.
    const Acknowledgement ack =
        w.complete ? WaitAcknowledged(static_cast<int>(socket.socketDescriptor()), deadline) : Acknowledgement{};
    if (!w.complete || ack.error != 0) {
        // Not sent: not counted, recorded or shown as a send. It stays at the head and goes
        // again, whole, on the next connection.
        const QAbstractSocket::SocketError err = socket.error();
        const SocketErrorEvent e = ack.error != 0 ? SocketErrorEvent{SocketSendError, ack.error}
                                   : err == QAbstractSocket::UnknownSocketError
                                       ? SocketErrorEvent{SocketSendError, ETIMEDOUT}
                                       : ClassifySocketError(err, socket.errorString(), SocketPhase::Write);
        socket.abort();
        client_ = nullptr;
        countSendFailure();
        ClientSocketError(e.kind, e.errorNumber);
        QByteArray line = "Send Fail : " + msgType + " " + seqNo + " : " + QByteArray::number(w.handedOver) + " of " +
                          QByteArray::number(h.size()) + " bytes written";
        if (ack.error != 0) {
            line += ", " + QByteArray::number(ack.unacknowledged) + " not acknowledged by the bank";
        }
        ctx_.logs.WriteLog(line + "; the message stays queued");
        ClientSocketTimer.setInterval(kRetryAfterFailureMs);
        ClientSocketDisconnect();
        return;
    }
    // Counted with its removal from the journal: a restart today goes on from this count.
    const QByteArray day = ctx_.ToDay;
    if (!ctx_.sendQueue.removeHead([&](Journal& j) { return AddDayCounts(j, day, {.sent = 1}); })) {
        ctx_.logs.WriteLog("Send Queue Fail : " + msgType + " " + seqNo + " was sent but stays in the journal : " +
                           toCp949(ctx_.journal.lastError()));
    }
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState) socket.abort();
    client_ = nullptr;
    ClientSocketDisconnect();

    WriteSentResponse(ctx_, h, msgType);

    ++ctx_.SendCount;
    ++ctx_.sinceStart.sent;
    ctx_.status.setField(StatusField::LbTotCnt, QByteArray::number(ctx_.SendCount));
    ctx_.status.setField(StatusField::Label3, QByteArray::number(ctx_.sendQueue.size()));

    TCmsStatus& cms = ctx_.status.cms;
    cms.SendSeqText = seqNo;
    bool isNumber = false;
    const int seq = seqNo.toInt(&isNumber);
    ctx_.settings.config.setSeqNo(isNumber ? seq : 0);
    ctx_.saveConfig();

    ctx_.status.setField(StatusField::PlSendTime, ctx_.clock.format("yyyy-MM-dd HH:mm:ss"));
    cms.SendDesc = MessageTypeName(msgType);
    cms.SendStatus = onlySpaces(respCode)
                         ? K("정상 송신")
                         : K("정상 송신 - ") + RespCodeText(ctx_.settings.errorCodes, bankCode, respCode);
    ctx_.logs.LogMessage(h, 350, true);
    ctx_.status.ShowLastEvent(true);
}

void OutboundRoad::ClientSocketDisconnect() {
    if (!ctx_.sendQueue.isEmpty()) enablePacing(false);
}

void OutboundRoad::ClientSocketError(int errorEvent, int errorCode) {
    const QByteArray t = SocketErrorText(errorEvent, errorCode);
    ctx_.status.cms.SendStatus = t;
    ctx_.status.setField(StatusField::PlSendS, t);
    ctx_.logs.WriteLog("CLIENT - " + t);
    ctx_.status.addEventLine("CLIENT - " + t);
}

void OutboundRoad::countSendFailure() {
    ++ctx_.SendFailCount;
    ++ctx_.sinceStart.sendFailures;
    if (!AddDayCounts(ctx_.journal, ctx_.ToDay, {.sendFailures = 1})) {
        ctx_.logs.WriteLog("Day Count Fail : " + toCp949(ctx_.journal.lastError()));
    }
}

void OutboundRoad::wrapIndividualCounters() {
    for (int& c : ctx_.individual) {
        if (c > 999) c = 0;
    }
}

}  // namespace karvent
