/*
 * Maps Qt socket errors to an event kind and an errno, and takes one snapshot of a connection's
 * delivery state from the kernel. classifySocketError takes the kind from the phase unless the
 * error itself fixes one, and reads the errno for NetworkError out of Qt's text.
 * lookPeerAcknowledged combines SO_ERROR, the unacknowledged byte count and the TCP state into one
 * Acknowledgement.
 */
#include "core/socket_errors.h"

#include "message/catalogue.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

namespace karvent {
namespace {

constexpr int kLookupEvent = 5;

int phaseKind(SocketPhase phase) {
    switch (phase) {
    case SocketPhase::Connect: return SocketConnectError;
    case SocketPhase::Write: return SocketSendError;
    case SocketPhase::Close: return SocketDisconnectError;
    }
    // Reached only for a phase value outside the three enumerators.
    return SocketGeneralError;
}

// Qt folds several errno values into NetworkError; its message still tells them apart.
int networkErrno(const QString& text) {
    static const struct {
        const char* text;
        int err;
    } kTexts[] = {
        {"Connection timed out", ETIMEDOUT}, {"Network unreachable", ENETUNREACH},
        {"Host unreachable", EHOSTUNREACH},  {"Address already in use", EADDRINUSE},
        {"Connection reset", ECONNRESET},    {"Broken pipe", EPIPE},
    };
    // The first match in table order wins; text matching none gives EIO.
    for (const auto& t : kTexts) {
        if (text.contains(QLatin1String(t.text), Qt::CaseInsensitive)) return t.err;
    }
    return EIO;
}

}  // namespace

SocketErrorEvent classifySocketError(QAbstractSocket::SocketError error, const QString& errorString,
                                     SocketPhase phase) {
    using S = QAbstractSocket;
    const int kind = phaseKind(phase);
    switch (error) {
    // A refusal reports the connect kind whatever the phase.
    case S::ConnectionRefusedError: return {SocketConnectError, ECONNREFUSED};
    // The resolver's code: there is no errno for a name that does not resolve.
    case S::HostNotFoundError: return {kLookupEvent, EAI_NONAME};
    case S::RemoteHostClosedError:
        // A peer closing during a write is a broken pipe on the send; in any other phase it is a
        // reset reported as a disconnect.
        return phase == SocketPhase::Write ? SocketErrorEvent{SocketSendError, EPIPE}
                                           : SocketErrorEvent{SocketDisconnectError, ECONNRESET};
    case S::SocketTimeoutError: return {kind, ETIMEDOUT};
    case S::SocketAccessError: return {kind, EACCES};
    case S::SocketResourceError: return {kind, ENOBUFS};
    case S::NetworkError: return {kind, networkErrno(errorString)};
    case S::AddressInUseError: return {kind, EADDRINUSE};
    case S::SocketAddressNotAvailableError: return {kind, EADDRNOTAVAIL};
    case S::UnsupportedSocketOperationError: return {kind, EOPNOTSUPP};
    default: return {SocketGeneralError, EIO};
    }
}

Acknowledgement lookPeerAcknowledged(int fd) {
    Acknowledgement a;
    int pending = 0;
    socklen_t len = sizeof pending;
    // If getsockopt itself fails, its own errno becomes the pending error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    // SIOCOUTQ fills in the bytes not yet acknowledged. Its failure counts only when no earlier
    // error was found.
    if (::ioctl(fd, SIOCOUTQ, &a.unacknowledged) != 0 && pending == 0) pending = errno;
    if (pending != 0) {
        a.error = pending;
        return a;
    }
    tcp_info info{};
    len = sizeof info;
    // Closed with its error already taken: nothing more will be acknowledged.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) {
        a.error = ECONNRESET;
        return a;
    }
    // For example, 512 bytes outstanding gives complete false with error 0, and the caller looks
    // again later.
    a.complete = a.unacknowledged == 0;
    return a;
}

}  // namespace karvent
