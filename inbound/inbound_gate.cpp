#include "inbound/inbound_gate.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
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
    : QTcpServer(parent), ctx_(ctx), settings_(settings) {}

void InboundGate::incomingConnection(qintptr fd) {
    const QHostAddress peer = peerOf(fd);
    if (!settings_.allow.allows(peer)) {
        refuse(fd, peer, "not in [Inbound] Allow");
        return;
    }
    if (live_ >= settings_.maxConnections) {
        refuse(fd, peer, "MaxConnections " + QByteArray::number(settings_.maxConnections) + " reached");
        return;
    }
    keepAlive(fd);
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ctx_.logs.WriteLog("Accept Fail : " + toCp949(peer.toString()) + " : " + toCp949(socket->errorString()));
        ::close(static_cast<int>(fd));
        delete socket;
        return;
    }
    ++live_;
    connect(socket, &QObject::destroyed, this, [this] { --live_; });
    addPendingConnection(socket);
}

void InboundGate::refuse(qintptr fd, const QHostAddress& peer, const QByteArray& reason) {
    ::close(static_cast<int>(fd));
    ++ctx_.sinceStart.refusedConnections;
    // One line per address and minute: a peer that knocks in a loop must not fill the disk.
    const QString key = peer.toString();
    const qint64 now = ctx_.clock.now().toMSecsSinceEpoch();
    auto it = refused_.find(key);
    if (it != refused_.end() && now - it->lastLineMs < kRefusalLogEveryMs && now >= it->lastLineMs) {
        ++it->unlogged;
        return;
    }
    QByteArray line = "Connection Refused : " + toCp949(key) + " : " + reason;
    if (it != refused_.end() && it->unlogged > 0) {
        line += " (" + QByteArray::number(it->unlogged) + " more refused since the last line)";
    }
    // Forget quiet addresses now and then, so a scan of many addresses cannot grow this.
    if (refused_.size() > 4096) {
        for (auto i = refused_.begin(); i != refused_.end();) {
            i = now - i->lastLineMs >= kRefusalLogEveryMs ? refused_.erase(i) : std::next(i);
        }
        if (refused_.size() > 4096) refused_.clear();
    }
    refused_[key] = Refusals{now, 0};
    ctx_.logs.WriteLog(line);
}

}  // namespace karvent
