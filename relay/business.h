#pragma once
// Business start and end: the bank expects a start message (0800100) before the working
// day and an end message (0800300) after it. The two actions send them from fixed
// templates in the settings folder, KE0000.dat and JE0000.dat, with a fresh sequence
// number and the current date and time in every record.
#include <QByteArray>

namespace karvent {

struct RelayContext;

enum class BusinessKind { Start, End };
enum class PadSide { Left, Right };

inline constexpr int kTemplateRecordSize = 352;   // the message and CR LF
inline constexpr int kTemplateMessageSize = 350;  // a shorter read is not a record

// text cut to its first `width` bytes, or padded with '0' on `side` up to `width`.
QByteArray padToWidth(const QByteArray& text, int width, PadSide side);

// The next message sequence number of the day (SeqDate/SeqNo of Config.dat, which is
// written each time; a failed write is logged and the number is still used).
int nextSeqNo(RelayContext& ctx);

// Queues every record of the kind's template as one message, in file order and in one
// durable append; then sets CheckAtStart and rewrites Server.dat. Returns the number of
// messages queued. A missing, busy or unreadable template queues nothing and is logged.
int sendBusinessFile(RelayContext& ctx, BusinessKind kind);

// sendBusinessStart / sendBusinessEnd without the window: the bank status grid starts over,
// today's result files of the kind (KER / JER) are deleted, the template is queued and
// the pacing timer enabled while messages wait.
int sendBusinessControl(RelayContext& ctx, BusinessKind kind);

}  // namespace karvent
