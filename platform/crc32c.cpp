/*
 * Computes CRC-32C over a byte range, continuing from an earlier value: each path inverts crc on
 * entry and its result on exit, so passing one call's result as the next call's crc continues over
 * the next chunk. crc32c takes the SSE 4.2 instruction path on x86-64 when the processor reports
 * it, and the table otherwise.
 */
#include "platform/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace karvent {
namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) quint32 crc32cInstruction(const char* p, qsizetype n, quint32 crc) {
    quint64 c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        quint64 v;
        std::memcpy(&v, p, sizeof v);
        c = _mm_crc32_u64(c, v);
    }
    quint32 c32 = static_cast<quint32>(c);
    for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, static_cast<quint8>(*p));
    return ~c32;
}
#endif

}  // namespace

quint32 crc32cPortable(const char* p, qsizetype n, quint32 crc) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (qsizetype i = 0; i < n; ++i) crc = table[(crc ^ static_cast<quint8>(p[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

quint32 crc32c(const char* p, qsizetype n, quint32 crc) {
#if defined(__x86_64__)
    // Asked of the processor once, on the first call, then kept.
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    if (instruction) return crc32cInstruction(p, n, crc);
#endif
    return crc32cPortable(p, n, crc);
}

}  // namespace karvent
