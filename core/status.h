#pragma once
// What the status window shows, reported by the engine. The window (or, headless, the
// standard output) observes these signals; the engine never touches a widget.
#include <QByteArray>
#include <QObject>

namespace karvent {

enum class StatusField {
    Caption,     // window caption / tray tooltip
    StartMoment, // second status-bar panel
    PlSendTime,
    PlSendA,
    PlSendS,
    PlRecvTime,
    PlRecvA,
    PlRecvS,
    Label3,      // messages waiting in the send queue
    LbTotCnt,    // SendCount
    LbRcvCnt,    // RecvCount
};

// The last send and the last receive, as ShowLastEvent uses them.
struct TCmsStatus {
    QByteArray SendDesc, RecvDesc, SendSeqText, SendStatus, RecvStatus, RecvSeqText;
};

class StatusSink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void setField(StatusField f, const QByteArray& cp949Text) { Q_EMIT fieldChanged(f, cp949Text); }
    // A line for the event list that does not trim it (start-up lines, socket errors).
    void addEventLine(const QByteArray& cp949Line) { Q_EMIT eventLine(cp949Line, false); }
    // ShowLastEvent: the panels of the direction, then one trimmed event-list line.
    void ShowLastEvent(bool lastWasSend);
    // row: the grid row, 1 for the first data row (row 0 holds the titles); the grid then
    // holds exactly `row` data rows.
    void addBankRow(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment) {
        Q_EMIT bankRowSet(row, bank, state, moment);
    }
    void resetBankRows() { Q_EMIT bankRowsReset(); }

    TCmsStatus cms;

Q_SIGNALS:
    void fieldChanged(karvent::StatusField field, const QByteArray& cp949Text);
    // trims: true for ShowLastEvent lines (the list keeps its last 30 lines after them).
    void eventLine(const QByteArray& cp949Line, bool trims);
    void bankRowSet(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment);
    void bankRowsReset();
};

}  // namespace karvent

Q_DECLARE_METATYPE(karvent::StatusField)
