#pragma once
// The outbound road: the Send-folder scans, the pacing timer and the connection per
// message to the bank, and the response files.
#include "outbound/scan_tick.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace karvent {

struct RelayContext;

// Bounds of the blocking steps inside one pacing tick. The connect is bounded by us, not
// left to the kernel (about two minutes for a silent host): the relay has one thread, and
// the bank's own connections to the system port wait while a connect blocks it.
inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr int kWriteTimeoutMs = 5000;
inline constexpr int kPacingFloorMs = 100;
inline constexpr int kRetryAfterFailureMs = 7000;

class OutboundRoad : public QObject {
    Q_OBJECT
public:
    explicit OutboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~OutboundRoad() override;

    // Sets ClientSocket's address and port and ClientSocketTimer's interval (start-up),
    // and installs the pacing rule that every queueing part follows.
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
    // FormClose: timers off, socket closed.
    void stop();

    // The pacing tick: one connection, one message.
    void ClientSocketTimerTimer();

    const QTimer& pacingTimer() const { return ClientSocketTimer; }
    bool connected() const { return client_ != nullptr; }
    ScanTick& scanner() { return scanner_; }

private:
    void enablePacing(bool requireDisconnected);
    // How long the pacing timer waits when a message is queued with nothing under way: not at
    // all when the last connection began a pacing interval ago or more.
    int firstWaitMs() const;
    void ClientSocketConnect(QTcpSocket& socket);
    void ClientSocketWrite(QTcpSocket& socket);
    void ClientSocketDisconnect();
    void ClientSocketError(int errorEvent, int errorCode);
    void openAndSend();
    void wrapIndividualCounters();

    RelayContext& ctx_;
    ScanTick scanner_;
    QTimer ClientSocketTimer;
    QElapsedTimer lastConnectBegan_;
    QByteArray serverAddress_;
    int sendPort_ = 0;
    QTcpSocket* client_ = nullptr;  // the one outbound connection, while it stands
    bool inTick_ = false;
    bool tickDeferred_ = false;
    bool stopped_ = false;
};

}  // namespace karvent
