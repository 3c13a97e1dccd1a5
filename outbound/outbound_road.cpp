#include "outbound/outbound_road.h"

#include "core/context.h"
#include "core/day_counts.h"
#include "message/catalogue.h"
#include "message/header.h"
#include "outbound/response_files.h"
#include "core/socket_errors.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

// The bank sends nothing back; what a host sends anyway is not read beyond this.
constexpr qint64 kReadBackLimit = 4096;
// The longest pause between two looks for the acknowledgement.
constexpr int kAckLookMaxMs = 16;
// Qt's own text for a limit that ran out, as the main log has always shown it.
const QString kTimedOut = QStringLiteral("Socket operation timed out");

bool onlySpaces(const QByteArray& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

// A write that did not complete: the connection's own error, or the limit that ran out.
SocketErrorEvent writeError(const QTcpSocket& socket) {
    return socket.error() == QAbstractSocket::UnknownSocketError
               ? SocketErrorEvent{SocketSendError, ETIMEDOUT}
               : classifySocketError(socket.error(), socket.errorString(), SocketPhase::Write);
}

}  // namespace

OutboundRoad::OutboundRoad(RelayContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx), scanner_(ctx) {
    pacingTimer_.setSingleShot(true);
    pacingTimer_.setInterval(kPacingFloorMs);
    connect(&pacingTimer_, &QTimer::timeout, this, &OutboundRoad::sendNext);
    stepLimit_.setSingleShot(true);
    stepLimit_.setTimerType(Qt::PreciseTimer);
    connect(&stepLimit_, &QTimer::timeout, this, &OutboundRoad::onStepTimeout);
    ackLook_.setSingleShot(true);
    ackLook_.setTimerType(Qt::PreciseTimer);
    connect(&ackLook_, &QTimer::timeout, this, &OutboundRoad::lookAcknowledged);
}

OutboundRoad::~OutboundRoad() {
    dropConnection();
}

void OutboundRoad::configure() {
    serverAddress_ = getServerAddress(ctx_.settings.server);
    sendPort_ = ctx_.settings.config.sendPort();
    pacingTimer_.setInterval(std::max(kPacingFloorMs, ctx_.pacingIntervalMs));
    ctx_.enablePacing = [this](bool requireDisconnected) { enablePacing(requireDisconnected); };
}

void OutboundRoad::scanAll() {
    if (!stopped_) scanner_.sweepNow();
}

void OutboundRoad::scanTick() {
    if (!stopped_) scanner_.start();
}

void OutboundRoad::stop() {
    stopped_ = true;
    scanner_.stop();
    pacingTimer_.stop();
    // The bank may have acknowledged everything since the last look.
    if (step_ == Step::Acknowledging && socket_) {
        const int fd = watch_ >= 0 ? watch_ : static_cast<int>(socket_->socketDescriptor());
        if (fd >= 0 && lookPeerAcknowledged(fd).complete) finishSend();
    }
    if (step_ == Step::Connecting || step_ == Step::Writing || step_ == Step::Acknowledging) {
        if (step_ != Step::Connecting) {
            ctx_.logs.writeMain("Send Fail : " + field(head_, Field::MsgType) + " " + field(head_, Field::MsgSeqNo) +
                               " : " + QByteArray::number(handedOver_) + " of " + QByteArray::number(head_.size()) +
                               " bytes written, closed before the bank acknowledged them; the message stays queued");
        }
        dropConnection();
        step_ = Step::Idle;
    }
    // A response file still held: one last attempt, then the ".bak", so the send is recorded.
    responseWait_.finishNow();
}

void OutboundRoad::enablePacing(bool requireDisconnected) {
    // Outside a send no connection stands, so requireDisconnected asks nothing more there.
    Q_UNUSED(requireDisconnected);
    if (stopped_ || ctx_.sendQueue.isEmpty()) return;
    if (sending()) {
        // The next message leaves only after the outcome of this one, which then decides.
        enableAfterSend_ = true;
        return;
    }
    // Enabling a running timer leaves it alone: a scan every 4000 ms must not push the
    // next attempt further away.
    if (!pacingTimer_.isActive()) pacingTimer_.start(firstWaitMs());
}

int OutboundRoad::firstWaitMs() const {
    const int interval = pacingTimer_.interval();
    const int pacing = std::max(kPacingFloorMs, ctx_.pacingIntervalMs);
    // The longer wait after a failed attempt stays. Otherwise a queue that has been idle
    // since a connection began a pacing interval ago or more goes at once.
    if (interval != pacing && interval != 0) return interval;
    if (sending() || (lastConnectBegan_.isValid() && lastConnectBegan_.elapsed() < pacing)) return pacing;
    return 0;
}

void OutboundRoad::sendNext() {
    pacingTimer_.stop();
    if (stopped_) return;
    if (sending()) {
        // Fired while the last send is still being recorded: the next one leaves when that is
        // done, so there is never a second connection or an overlapping send.
        tickDeferred_ = true;
        return;
    }
    pacingTimer_.setInterval(std::max(kPacingFloorMs, ctx_.pacingIntervalMs));
    if (!ctx_.sendQueue.isEmpty()) {
        // Ports taken at start-up; a first configuration made during that start-up counts.
        if (sendPort_ <= 0) configure();
        step_ = Step::Connecting;
        lastConnectBegan_.start();
        handedOver_ = 0;
        socket_ = new QTcpSocket(this);
        socket_->setReadBufferSize(kReadBackLimit);
        connect(socket_, &QTcpSocket::connected, this, &OutboundRoad::onConnected);
        connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64 n) {
            handedOver_ += n;
            onBytesWritten();
        });
        connect(socket_, &QTcpSocket::errorOccurred, this, &OutboundRoad::onSocketError);
        stepLimit_.start(kConnectTimeoutMs);
        // May fail at once (a refused loopback port): the socket is then gone when it returns.
        socket_->connectToHost(QString::fromLatin1(serverAddress_), static_cast<quint16>(sendPort_));
    }
    wrapIndividualCounters();
}

void OutboundRoad::onConnected() {
    if (step_ != Step::Connecting || !socket_) return;
    stepLimit_.stop();
    // Qt closes its descriptor as soon as it reads the bank's close; the duplicate keeps the
    // connection to ask whether the bank's host acknowledged everything before that.
    watch_ = ::fcntl(static_cast<int>(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (watch_ < 0) {
        ctx_.logs.writeMain("Connection Watch Fail : " + QByteArray(std::strerror(errno)) +
                           " : a close of the bank before its acknowledgement fails the send");
    }
    if (ctx_.sendQueue.isEmpty()) {
        // Nothing to send after all (the tick only runs while a message waits).
        dropConnection();
        endSend();
        return;
    }
    writeHead(*socket_);
}

void OutboundRoad::writeHead(QTcpSocket& socket) {
    head_ = ctx_.sendQueue.head();
    step_ = Step::Writing;
    // One limit for the write and for the bank's host to acknowledge it.
    stepLimit_.start(kWriteTimeoutMs);
    if (socket.write(head_) != head_.size()) {
        writeFailed(writeError(socket), 0);
        return;
    }
    onBytesWritten();
}

void OutboundRoad::onBytesWritten() {
    if (step_ != Step::Writing || !socket_ || socket_->bytesToWrite() > 0 || handedOver_ < head_.size()) return;
    // Written is not yet received: a host that resets the connection or stays silent before
    // it has acknowledged every byte did not get the message.
    step_ = Step::Acknowledging;
    ackPauseMs_ = 0;
    lookAcknowledged();
}

void OutboundRoad::lookAcknowledged() {
    if (step_ != Step::Acknowledging || !socket_) return;
    const int fd = watch_ >= 0 ? watch_ : static_cast<int>(socket_->socketDescriptor());
    if (fd < 0) {
        writeFailed(writeError(*socket_), 0);
        return;
    }
    const Acknowledgement a = lookPeerAcknowledged(fd);
    if (a.complete) {
        finishSend();
        return;
    }
    if (a.error != 0) {
        writeFailed({SocketSendError, a.error}, a.unacknowledged);
        return;
    }
    // Acknowledgements raise no event (an error or a reset does, through the socket). Short
    // pauses first: on a near host the acknowledgement is a matter of microseconds.
    ackPauseMs_ = std::min(std::max(1, ackPauseMs_ * 2), kAckLookMaxMs);
    ackLook_.start(ackPauseMs_);
}

void OutboundRoad::onSocketError() {
    if (!socket_) return;
    switch (step_) {
    case Step::Connecting:
        connectFailed(classifySocketError(socket_->error(), socket_->errorString(), SocketPhase::Connect),
                      socket_->errorString());
        break;
    case Step::Writing: writeFailed(writeError(*socket_), 0); break;
    // The bank closed or reset: whether it had everything, the connection itself says.
    case Step::Acknowledging: lookAcknowledged(); break;
    case Step::Idle:
    case Step::Recording: break;
    }
}

void OutboundRoad::onStepTimeout() {
    switch (step_) {
    case Step::Connecting:
        connectFailed(classifySocketError(QAbstractSocket::SocketTimeoutError, kTimedOut, SocketPhase::Connect),
                      kTimedOut);
        break;
    case Step::Writing: writeFailed({SocketSendError, ETIMEDOUT}, 0); break;
    case Step::Acknowledging: {
        const int fd = watch_ >= 0 ? watch_ : static_cast<int>(socket_->socketDescriptor());
        const Acknowledgement a = fd >= 0 ? lookPeerAcknowledged(fd) : Acknowledgement{false, ECONNRESET, 0};
        if (a.complete) {
            finishSend();
        } else {
            writeFailed({SocketSendError, a.error != 0 ? a.error : ETIMEDOUT}, a.unacknowledged);
        }
        break;
    }
    case Step::Idle:
    case Step::Recording: break;
    }
}

void OutboundRoad::connectFailed(const SocketErrorEvent& e, const QString& why) {
    dropConnection();
    countSendFailure();
    reportSendError(e.kind, e.errorNumber);
    const QByteArray text = socketErrorText(e.kind, e.errorNumber) + " - " + serverAddress_ + ":" +
                            QByteArray::number(sendPort_) + " " + toCp949(why);
    pacingTimer_.setInterval(kRetryAfterFailureMs);
    ctx_.status.lastEvents.sendState = text;
    ctx_.status.setField(StatusField::LastSendKind, text);
    ctx_.logs.writeMain(text);
    // The timer stays off until a scan (or another queueing part) enables it again; one
    // that did so during the attempt counts from now.
    endSend();
}

void OutboundRoad::writeFailed(const SocketErrorEvent& e, int unacknowledged) {
    // Not sent: not counted, recorded or shown as a send. It stays at the head and goes
    // again, whole, on the next connection.
    const bool acknowledging = step_ == Step::Acknowledging;
    dropConnection();
    countSendFailure();
    reportSendError(e.kind, e.errorNumber);
    QByteArray line = "Send Fail : " + field(head_, Field::MsgType) + " " + field(head_, Field::MsgSeqNo) + " : " +
                      QByteArray::number(handedOver_) + " of " + QByteArray::number(head_.size()) + " bytes written";
    if (acknowledging) line += ", " + QByteArray::number(unacknowledged) + " not acknowledged by the bank";
    ctx_.logs.writeMain(line + "; the message stays queued");
    pacingTimer_.setInterval(kRetryAfterFailureMs);
    afterSend();
    endSend();
}

void OutboundRoad::finishSend() {
    const QByteArray msgType = field(head_, Field::MsgType);
    // Counted with its removal from the journal: a restart today goes on from this count.
    const QByteArray day = ctx_.today;
    if (!ctx_.sendQueue.removeHead([&](Journal& j) { return addDayCounts(j, day, {.sent = 1}); })) {
        ctx_.logs.writeMain("Send Queue Fail : " + msgType + " " + field(head_, Field::MsgSeqNo) +
                           " was sent but stays in the journal : " + toCp949(ctx_.journal.lastError()));
    }
    dropConnection();
    step_ = Step::Recording;
    afterSend();

    // The response file is waited for from the event loop: the bank's pushes go on meanwhile.
    const QString responseFile = sentResponseFile(ctx_, msgType);
    if (responseFile.isEmpty()) {
        recordSend(nullptr);
        return;
    }
    responseWait_.start(responseFile, ctx_.clock, kFileWaitMs, [this](ExclusiveFile f) { recordSend(&f); });
    if (stopped_) responseWait_.finishNow();
}

void OutboundRoad::recordSend(ExclusiveFile* responseFile) {
    const QByteArray& h = head_;
    const QByteArray bankCode = field(h, Field::BankCode);
    const QByteArray msgType = field(h, Field::MsgType);
    const QByteArray respCode = field(h, Field::RespCode);
    const QByteArray seqNo = field(h, Field::MsgSeqNo);
    if (responseFile) writeSentResponse(ctx_, h, msgType, responseFile);

    ++ctx_.sentToday;
    ++ctx_.sinceStart.sent;
    ctx_.status.setField(StatusField::SentToday, QByteArray::number(ctx_.sentToday));
    ctx_.status.setField(StatusField::QueuedCount, QByteArray::number(ctx_.sendQueue.size()));

    LastEvents& lastEvents = ctx_.status.lastEvents;
    lastEvents.sendSeqNo = seqNo;
    bool isNumber = false;
    const int seq = seqNo.toInt(&isNumber);
    ctx_.settings.config.setSeqNo(isNumber ? seq : 0);
    ctx_.saveConfig();

    ctx_.status.setField(StatusField::LastSendTime, ctx_.clock.format("yyyy-MM-dd HH:mm:ss"));
    lastEvents.sendKind = messageTypeName(msgType);
    lastEvents.sendState = onlySpaces(respCode)
                         ? K("정상 송신")
                         : K("정상 송신 - ") + respCodeText(ctx_.settings.errorCodes, bankCode, respCode);
    ctx_.logs.writeMessage(h, 350, Direction::Sent);
    ctx_.status.showLast(Direction::Sent);
    endSend();
}

void OutboundRoad::afterSend() {
    // The close re-enables pacing while messages wait: the next message leaves one pacing
    // interval (or 7000 ms after a failed write) after this connection was closed.
    if (!stopped_ && !ctx_.sendQueue.isEmpty() && !pacingTimer_.isActive()) pacingTimer_.start();
}

void OutboundRoad::endSend() {
    step_ = Step::Idle;
    head_.clear();
    // Messages queued during the send, or a tick that fired during it, wait their pacing
    // interval as usual: the queue was not idle.
    const bool enable = std::exchange(enableAfterSend_, false) | std::exchange(tickDeferred_, false);
    if (enable) afterSend();
}

void OutboundRoad::dropConnection() {
    stepLimit_.stop();
    ackLook_.stop();
    if (socket_) {
        socket_->disconnect(this);
        socket_->disconnectFromHost();
        if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
        // Possibly inside one of its own signals.
        socket_->deleteLater();
        socket_ = nullptr;
    }
    if (watch_ >= 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

void OutboundRoad::reportSendError(int errorEvent, int errorCode) {
    const QByteArray t = socketErrorText(errorEvent, errorCode);
    ctx_.status.lastEvents.sendState = t;
    ctx_.status.setField(StatusField::LastSendState, t);
    ctx_.logs.writeMain("CLIENT - " + t);
    ctx_.status.addEventLine("CLIENT - " + t);
}

void OutboundRoad::countSendFailure() {
    ++ctx_.sendFailuresToday;
    ++ctx_.sinceStart.sendFailures;
    if (!addDayCounts(ctx_.journal, ctx_.today, {.sendFailures = 1})) {
        ctx_.logs.writeMain("Day Count Fail : " + toCp949(ctx_.journal.lastError()));
    }
}

void OutboundRoad::wrapIndividualCounters() {
    for (int& c : ctx_.individual) {
        if (c > 999) c = 0;
    }
}

}  // namespace karvent
