/*
 * Shows the stored last send or receive in its two status panels, indented by four spaces. It then
 * emits one trimming event line of kind, sequence number and state, separated by spaces.
 */
#include "core/status.h"

namespace karvent {

void StatusSink::showLast(Direction direction) {
    const QByteArray pad("    ");
    if (direction == Direction::Sent) {
        setField(StatusField::LastSendKind, pad + lastEvents.sendKind);
        setField(StatusField::LastSendState, pad + lastEvents.sendState);
        Q_EMIT eventLine(lastEvents.sendKind + ' ' + lastEvents.sendSeqNo + ' ' + lastEvents.sendState, true);
    } else {
        setField(StatusField::LastReceiveKind, pad + lastEvents.receiveKind);
        setField(StatusField::LastReceiveState, pad + lastEvents.receiveState);
        Q_EMIT eventLine(lastEvents.receiveKind + ' ' + lastEvents.receiveSeqNo + ' ' + lastEvents.receiveState, true);
    }
}

}  // namespace karvent
