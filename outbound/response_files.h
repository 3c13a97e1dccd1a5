#pragma once
// Replies of three kinds that the relay sent are also appended, after the send, to the
// day's response file in the Response folder, as 352-byte records.
#include "platform/exclusive_file.h"

#include <QByteArray>

namespace karvent {

struct RelayContext;

// "V_KE_RSP", "V_JE_RSP", "V_JUNGSAN_RSP" for 0810100, 0810300, 0310900; null otherwise.
const char* responseStem(const QByteArray& msgType);

// The day's main file for a sent message of this type code, created empty when missing;
// empty for kinds that are not recorded. For a caller that waits for it without blocking.
QString sentResponseFile(RelayContext& ctx, const QByteArray& msgType);

// Appends the message's first 350 bytes and CR LF to the day's file of its kind, waiting
// up to 3000 ms for a file the back office holds and falling back to the day's ".bak".
// With main, the caller has done that wait itself: main is the day's main file as the wait
// left it (open, or closed when it stayed busy), and nothing here waits.
// The record and the file's name are synced before the record is logged as saved. A record
// neither file takes is logged as lost in the main log, one whose sync fails as not synced.
// Returns true when the record was written and synced (also for kinds that are not
// recorded: there was nothing to write).
bool writeSentResponse(RelayContext& ctx, const QByteArray& message, const QByteArray& msgType,
                       ExclusiveFile* main = nullptr);

}  // namespace karvent
