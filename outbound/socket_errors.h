#pragma once
// Qt's socket errors as the relay reports them: an error event kind of SocketErrorText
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

SocketErrorEvent ClassifySocketError(QAbstractSocket::SocketError error, const QString& errorString,
                                     SocketPhase phase);

}  // namespace karvent
