#pragma once
// CRC-32C (Castagnoli), as the arrival log checks its records with: the processor's crc32
// instruction where it has one, a table otherwise. Both give the same value, so a log
// written on one machine reads on any other.
#include <QtGlobal>

namespace karvent {

quint32 crc32c(const char* p, qsizetype n, quint32 crc = 0);
// The table alone (what crc32c falls back to).
quint32 crc32cPortable(const char* p, qsizetype n, quint32 crc = 0);

}  // namespace karvent
