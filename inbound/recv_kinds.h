#pragma once
// The two tables of the inbound road: Dispatch (type code -> receive list and the extra step
// its messages take while they are framed) and recvKinds (one row per receive list: flush
// position, record length, kind check, file-name rule, auto reply). Everything that differs
// from kind to kind is data here; the framing handler and the one writer read these rows.
#include "core/context.h"

#include <QByteArray>
#include <QString>

#include <span>

namespace karvent {

class Clock;

// Extra steps of a dispatch row, at the points of the body handling that they name.
enum class KindStep {
    None,
    MonthLogBody,  // before the NUL fix: the body as text to the monthly log
    Sia,           // before the body's log line: "sia" as a receive line
    CutFix,        // before filing: the cut double-byte fix of body bytes 62..77
    Grid,          // after filing: a row of the bank status grid
};

struct DispatchRow {
    int code;          // msgTypeValue of the seven-digit code
    const char* list;  // name of the receive list (a recvKinds prefix, or the code itself)
    KindStep step = KindStep::None;
    // Grid: the state text (UTF-8) for a normal response and for any other.
    const char* gridOk = nullptr;
    const char* gridNotOk = nullptr;
};

// File-name rules.
enum class NameRule {
    Dated,       // D: prefix + YYYYMMDD + ".dat"
    User,        // U: user-defined while UserDefine is on, dated otherwise
    Individual,  // S: individual while SaveSilgleTran is on, dated otherwise
    TypeCode,    // T: MsgType + "_" + YYYYMMDD + ".dat"
};

enum class Writer { Standard, Yer };

struct RecvKind {
    int position;           // place in the flush order
    const char* prefix;     // receive-file prefix and name of its list (the code for T)
    int recordLength;       // 352, 372 or 2072
    const char* service;    // ServiceCode the kind accepts ("VAS", "DY2") or nullptr
    const char* msgType;    // MsgType the kind accepts, or nullptr
    NameRule names;
    const char* reply;      // reply type code, or nullptr
    int counter;            // IndividualCounter of an S kind, else -1
    Writer writer;
    bool recvFileLog;       // false: no ZezOradedFRecv.log entry (EX_RTR)
    const char* monthLine;  // UTF-8 ordinary monthly line after each record, or nullptr
    bool tiByte;            // the reply also sets byte 128 to "2"
};

std::span<const DispatchRow> dispatchTable();
std::span<const RecvKind> recvKinds();

const DispatchRow* findDispatch(int code);
const RecvKind* findKind(const QByteArray& list);

// The cut-character fix of 0200900 and 0200901 on a whole message: the 16 bytes at message
// offsets 182 to 197 become mendCutDoubleByte of themselves, padded with spaces, when that
// fixed something (its result then ends in a space); otherwise they stay as received.
void applyCutFix(QByteArray& message);

// The kind check: ServiceCode and/or MsgType as the row says.
bool passesKindCheck(const RecvKind& kind, const QByteArray& msg);

// TxKind of a YER message (offsets 149 and 150) by decimalValue (" 1", "+1", "-1"); a text
// that is not a number counts as 0.
int yerTxKind(const QByteArray& msg);

// The auto reply of a kind: the reply header, RespCode respCode, and the TI byte.
QByteArray buildReply(const RecvKind& kind, const QByteArray& msg, const QByteArray& respCode = "0000");

// What the dated and fallback names of a message start with: the prefix, or for a type-code
// kind its MsgType and "_" (makeDatedName adds the date and the extension).
QByteArray datedBase(const RecvKind& kind, const QByteArray& msg);
// The individual name (inside RecvDir); uses the kind's counter and increases it.
QByteArray individualFileName(const RecvKind& kind, RelayContext& ctx);

// A user-defined name part can serve as a file name in RecvDir: not "." or "..", no "/" or
// "\", no control byte, and valid CP949 (so the path says what the bank sent).
bool isPlainFileName(const QByteArray& cp949);

// Six header characters that name a rejected message in the monthly log: MsgSeqNo.
QByteArray rejectText(const QByteArray& msg);

}  // namespace karvent
