#include "platform/codec.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace karvent {
namespace {

// Converts with one iconv descriptor; an unconvertible input byte is replaced by `bad`
// and skipped, so a conversion always finishes.
QByteArray convert(const char* to, const char* from, const char* in, size_t inLeft,
                   const QByteArray& bad, size_t badInputStep) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return QByteArray(in, static_cast<qsizetype>(inLeft));
    }
    QByteArray out;
    out.reserve(static_cast<qsizetype>(inLeft * 2 + 8));
    char buf[4096];
    char* src = const_cast<char*>(in);
    while (inLeft > 0) {
        char* dst = buf;
        size_t outLeft = sizeof buf;
        size_t r = iconv(cd, &src, &inLeft, &dst, &outLeft);
        out.append(buf, static_cast<qsizetype>(dst - buf));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (truncated sequence): replace and skip one unit.
            out.append(bad);
            size_t step = badInputStep;
            if (errno == EILSEQ && badInputStep == 0) {
                // UTF-8 input: skip the whole code point.
                unsigned char c = static_cast<unsigned char>(*src);
                step = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            }
            if (step == 0) step = 1;
            if (step > inLeft) step = inLeft;
            src += step;
            inLeft -= step;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

QByteArray toCp949(std::string_view utf8) {
    return convert("CP949", "UTF-8", utf8.data(), utf8.size(), QByteArray("?"), 0);
}

QByteArray toCp949(const QString& text) {
    const QByteArray u = text.toUtf8();
    return toCp949(std::string_view(u.constData(), static_cast<size_t>(u.size())));
}

QString fromCp949(const QByteArray& cp949) {
    const QByteArray u = convert("UTF-8", "CP949", cp949.constData(),
                                 static_cast<size_t>(cp949.size()), QByteArray("\xEF\xBF\xBD"), 1);
    return QString::fromUtf8(u);
}

}  // namespace karvent
