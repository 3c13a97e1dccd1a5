#pragma once
// One connection of the bank, served on its descriptor: a notification that bytes came is
// one recv of them, an acknowledgement one send. Nothing is buffered in between, and none of
// a general socket's set-up (its looks at the socket's names, type and flags) runs for a
// connection that usually carries one message.
//
// The bank waits for its "1111"s. What the kernel cannot take at once is kept, and nothing
// more is read until it is out: a peer that sends without reading makes the relay hold no
// more than it already took. A failed send ends the connection once the reading side sees
// the end (a peer that reset it is told from one that closed it by the send's error).
//
// Failures: reported by ended(), with the errno; nothing is logged here.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QSocketNotifier;

namespace karvent {

class BankConnection : public QObject {
    Q_OBJECT
public:
    // Bytes one notification reads at most: bounds what a connection brings into memory.
    static constexpr qsizetype kReadChunk = 64 * 1024;

    // Takes an accepted connection's descriptor; it is closed with this object.
    BankConnection(int fd, const QHostAddress& peer, QObject* parent = nullptr);
    ~BankConnection() override;

    int descriptor() const { return fd_; }
    const QHostAddress& peer() const { return peer_; }
    // Bytes that came and wait for the relay to read them. None while the relay waits for the
    // peer to take what was sent to it: then the peer is behind, not the relay.
    bool hasBytesWaiting() const;
    // Sends after whatever still waits to go.
    void write(const QByteArray& bytes);
    // Closes the connection now; ended(0) follows at once.
    void abort();

Q_SIGNALS:
    // What one read brought.
    void received(const QByteArray& bytes);
    // The connection is over and its descriptor closed: 0 when the bank closed it (or it was
    // aborted), else the errno of the read or send that failed. Nothing is emitted after it.
    void ended(int error);

private:
    void read();
    void sendUnsent();
    void end(int error);

    int fd_;
    QHostAddress peer_;
    QSocketNotifier* readable_;
    QSocketNotifier* writable_ = nullptr;  // made when a send has to wait
    QByteArray unsent_;
    int sendError_ = 0;  // of a send that failed; reported when the read sees the end
};

}  // namespace karvent
