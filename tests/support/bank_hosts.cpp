#include "support/bank_hosts.h"

#include <chrono>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvent::test {
namespace {

// This is the accept-queue length for every mode except DropsConnects, and the one setMode
// restores.
constexpr int kBacklog = 16;

sockaddr_in loopback(quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// This reads the kernel's TCP state through Linux's TCP_INFO, or returns -1 when getsockopt fails.
int tcpState(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

}  // namespace

// If bind or listen fails, port_ stays 0 and no thread starts, so listening() is false and the
// destructor has nothing to join.
BankHost::BankHost(Mode mode, int receiveBuffer, quint16 port) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by the connections it accepts.
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // A backlog of 0 holds one connection: once it does, the kernel drops every SYN.
    if (::listen(fd_, mode == DropsConnects ? 0 : kBacklog) != 0) return;
    // getsockname recovers the port the kernel chose when port 0 was asked for.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The queue is filled before the worker starts, so nothing accepts a filler connection.
    if (mode == DropsConnects) fillAcceptQueue();
    thread_ = std::thread([this] { run(); });
}

BankHost::~BankHost() {
    // The worker is stopped and joined first, so it no longer touches held_ or the listener while
    // they are closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
}

// At most eight non-blocking connects are made, each waited on for up to 200 ms. A socket still in
// SYN_SENT shows the queue refused it. If none hangs after eight, the function returns anyway.
void BankHost::fillAcceptQueue() {
    // Connects until one attempt hangs: from then on the queue is full.
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in a = loopback(port_);
        ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
        pollfd p{c, POLLOUT, 0};
        ::poll(&p, 1, 200);
        if (tcpState(c) == TCP_SYN_SENT) return;
    }
}

void BankHost::setMode(Mode m) {
    // Leaving DropsConnects closes the fillers and listens again with the normal backlog, so new
    // connects are queued again.
    if (mode_ == DropsConnects && m != DropsConnects) {
        for (int c : fillers_) ::close(c);
        fillers_.clear();
        ::listen(fd_, kBacklog);
    }
    mode_ = m;
}

// The copy is taken under the lock because the worker appends from its own thread.
QList<QByteArray> BankHost::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

void BankHost::run() {
    while (!stop_) {
        // In DropsConnects the worker never accepts, so the full queue keeps refusing SYNs.
        if (mode_ == DropsConnects) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop see stop_ even when no connection arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The mode is read again after accept because the test thread may have changed it
        // meanwhile.
        switch (mode_.load()) {
        case DropsConnects:
        case CloseAtOnce: ::close(c); break;
        case NeverRead: held_.push_back(c); break;
        // After 300 ms, a zero-timeout linger makes close send a reset and discard whatever the
        // client had sent.
        case ResetUnread: {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const linger now{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(c);
            break;
        }
        // The worker reads until end of stream or an error, then stores everything the connection
        // brought as one entry.
        case ReadAll: {
            QByteArray all;
            char buf[65536];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) all.append(buf, n);
            ::close(c);
            if (all.isEmpty()) break;  // one of our own queue fillers
            std::lock_guard lock(mutex_);
            received_.append(all);
            break;
        }
        }
    }
}

}  // namespace karvent::test
