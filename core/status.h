#pragma once
// What the status window shows, reported by the engine. The window (or, headless, the
// standard output) observes these signals; the engine never touches a widget.
#include "log/direction.h"

#include <QByteArray>
#include <QObject>

namespace karvent {

enum class StatusField {
    Caption,          // window caption / tray tooltip
    StartMoment,      // second status-bar panel
    LastSendTime,
    LastSendKind,
    LastSendState,
    LastReceiveTime,
    LastReceiveKind,
    LastReceiveState,
    QueuedCount,      // messages waiting in the send queue
    SentToday,        // messages sent to the bank today
    ReceivedToday,    // messages received from the bank today
};

// The last send and the last receive, as showLast shows them.
struct LastEvents {
    QByteArray sendKind, receiveKind, sendSeqNo, sendState, receiveState, receiveSeqNo;
};

class StatusSink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void setField(StatusField f, const QByteArray& cp949Text) { Q_EMIT fieldChanged(f, cp949Text); }
    // A line for the event list that does not trim it (start-up lines, socket errors).
    void addEventLine(const QByteArray& cp949Line) { Q_EMIT eventLine(cp949Line, false); }
    // The panels of the direction, then one trimmed event-list line.
    void showLast(Direction direction);
    // row: the grid row, 1 for the first data row (row 0 holds the titles); the grid then
    // holds exactly `row` data rows.
    void addBankRow(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment) {
        Q_EMIT bankRowSet(row, bank, state, moment);
    }
    void resetBankRows() { Q_EMIT bankRowsReset(); }

    LastEvents lastEvents;

Q_SIGNALS:
    void fieldChanged(karvent::StatusField field, const QByteArray& cp949Text);
    // trims: true for showLast's lines (the list keeps its last 30 lines after them).
    void eventLine(const QByteArray& cp949Line, bool trims);
    void bankRowSet(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment);
    void bankRowsReset();
};

}  // namespace karvent

Q_DECLARE_METATYPE(karvent::StatusField)
