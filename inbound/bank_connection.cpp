#include "inbound/bank_connection.h"

#include <QSocketNotifier>

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvent {
namespace {

// MSG_DONTWAIT instead of a non-blocking descriptor: no flag calls on each connection.
constexpr int kRecvFlags = MSG_DONTWAIT;
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

BankConnection::BankConnection(int fd, const QHostAddress& peer, QObject* parent)
    : QObject(parent), fd_(fd), peer_(peer), readable_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(readable_, &QSocketNotifier::activated, this, &BankConnection::read);
}

BankConnection::~BankConnection() {
    // The notifiers go before the descriptor they watch.
    delete readable_;
    delete writable_;
    if (fd_ >= 0) ::close(fd_);
}

bool BankConnection::hasBytesWaiting() const {
    if (fd_ < 0 || !unsent_.isEmpty()) return false;
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
}

void BankConnection::read() {
    char buffer[kReadChunk];
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, sizeof buffer, kRecvFlags);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // Last: a receiver may end the connection, and this object with it.
        Q_EMIT received(QByteArray(buffer, n));
        return;
    }
    if (n < 0 && wouldBlock(errno)) return;
    if (n < 0) {
        end(errno);
        return;
    }
    // The end of what the bank sent. A send that the peer refused with a reset was a reset;
    // one refused because the peer had already closed (EPIPE) was not.
    end(sendError_ == EPIPE ? 0 : sendError_);
}

void BankConnection::write(const QByteArray& bytes) {
    if (fd_ < 0 || sendError_ != 0 || bytes.isEmpty()) return;
    if (!unsent_.isEmpty()) {
        unsent_ += bytes;
        return;
    }
    ssize_t n;
    do {
        n = ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), kSendFlags);
    } while (n < 0 && errno == EINTR);
    if (n == bytes.size()) return;
    if (n < 0 && !wouldBlock(errno)) {
        // Reported by the read, which sees the end next: the caller may still be using this
        // connection now.
        sendError_ = errno;
        return;
    }
    unsent_ = bytes.mid(n < 0 ? 0 : n);
    // Nothing more is taken from a peer that does not take what it is sent.
    readable_->setEnabled(false);
    if (!writable_) {
        writable_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        connect(writable_, &QSocketNotifier::activated, this, &BankConnection::sendUnsent);
    }
    writable_->setEnabled(true);
}

void BankConnection::sendUnsent() {
    ssize_t n;
    do {
        n = ::send(fd_, unsent_.constData(), static_cast<size_t>(unsent_.size()), kSendFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (!wouldBlock(errno)) end(errno == EPIPE ? 0 : errno);
        return;
    }
    unsent_.remove(0, n);
    if (!unsent_.isEmpty()) return;
    writable_->setEnabled(false);
    readable_->setEnabled(true);
}

void BankConnection::abort() { end(0); }

void BankConnection::end(int error) {
    if (fd_ < 0) return;
    readable_->setEnabled(false);
    if (writable_) writable_->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
    unsent_.clear();
    // Last: a receiver may delete this object.
    Q_EMIT ended(error);
}

}  // namespace karvent
