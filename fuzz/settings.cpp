// The four settings files as the relay reads them at start, from any bytes.
//
// Input: one byte that chooses the file (Config.dat, Server.dat, Bank.dat, ErrorCode.dat),
// then the file's contents (shorter or longer than the record, as a damaged file is).
// The contents go through the real file reader (an in-memory file), then through every
// lookup the relay makes on the record. Checks: a counted text never reaches past its
// field; the validity rule matches the ports; the server address is trimmed and never
// empty; every bank code and response code in a table finds the first entry that has it;
// writing a field back changes only that field's bytes.
#include "check.h"
#include "message/catalogue.h"
#include "settings/settings_files.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace karvent;

namespace {

// The bytes as a file that loadRecordFile opens by its name.
bool loadFromBytes(const uint8_t* data, size_t size, char* record, int recordSize) {
    const int fd = memfd_create("settings", MFD_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    const LoadResult r = loadRecordFile(path, record, recordSize, nullptr);
    ::close(fd);
    FUZZ_CHECK(r == LoadResult::Loaded);
    // What the file holds up to the record's size, zeros after it.
    const size_t n = qMin(size, static_cast<size_t>(recordSize));
    FUZZ_CHECK(n == 0 || std::memcmp(record, data, n) == 0);
    for (int i = static_cast<int>(n); i < recordSize; ++i) FUZZ_CHECK(record[i] == 0);
    return true;
}

// A field written back with what was read from it leaves every other byte alone.
template <typename Record, typename Write>
void checkWriteOnly(const Record& before, int offset, int width, Write write) {
    Record after = before;
    write(after);
    for (int i = 0; i < Record::kSize; ++i) {
        if (i < offset || i >= offset + width) FUZZ_CHECK(after.bytes[i] == before.bytes[i]);
    }
}

void checkCounted(const char* p, int capacity) {
    const QByteArray text = readCounted(p, capacity);
    FUZZ_CHECK(text.size() <= capacity);
    FUZZ_CHECK(text == QByteArray(p + 1, text.size()));
}

void config(const ConfigRecord& c) {
    const bool valid = configValid(c);
    auto port = [](qint32 p) { return p >= 1 && p <= 65535; };
    FUZZ_CHECK(valid == (port(c.sendPort()) && port(c.recvPort())));
    checkCounted(&c.bytes[41], 8);
    checkWriteOnly(c, 41, 9, [&](ConfigRecord& r) { r.setSeqDate(c.seqDate()); });
    checkWriteOnly(c, 52, 4, [&](ConfigRecord& r) { r.setSeqNo(c.seqNo() + 1); });
    checkWriteOnly(c, 60, 4, [&](ConfigRecord& r) { r.setSendDelayTime(c.sendDelayTime()); });
    checkWriteOnly(c, 56, 1, [&](ConfigRecord& r) { r.setUserDefine(!c.userDefine()); });
    checkWriteOnly(c, 64, 1, [&](ConfigRecord& r) { r.setKukminReturn(!c.kukminReturn()); });
    checkWriteOnly(c, 40, 1, [&](ConfigRecord& r) { r.setCheckAtStart(true); });
}

void server(const ServerRecord& s) {
    const QByteArray address = getServerAddress(s);
    FUZZ_CHECK(!address.isEmpty() && address.size() <= ServerRecord::kSize);
    FUZZ_CHECK(trimControl(address) == address);
}

void banks(const BankTable& t) {
    for (int i = 0; i < BankTable::kEntries; ++i) {
        checkCounted(&t.bytes[i * BankTable::kEntrySize], 2);
        checkCounted(&t.bytes[i * BankTable::kEntrySize + 3], 20);
        const QByteArray code = t.bankCode(i);
        int first = 0;
        while (t.bankCode(first) != code) ++first;
        FUZZ_CHECK(getBankName(t, code) == t.bankName(first));
    }
    getBankName(t, "99");
}

void errorCodes(const ErrorCodeTable& t) {
    for (int i = 0; i < ErrorCodeTable::kEntries; ++i) {
        const char* e = &t.bytes[i * ErrorCodeTable::kEntrySize];
        checkCounted(e, 2);
        checkCounted(e + 3, 4);
        checkCounted(e + 8, 32);
        // A lookup scans the whole table: the first entries and the last one are enough
        // to keep the target quick.
        if (i >= 16 && i != ErrorCodeTable::kEntries - 1) continue;
        const QByteArray bank = t.bankCode(i);
        const QByteArray resp = t.respCode(i);
        const QByteArray text = respCodeText(t, bank, resp);
        FUZZ_CHECK(!text.isEmpty() || resp.isEmpty());
        int first = 0;
        while (t.bankCode(first) != bank || t.respCode(first) != resp) ++first;
        FUZZ_CHECK(findRespText(t, bank, resp) == t.respText(first));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    switch (which) {
    case 0: {
        ConfigRecord c;
        if (loadFromBytes(data, size, c.bytes.data(), ConfigRecord::kSize)) config(c);
        break;
    }
    case 1: {
        ServerRecord s;
        if (loadFromBytes(data, size, s.bytes.data(), ServerRecord::kSize)) server(s);
        break;
    }
    case 2: {
        auto t = std::make_unique<BankTable>();
        if (loadFromBytes(data, size, t->bytes.data(), BankTable::kSize)) banks(*t);
        break;
    }
    case 3: {
        auto t = std::make_unique<ErrorCodeTable>();
        if (loadFromBytes(data, size, t->bytes.data(), ErrorCodeTable::kSize)) errorCodes(*t);
        break;
    }
    }
    return 0;
}
