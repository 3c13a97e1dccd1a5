#include "platform/codec.h"

#include <QStringDecoder>

#include <iconv.h>

#include <cerrno>

namespace karvent {
namespace {

// Length of the UTF-8 sequence at s that iconv refused: a whole code point when it is well
// formed (a character CP949 lacks), else only the bytes up to the first one that cannot
// belong to it, so a valid character after a stray byte is not swallowed.
size_t utf8Step(const char* s, size_t left) {
    const auto c = static_cast<unsigned char>(s[0]);
    const size_t want = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 1;
    size_t n = 1;
    while (n < want && n < left && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return n;
}

bool isAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

enum class Direction { ToCp949, FromCp949 };

// One descriptor per direction and thread, opened at first use: opening one looks up the
// conversion modules, which costs more than converting a log line.
iconv_t descriptor(Direction d) {
    struct Descriptors {
        iconv_t cd[2] = {reinterpret_cast<iconv_t>(-1), reinterpret_cast<iconv_t>(-1)};
        ~Descriptors() {
            for (iconv_t c : cd) {
                if (c != reinterpret_cast<iconv_t>(-1)) iconv_close(c);
            }
        }
    };
    thread_local Descriptors open;
    iconv_t& cd = open.cd[static_cast<int>(d)];
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        cd = d == Direction::ToCp949 ? iconv_open("CP949", "UTF-8") : iconv_open("UTF-8", "CP949");
    } else {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    return cd;
}

// Converts with the direction's iconv descriptor; an unconvertible input byte is replaced
// by `bad` and skipped, so a conversion always finishes.
QByteArray convert(Direction d, const char* in, size_t inLeft, const QByteArray& bad, size_t badInputStep) {
    iconv_t cd = descriptor(d);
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
        const int err = errno;  // append() below may allocate and change errno
        out.append(buf, static_cast<qsizetype>(dst - buf));
        if (r == static_cast<size_t>(-1)) {
            if (err == E2BIG) continue;
            // EILSEQ or EINVAL (truncated sequence): replace and skip one unit.
            out.append(bad);
            size_t step = badInputStep != 0 ? badInputStep : utf8Step(src, inLeft);
            if (step > inLeft) step = inLeft;
            src += step;
            inLeft -= step;
        }
    }
    return out;
}

}  // namespace

// ASCII is the same bytes in UTF-8 and CP949: most log text and every plain path.
QByteArray toCp949(std::string_view utf8) {
    if (isAscii(utf8.data(), utf8.size())) return QByteArray(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return convert(Direction::ToCp949, utf8.data(), utf8.size(), QByteArray("?"), 0);
}

QByteArray toCp949(const QString& text) {
    bool ascii = true;
    for (QChar c : text) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return text.toLatin1();
    const QByteArray u = text.toUtf8();
    return toCp949(std::string_view(u.constData(), static_cast<size_t>(u.size())));
}

QByteArray cp949ToUtf8(const QByteArray& cp949) {
    if (isAscii(cp949.constData(), static_cast<size_t>(cp949.size()))) return cp949;
    return convert(Direction::FromCp949, cp949.constData(), static_cast<size_t>(cp949.size()),
                   QByteArray("\xEF\xBF\xBD"), 1);
}

QString fromCp949(const QByteArray& cp949) {
    if (isAscii(cp949.constData(), static_cast<size_t>(cp949.size()))) return QString::fromLatin1(cp949);
    const QByteArray u = convert(Direction::FromCp949, cp949.constData(), static_cast<size_t>(cp949.size()),
                                 QByteArray("\xEF\xBF\xBD"), 1);
    return QString::fromUtf8(u);
}

QByteArray nameForLog(const QByteArray& native) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(native);
    if (utf8.hasError()) return native;
    return toCp949(text);
}

}  // namespace karvent
