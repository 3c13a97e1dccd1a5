#include "inbound/inbound_gate.h"

#include "core/context.h"
#include "inbound/bank_connection.h"
#include "platform/clock.h"
#include "platform/codec.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvent {
namespace {

QHostAddress addressOf(const sockaddr_storage& ss) {
    QHostAddress a(reinterpret_cast<const sockaddr*>(&ss));
    // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; logs and lists say a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : a;
}

// Accepted connections inherit these from the listening socket.
bool keepAlive(int fd) {
    const int on = 1, idle = kKeepAliveIdleSec, interval = kKeepAliveIntervalSec, probes = kKeepAliveProbes;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

// The socket address for `address` and `port`; `dualStack` for Any, which takes IPv4 peers on
// an IPv6 socket.
socklen_t socketAddress(const QHostAddress& address, quint16 port, sockaddr_storage* ss, bool* dualStack) {
    *ss = {};
    *dualStack = address == QHostAddress::Any;
    // IPv4, or an IPv4-mapped IPv6 address (which Qt also reads as IPv4 for ::, so not that).
    bool isV4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    quint32 v4 = isV4 ? address.toIPv4Address() : 0;
    if (!isV4 && !*dualStack && address != QHostAddress::AnyIPv6) v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        auto* a = reinterpret_cast<sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(v4);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (!*dualStack) {
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, &ip, sizeof ip);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool number = false;
            a->sin6_scope_id = scope.toUInt(&number);
            if (!number) a->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
        }
    }
    return sizeof *a;
}

// Errors of one pending connection that accept passes on: the next one may be fine.
bool connectionGone(int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused it
        return true;
    default:
        return false;
    }
}

}  // namespace

InboundGate::InboundGate(RelayContext& ctx, const InboundSettings& settings, QObject* parent)
    : QObject(parent), ctx_(ctx), settings_(settings) {
    // Within about a quarter of the limit, never more often than needed for a short one.
    overdueTimer_.setInterval(settings_.messageTimeoutSec <= 4 ? 250 : 1000);
    connect(&overdueTimer_, &QTimer::timeout, this, &InboundGate::closeOverdue);
    acceptPause_.setSingleShot(true);
    acceptPause_.setInterval(kAcceptPauseMs);
    connect(&acceptPause_, &QTimer::timeout, this, [this] {
        if (acceptable_) acceptable_->setEnabled(true);
    });
}

InboundGate::~InboundGate() { close(); }

bool InboundGate::listen(const QHostAddress& address, quint16 port) {
    close();
    sockaddr_storage ss;
    bool dualStack = false;
    socklen_t len = socketAddress(address, port, &ss, &dualStack);
    auto fail = [&](const char* step, int err, int fd) {
        error_ = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(err)));
        if (fd >= 0) ::close(fd);
        return false;
    };
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && dualStack && errno == EAFNOSUPPORT) {
        // A host without IPv6: every address is an IPv4 one.
        len = socketAddress(QHostAddress::AnyIPv4, port, &ss, &dualStack);
        dualStack = false;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return fail("socket", errno, -1);
    const int on = 1;
    // A restart binds again at once, whatever connections of the last run are in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("SO_REUSEADDR", errno, fd);
    // Any takes IPv4 peers too; an IPv6 address only IPv6 ones.
    const int v6only = dualStack ? 0 : 1;
    if (ss.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        return fail("IPV6_V6ONLY", errno, fd);
    }
    if (!keepAlive(fd)) return fail("SO_KEEPALIVE", errno, fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind", errno, fd);
    if (::listen(fd, kListenBacklog) != 0) return fail("listen", errno, fd);
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return fail("getsockname", errno, fd);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    listener_ = fd;
    error_.clear();
    acceptable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(acceptable_, &QSocketNotifier::activated, this, &InboundGate::acceptOne);
    return true;
}

void InboundGate::close() {
    acceptPause_.stop();
    delete acceptable_;
    acceptable_ = nullptr;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    port_ = 0;
}

void InboundGate::acceptOne() {
    // One connection a notification: others still waiting make the next one come at once.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
        admit(fd, addressOf(ss));
        return;
    }
    const int err = errno;
    if (connectionGone(err)) return;
    // Out of descriptors or memory: the connection waits in the backlog, and a retry at once
    // would fail the same way in a loop.
    acceptable_->setEnabled(false);
    acceptPause_.start();
    logLimited(QStringLiteral("accept"),
               "Accept Fail : " + QByteArray(std::strerror(err)) + " : accepting again in " +
                   QByteArray::number(kAcceptPauseMs / 1000) + " s",
               "failed");
}

void InboundGate::admit(int fd, const QHostAddress& peer) {
    if (!settings_.allow.allows(peer)) {
        refuse(fd, peer, "not in [Inbound] Allow");
        return;
    }
    if (connections() >= settings_.maxConnections && !evictSilentest(peer)) {
        refuse(fd, peer, "MaxConnections " + QByteArray::number(settings_.maxConnections) +
                             " reached, every connection busy");
        return;
    }
    auto* connection = new BankConnection(fd, peer, this);
    const qint64 now = ctx_.clock.tickMs();
    watched_.insert(connection, Watched{now, now});
    // Before the road's own handlers, which are connected when it takes the connection.
    connect(connection, &BankConnection::received, this, [this, connection] {
        const auto it = watched_.find(connection);
        if (it != watched_.end()) it->lastByteMs = ctx_.clock.tickMs();
    });
    connect(connection, &BankConnection::ended, this, [this, connection] { forget(connection); });
    connect(connection, &QObject::destroyed, this, [this, connection] { forget(connection); });
    if (!overdueTimer_.isActive()) overdueTimer_.start();
    Q_EMIT accepted(connection);
}

void InboundGate::messageCompleted(BankConnection* connection) {
    const auto it = watched_.find(connection);
    if (it == watched_.end()) return;
    it->progressMs = it->lastByteMs = ctx_.clock.tickMs();
}

void InboundGate::forget(BankConnection* connection) {
    watched_.remove(connection);
    if (watched_.isEmpty()) overdueTimer_.stop();
}

bool InboundGate::evictSilentest(const QHostAddress& newcomer) {
    BankConnection* victim = nullptr;
    qint64 since = 0;
    for (auto it = watched_.cbegin(); it != watched_.cend(); ++it) {
        if ((!victim || it->lastByteMs < since) && !it.key()->hasBytesWaiting()) {
            victim = it.key();
            since = it->lastByteMs;
        }
    }
    if (!victim) return false;
    const QHostAddress peer = victim->peer();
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
    QMetaObject::invokeMethod(victim, &BankConnection::abort, Qt::QueuedConnection);
    return true;
}

void InboundGate::closeOverdue() {
    const qint64 now = ctx_.clock.tickMs();
    const qint64 limitMs = settings_.messageTimeoutSec * 1000LL;
    // Guarded: the end of one connection may wait for a file while others end.
    QList<QPointer<BankConnection>> overdue;
    for (auto it = watched_.cbegin(); it != watched_.cend(); ++it) {
        // Bytes waiting: the relay is behind, not the peer.
        if (now - it->progressMs >= limitMs && !it.key()->hasBytesWaiting()) overdue.append(it.key());
    }
    for (const QPointer<BankConnection>& connection : std::as_const(overdue)) {
        if (!connection || !watched_.contains(connection)) continue;
        const QHostAddress peer = connection->peer();
        logLimited(QStringLiteral("timeout ") + peer.toString(),
                   "Connection Timeout : " + toCp949(peer.toString()) + " : no message completed in " +
                       QByteArray::number(settings_.messageTimeoutSec) + " s",
                   "timed out");
        forget(connection);
        connection->abort();
    }
}

void InboundGate::refuse(int fd, const QHostAddress& peer, const QByteArray& reason) {
    ::close(fd);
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
