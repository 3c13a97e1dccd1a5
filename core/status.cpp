#include "core/status.h"

namespace karvent {

void StatusSink::ShowLastEvent(bool lastWasSend) {
    const QByteArray pad("    ");
    if (lastWasSend) {
        setField(StatusField::PlSendA, pad + cms.SendDesc);
        setField(StatusField::PlSendS, pad + cms.SendStatus);
        Q_EMIT eventLine(cms.SendDesc + ' ' + cms.SendSeqText + ' ' + cms.SendStatus, true);
    } else {
        setField(StatusField::PlRecvA, pad + cms.RecvDesc);
        setField(StatusField::PlRecvS, pad + cms.RecvStatus);
        Q_EMIT eventLine(cms.RecvDesc + ' ' + cms.RecvSeqText + ' ' + cms.RecvStatus, true);
    }
}

}  // namespace karvent
