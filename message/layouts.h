#pragma once
// The byte layout of every kind of request file: a record is the 120-byte common header,
// the kind's body, a 50-byte trailer and CR LF. The relay copies records through without
// reading the body; the layouts are the contract with the back office and what the record
// inspector shows.
#include <QString>

#include <span>

namespace karvent {

struct FieldSpan {
    int offset;
    int width;
};

struct SendLayout {
    const char* prefix;             // request-file name prefix, as the scan spells it
    int messageArea;                // L: 350, 370 or 2070
    int recordSize;                 // L + 2 (line end)
    bool wholeRecord;               // the message is all 352 bytes, line end included
    std::span<const FieldSpan> body;  // from 120 to L - 50
    std::span<const int> trailer;   // widths of the trailer's pieces, from L - 50 to L

    // Bytes queued per record: the whole record or its first L bytes.
    int messageLength() const { return wholeRecord ? recordSize : messageArea; }
};

// The 36 request kinds, in the order the Send folder is scanned.
std::span<const SendLayout> sendLayouts();

// The row of a prefix, exactly as spelled in the table; null when there is none.
const SendLayout* sendLayoutFor(const QString& prefix);

// Empty when header, body, trailer and line end cover the record exactly; otherwise a
// description of the first gap, overlap or wrong length.
QString checkLayout(const SendLayout& layout);

// True when the file name (a path's last part is used) starts with prefix, compared
// without case, followed directly by eight digits: YEK20240105.dat has the prefix YEK
// but not YE.
bool hasDatedPrefix(const QString& fileName, const QString& prefix);

// The request kind of a file name: the longest prefix followed directly by eight digits;
// null when none fits.
const SendLayout* sendLayoutForFileName(const QString& fileName);

}  // namespace karvent
