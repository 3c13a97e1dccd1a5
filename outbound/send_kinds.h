#pragma once
// The 36 kinds of request file in the Send folder, one row each, in the order the scans
// run. Everything the scan does differently per kind is a column here.
#include <QString>

#include <span>

namespace karvent {

struct SendKind {
    // How a read of the record size is accepted as a record.
    enum class Accept { Full, AtLeast };
    enum class Effect { None, SetCheckAtStart, ClearCheckAtStart };
    enum class Disposal { Move, Delete };
    // When the scan starts the pacing timer: whenever messages wait, or only while no
    // outbound connection is open as well.
    enum class Pacing { QueueNonEmpty, QueueNonEmptyNotConnected };

    const char* prefix;
    int recordSize;     // bytes read per record: 352, 372 or 2072
    Accept accept;
    int minRead;        // Full: the record size; AtLeast: 350 or 2070
    int messageLength;  // the record's first 350, 370 or 2070 bytes, or the whole 352
    Effect effect;
    Disposal disposal;
    Pacing pacing;

    bool accepts(qint64 bytesRead) const { return bytesRead >= minRead; }
};

std::span<const SendKind> sendKinds();
// The row of a prefix spelled exactly as in the table; null when there is none.
const SendKind* sendKindFor(const QString& prefix);

}  // namespace karvent
