#pragma once
// The outbound road: the Send-folder scans, the pacing timer and the connection per
// message to the bank, and the response files.
#include "outbound/send_scan.h"

#include <QByteArray>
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
    SendScanner& scanner() { return scanner_; }

private:
    void enablePacing(bool requireDisconnected);
    void ClientSocketConnect(QTcpSocket& socket);
    void ClientSocketWrite(QTcpSocket& socket);
    void ClientSocketDisconnect();
    void ClientSocketError(int errorEvent, int errorCode);
    void openAndSend();
    void wrapIndividualCounters();
    // A connect or write to the bank failed: today's count (kept in the journal) and the run's.
    void countSendFailure();

    RelayContext& ctx_;
    SendScanner scanner_;
    QTimer ClientSocketTimer;
    QByteArray serverAddress_;
    int sendPort_ = 0;
    QTcpSocket* client_ = nullptr;  // the one outbound connection, while it stands
    bool inTick_ = false;
    bool tickDeferred_ = false;
    bool stopped_ = false;
};

}  // namespace karvent
