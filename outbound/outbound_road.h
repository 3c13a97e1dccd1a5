#pragma once
// The outbound road: the Send-folder scans, the pacing timer and the connection per
// message to the bank, and the response files.
//
// One send is a chain of events, never a wait: the pacing tick starts the connect; the
// connection's signals and two limits (connect, then write and acknowledgement) carry it on;
// the close, the response record and the window's texts end it. The event loop runs between
// every step, so the bank's pushes are acknowledged however long the bank's host hangs.
// Failures: a connect or write that fails or runs out of time is shown, logged in the main
// log, and the message stays at the head of the queue for the next attempt, 7000 ms later.
#include "outbound/scan_tick.h"
#include "platform/file_wait.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace karvent {

struct RelayContext;
struct SocketErrorEvent;

// Limits of a send. The connect is bounded by us, not left to the kernel (about two minutes
// for a silent host).
inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr int kWriteTimeoutMs = 5000;
inline constexpr int kPacingFloorMs = 100;
inline constexpr int kRetryAfterFailureMs = 7000;

class OutboundRoad : public QObject {
    Q_OBJECT
public:
    explicit OutboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~OutboundRoad() override;

    // Sets the bank's address and port and the pacing interval (start-up), and installs the
    // pacing rule that every queueing part follows.
    void configure();
    // How long a finished request file must stay unchanged before it is taken.
    void setSettleMs(int ms) { scanner_.setSettleMs(ms); }
    // With the relay, before its start is logged: the watch on Send that hands finished files
    // to the scan at once. Then, before the first scan, the line that says how files are taken.
    void watchSend() { scanner_.watch(); }
    void announcePickUp() { scanner_.announce(); }
    // The 36 scans of one scan tick, in their fixed order, at once.
    void scanAll();
    // The same, in slices between which the event loop runs (the scan tick).
    void scanTick();
    // The relay closes: timers off, a send in flight dropped (its message stays queued
    // unless the bank has acknowledged all of it), nothing waited for.
    void stop();

    // The pacing tick: starts the send of the head message, one connection for one message.
    void sendNext();

    const QTimer& pacingTimer() const { return pacingTimer_; }
    // From the tick until the send is closed, recorded and shown (or has failed).
    bool sending() const { return step_ != Step::Idle; }
    ScanTick& scanner() { return scanner_; }

private:
    enum class Step { Idle, Connecting, Writing, Acknowledging, Recording };

    void enablePacing(bool requireDisconnected);
    // How long the pacing timer waits when a message is queued with nothing under way: not at
    // all when the last connection began a pacing interval ago or more.
    int firstWaitMs() const;
    void onConnected();
    void writeHead(QTcpSocket& socket);
    void onBytesWritten();
    void lookAcknowledged();
    void onSocketError();
    void onStepTimeout();
    void connectFailed(const SocketErrorEvent& e, const QString& why);
    void writeFailed(const SocketErrorEvent& e, int unacknowledged);
    void finishSend();
    void recordSend(ExclusiveFile* responseFile);
    void afterSend();
    void endSend();
    void dropConnection();
    void reportSendError(int errorEvent, int errorCode);
    void wrapIndividualCounters();
    // A connect or write to the bank failed: today's count (kept in the journal) and the run's.
    void countSendFailure();

    RelayContext& ctx_;
    ScanTick scanner_;
    QTimer pacingTimer_;
    QElapsedTimer lastConnectBegan_;
    QByteArray serverAddress_;
    int sendPort_ = 0;

    // The send in flight.
    Step step_ = Step::Idle;
    QTcpSocket* socket_ = nullptr;  // the one outbound connection, while it stands
    int watch_ = -1;                // its descriptor's duplicate, which outlives Qt's close
    QByteArray head_;               // the message being sent
    qint64 handedOver_ = 0;         // bytes of it the kernel took
    QTimer stepLimit_;              // the connect's limit, then the write's
    QTimer ackLook_;                // the next look for the acknowledgement
    int ackPauseMs_ = 0;
    FileOpenWait responseWait_;     // the response file the back office may hold
    bool tickDeferred_ = false;     // the pacing timer fired while the send was recorded
    bool enableAfterSend_ = false;  // a queueing part asked for pacing during the send
    bool stopped_ = false;
};

}  // namespace karvent
