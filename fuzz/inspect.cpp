// The inspector's record reader over any file.
//
// Input: the file name, a line feed, then the file's bytes. The name picks how the bytes
// are read (a request file by its layout, a receive or response file, an unknown file by its
// first header), as it does for `karvent inspect`.
// Checks: the description, its text and its JSON come out without a crash; whole records
// and their offsets add up to the file's size; each record's header fields, one after
// another, show its first 120 bytes; every shown text gives back the exact bytes it shows
// (nothing lost or merged on the way to the terminal).
#include "check.h"
#include "platform/codec.h"
#include "settings/settings_files.h"
#include "tools/lib/inspect.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <memory>

using namespace karvent;

namespace {

struct Tables {
    BankTable banks;
    ErrorCodeTable codes;
};

const Tables& tables() {
    static const std::unique_ptr<Tables> t = [] {
        auto t = std::make_unique<Tables>();
        writeCounted(&t->banks.bytes[0], 2, "04");
        writeCounted(&t->banks.bytes[3], 20, toCp949("국민은행"));
        writeCounted(&t->codes.bytes[0], 2, "00");
        writeCounted(&t->codes.bytes[3], 4, "0000");
        writeCounted(&t->codes.bytes[8], 32, toCp949("정상처리"));
        return t;
    }();
    return *t;
}

// The bytes a shown text stands for: the inverse of visibleTextOf.
bool unescape(const QString& shown, QByteArray* bytes) {
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown[i];
        if (c != u'\\') {
            *bytes += c.unicode() < 0x80 ? QByteArray(1, static_cast<char>(c.unicode())) : toCp949(QString(c));
            continue;
        }
        if (++i >= shown.size()) return false;
        switch (shown[i].unicode()) {
        case u'\\': *bytes += '\\'; break;
        case u'r': *bytes += '\r'; break;
        case u'n': *bytes += '\n'; break;
        case u't': *bytes += '\t'; break;
        case u'x': {
            bool ok = false;
            const int v = shown.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok || i + 2 >= shown.size()) return false;
            *bytes += static_cast<char>(v);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype eol = input.indexOf('\n');
    const QByteArray name = eol < 0 ? QByteArray() : input.left(eol);
    const QByteArray bytes = eol < 0 ? input : input.mid(eol + 1);

    const QJsonObject file = describeFileBytes(QFile::decodeName(name), bytes, tables().banks, tables().codes);
    renderFileText(file);
    QJsonDocument(file).toJson();

    if (file.contains(QStringLiteral("recordSize"))) {
        const int recordSize = file[QStringLiteral("recordSize")].toInt();
        FUZZ_CHECK(recordSize > 0);
        FUZZ_CHECK(file[QStringLiteral("wholeRecords")].toInteger() == bytes.size() / recordSize);
        const QJsonArray records = file[QStringLiteral("records")].toArray();
        FUZZ_CHECK(records.size() == (bytes.size() + recordSize - 1) / recordSize);
        qint64 total = 0;
        for (const QJsonValue& r : records) {
            const qint64 at = r[QStringLiteral("offset")].toInteger();
            FUZZ_CHECK(at == total);
            total += r[QStringLiteral("length")].toInt();
            // The header's fields, shown one after another, are the record's first bytes.
            QByteArray header;
            for (const QJsonValue& p : r[QStringLiteral("header")].toArray()) {
                FUZZ_CHECK(p[QStringLiteral("offset")].toInt() == header.size());
                FUZZ_CHECK(unescape(p[QStringLiteral("value")].toString(), &header));
            }
            FUZZ_CHECK(header == bytes.mid(at, qMin<qint64>(120, r[QStringLiteral("length")].toInt())));
        }
        FUZZ_CHECK(total == bytes.size());
    }

    QByteArray back;
    FUZZ_CHECK(unescape(visibleTextOf(bytes), &back));
    FUZZ_CHECK(back == bytes);
    return 0;
}
