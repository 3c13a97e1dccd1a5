#pragma once
// Qt's socket errors as the relay reports them: an error event kind of socketErrorText
// (general, send, receive, connect, disconnect, or 5 for lookup and the rest) and the
// Linux error number behind it.
#include <QAbstractSocket>
#include <QString>

namespace karvent {

// What the connection was doing when the error came.
enum class SocketPhase { Connect, Write, Close };

struct SocketErrorEvent {
    int kind;
    int errorNumber;
};

SocketErrorEvent classifySocketError(QAbstractSocket::SocketError error, const QString& errorString,
                                     SocketPhase phase);

// One look at whether the peer's host has acknowledged every byte written on the connection
// (its send queue empty) with no error pending. Bytes the kernel took are not yet delivered:
// a host that resets or goes silent loses them. Acknowledgements raise no event, so the
// caller looks again until its own limit.
struct Acknowledgement {
    bool complete = false;   // every byte acknowledged, no error
    int error = 0;           // the errno that ended the connection; the look is then final
    int unacknowledged = 0;  // bytes still waiting for it
};
Acknowledgement lookPeerAcknowledged(int fd);

}  // namespace karvent
