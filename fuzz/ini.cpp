// karvent.ini from any bytes, in either encoding.
//
// Input: the file's bytes.
// Checks: the settings read from it ([Config] DataPath, [Inbound]) come out without a crash;
// an allow list, written out normalised, reads back as the same list;
// written back unedited the file is the same bytes; an edit of one [Inbound] key, written
// and read again, gives that key its new value and leaves every other value as it was.
#include "check.h"
#include "settings/inbound_settings.h"
#include "settings/ini.h"

#include <cstdint>

using namespace karvent;

namespace {

struct Values {
    QString dataPath, allow, listen, maxConnections;
    bool operator==(const Values&) const = default;
};

Values read(const IniFile& ini) {
    return {ini.value(u"Config", u"DataPath"), ini.value(u"Inbound", u"Allow"),
            ini.value(u"Inbound", u"ListenAddress"), ini.value(u"Inbound", u"MaxConnections")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    IniFile ini;
    ini.parse(bytes);
    const Values before = read(ini);
    InboundSettings inbound;
    QString error;
    readInboundSettings(ini, &inbound, &error);
    // The allow list as `karvent status` shows it reads back as the same list.
    AllowList allow;
    if (allow.parse(before.allow)) {
        AllowList shown;
        FUZZ_CHECK(shown.parse(allow.entries().join(QStringLiteral(", "))));
        FUZZ_CHECK(shown.entries() == allow.entries());
    }

    FUZZ_CHECK(ini.toBytes() == bytes);

    ini.setValue(QStringLiteral("Inbound"), QStringLiteral("MaxConnections"), QStringLiteral("7"));
    IniFile again;
    again.parse(ini.toBytes());
    // The encoding is told by the bytes alone: when the replaced line held the only bytes
    // that were not UTF-8, the rest now reads as UTF-8, and the other values may differ.
    if (again.isUtf8() != ini.isUtf8()) return 0;
    Values expected = before;
    expected.maxConnections = QStringLiteral("7");
    FUZZ_CHECK(read(again) == expected);
    return 0;
}
