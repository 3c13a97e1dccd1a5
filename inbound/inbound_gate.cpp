#include "inbound/inbound_gate.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QPointer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvent {
namespace {

QHostAddress peerOf(qintptr fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    QHostAddress a(reinterpret_cast<const sockaddr*>(&ss));
    // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; logs and lists say a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : a;
}

void keepAlive(qintptr fd) {
    const int s = static_cast<int>(fd);
    const int on = 1, idle = kKeepAliveIdleSec, interval = kKeepAliveIntervalSec, probes = kKeepAliveProbes;
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

InboundGate::InboundGate(RelayContext& ctx, const InboundSettings& settings, QObject* parent)
    : QTcpServer(parent), ctx_(ctx), settings_(settings) {
    // Within about a quarter of the limit, never more often than needed for a short one.
    overdueTimer_.setInterval(settings_.messageTimeoutSec <= 4 ? 250 : 1000);
    connect(&overdueTimer_, &QTimer::timeout, this, &InboundGate::closeOverdue);
}

void InboundGate::incomingConnection(qintptr fd) {
    const QHostAddress peer = peerOf(fd);
    if (!settings_.allow.allows(peer)) {
        refuse(fd, peer, "not in [Inbound] Allow");
        return;
    }
    if (connections() >= settings_.maxConnections && !evictSilentest(peer)) {
        refuse(fd, peer, "MaxConnections " + QByteArray::number(settings_.maxConnections) +
                             " reached, every connection busy");
        return;
    }
    keepAlive(fd);
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ctx_.logs.writeMain("Accept Fail : " + toCp949(peer.toString()) + " : " + toCp949(socket->errorString()));
        ::close(static_cast<int>(fd));
        delete socket;
        return;
    }
    const qint64 now = ctx_.clock.tickMs();
    watched_.insert(socket, Watched{peer, now, now});
    // Before the road's own handlers, which are connected when it takes the connection.
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        const auto it = watched_.find(socket);
        if (it != watched_.end()) it->lastByteMs = ctx_.clock.tickMs();
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    if (!overdueTimer_.isActive()) overdueTimer_.start();
    addPendingConnection(socket);
}

void InboundGate::messageCompleted(QTcpSocket* socket) {
    const auto it = watched_.find(socket);
    if (it == watched_.end()) return;
    it->progressMs = it->lastByteMs = ctx_.clock.tickMs();
}

void InboundGate::forget(QTcpSocket* socket) {
    watched_.remove(socket);
    if (watched_.isEmpty()) overdueTimer_.stop();
}

bool InboundGate::hasBytesWaiting(QTcpSocket* socket) {
    if (socket->bytesAvailable() > 0) return true;
    int queued = 0;
    const qintptr fd = socket->socketDescriptor();
    return fd >= 0 && ::ioctl(static_cast<int>(fd), FIONREAD, &queued) == 0 && queued > 0;
}

bool InboundGate::evictSilentest(const QHostAddress& newcomer) {
    QTcpSocket* victim = nullptr;
    qint64 since = 0;
    for (auto it = watched_.cbegin(); it != watched_.cend(); ++it) {
        if ((!victim || it->lastByteMs < since) && !hasBytesWaiting(it.key())) {
            victim = it.key();
            since = it->lastByteMs;
        }
    }
    if (!victim) return false;
    const QHostAddress peer = watched_.value(victim).peer;
    const qint64 silentMs = ctx_.clock.tickMs() - since;
    logLimited(QStringLiteral("evicted ") + peer.toString(),
               "Connection Evicted : " + toCp949(peer.toString()) + " : silent for " +
                   QByteArray::number(silentMs / 1000.0, 'f', 1) + " s, its place given to " +
                   toCp949(newcomer.toString()) + " (MaxConnections " +
                   QByteArray::number(settings_.maxConnections) + " reached)",
               "evicted");
    // From the event loop, not inside the accept: the road's end of a connection may wait
    // for a receive file.
    forget(victim);
    QMetaObject::invokeMethod(victim, &QAbstractSocket::abort, Qt::QueuedConnection);
    return true;
}

void InboundGate::closeOverdue() {
    const qint64 now = ctx_.clock.tickMs();
    const qint64 limitMs = settings_.messageTimeoutSec * 1000LL;
    // Guarded: the end of one connection may wait for a file while others end.
    QList<QPointer<QTcpSocket>> overdue;
    for (auto it = watched_.cbegin(); it != watched_.cend(); ++it) {
        // Bytes waiting: the relay is behind, not the peer.
        if (now - it->progressMs >= limitMs && !hasBytesWaiting(it.key())) overdue.append(it.key());
    }
    for (const QPointer<QTcpSocket>& socket : std::as_const(overdue)) {
        if (!socket || !watched_.contains(socket)) continue;
        const QHostAddress peer = watched_.value(socket).peer;
        logLimited(QStringLiteral("timeout ") + peer.toString(),
                   "Connection Timeout : " + toCp949(peer.toString()) + " : no message completed in " +
                       QByteArray::number(settings_.messageTimeoutSec) + " s",
                   "timed out");
        forget(socket);
        socket->abort();
    }
}

void InboundGate::refuse(qintptr fd, const QHostAddress& peer, const QByteArray& reason) {
    ::close(static_cast<int>(fd));
    ++ctx_.sinceStart.refusedConnections;
    logLimited(QStringLiteral("refused ") + peer.toString(),
               "Connection Refused : " + toCp949(peer.toString()) + " : " + reason, "refused");
}

void InboundGate::logLimited(const QString& key, QByteArray line, const char* more) {
    const qint64 now = ctx_.clock.now().toMSecsSinceEpoch();
    auto it = logged_.find(key);
    if (it != logged_.end() && now - it->lastLineMs < kRefusalLogEveryMs && now >= it->lastLineMs) {
        ++it->unlogged;
        return;
    }
    if (it != logged_.end() && it->unlogged > 0) {
        line += " (" + QByteArray::number(it->unlogged) + " more " + more + " since the last line)";
    }
    // Forget quiet keys now and then, so a scan of many addresses cannot grow this.
    if (logged_.size() > 4096) {
        for (auto i = logged_.begin(); i != logged_.end();) {
            i = now - i->lastLineMs >= kRefusalLogEveryMs ? logged_.erase(i) : std::next(i);
        }
        if (logged_.size() > 4096) logged_.clear();
    }
    logged_[key] = Limited{now, 0};
    ctx_.logs.writeMain(line);
}

}  // namespace karvent
