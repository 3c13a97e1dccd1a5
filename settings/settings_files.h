#pragma once
// The four settings files, byte for byte: Config.dat (72), Server.dat (16), Bank.dat
// (50 x 24) and ErrorCode.dat (256 x 41). Integers are 32-bit little-endian; flags one byte;
// a counted text of capacity N is a length byte and N bytes. Every record keeps the raw
// bytes it was read from, so reserved bytes go back to disk exactly as they came.
#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace karvent {

class Clock;
class Logs;

// Counted text of capacity `capacity` at p (length byte first). A length byte above the
// capacity is clamped to it.
QByteArray readCounted(const char* p, int capacity);
// The same text without a copy, for comparisons.
QByteArrayView countedView(const char* p, int capacity);
// Writes text (cut to capacity) with its length byte; the bytes after the text are kept.
void writeCounted(char* p, int capacity, const QByteArray& text);
qint32 readLe32(const char* p);
void writeLe32(char* p, qint32 v);

struct ConfigRecord {
    static constexpr int kSize = 72;
    std::array<char, kSize> bytes{};

    qint32 sendPort() const { return readLe32(&bytes[0]); }
    void setSendPort(qint32 v) { writeLe32(&bytes[0], v); }
    qint32 recvPort() const { return readLe32(&bytes[4]); }
    void setRecvPort(qint32 v) { writeLe32(&bytes[4], v); }
    bool startAtStart() const { return bytes[8] != 0; }
    void setStartAtStart(bool on) { bytes[8] = on ? 1 : 0; }
    bool useStartTime() const { return bytes[9] != 0; }
    void setUseStartTime(bool on) { bytes[9] = on ? 1 : 0; }
    bool useCloseTime() const { return bytes[24] != 0; }
    void setUseCloseTime(bool on) { bytes[24] = on ? 1 : 0; }
    bool checkAtStart() const { return bytes[40] != 0; }
    void setCheckAtStart(bool on) { bytes[40] = on ? 1 : 0; }
    QByteArray seqDate() const { return readCounted(&bytes[41], 8); }
    void setSeqDate(const QByteArray& d) { writeCounted(&bytes[41], 8, d); }
    qint32 seqNo() const { return readLe32(&bytes[52]); }
    void setSeqNo(qint32 v) { writeLe32(&bytes[52], v); }
    bool userDefine() const { return bytes[56] != 0; }
    void setUserDefine(bool on) { bytes[56] = on ? 1 : 0; }
    bool saveSilgleTran() const { return bytes[57] != 0; }
    void setSaveSilgleTran(bool on) { bytes[57] = on ? 1 : 0; }
    qint32 sendDelayTime() const { return readLe32(&bytes[60]); }
    void setSendDelayTime(qint32 v) { writeLe32(&bytes[60], v); }
    bool kukminReturn() const { return bytes[64] != 0; }
    void setKukminReturn(bool on) { bytes[64] = on ? 1 : 0; }
};

struct ServerRecord {
    static constexpr int kSize = 16;
    std::array<char, kSize> bytes{};
};

struct BankTable {
    static constexpr int kEntries = 50;
    static constexpr int kEntrySize = 24;
    static constexpr int kSize = kEntries * kEntrySize;
    std::array<char, kSize> bytes{};

    QByteArray bankCode(int i) const { return readCounted(&bytes[i * kEntrySize], 2); }
    QByteArray bankName(int i) const { return readCounted(&bytes[i * kEntrySize + 3], 20); }
};

struct ErrorCodeTable {
    static constexpr int kEntries = 256;
    static constexpr int kEntrySize = 41;
    static constexpr int kSize = kEntries * kEntrySize;
    std::array<char, kSize> bytes{};

    QByteArray bankCode(int i) const { return readCounted(&bytes[i * kEntrySize], 2); }
    QByteArray respCode(int i) const { return readCounted(&bytes[i * kEntrySize + 3], 4); }
    QByteArray respText(int i) const { return readCounted(&bytes[i * kEntrySize + 8], 32); }
};

enum class LoadResult {
    Loaded,   // read (a shorter file fills only the first bytes)
    Missing,  // no such file: "파일없음 : " + path logged, record zero
    Busy,     // held by another process: read as empty, nothing logged
    Failed,   // exists but cannot be read (a folder, no permission, I/O error)
};

// Reads up to `size` bytes of the file into record, zero-filling the rest first.
LoadResult loadRecordFile(const QString& path, char* record, int size, Logs* logs,
                          QString* error = nullptr);

// The five records the relay holds for the whole run.
struct Settings {
    ConfigRecord config;
    ServerRecord server;
    ErrorCodeTable errorCodes;
    BankTable banks;
};

// The built-in CMS server address: loopback, so nothing goes to an address nobody set.
inline constexpr const char* kDefaultServerAddress = "127.0.0.1";

// Both ports are 1 to 65535.
bool configValid(const ConfigRecord& c);
QByteArray getServerAddress(const ServerRecord& s);
QByteArray getBankName(const BankTable& t, const QByteArray& code);

// Atomic replace: a temporary file beside the file (a link's final target: links stay),
// with the file's mode and owner, synced, renamed over it, then the folder synced. Where no
// file can be made beside it, the file is rewritten in place instead. False (with the step
// and the reason) when any of it fails, a failed sync of the folder included: the new file
// is then in place but may not survive a power cut.
bool saveConfigFile(const QString& path, const ConfigRecord& c, QString* error = nullptr);
bool saveServerFile(const QString& path, const ServerRecord& s, QString* error = nullptr);
// Synced: as above. Snapshot: replaced atomically but neither the file nor its folder is
// synced, for files rewritten every few seconds from what the relay holds (its state, its
// metrics), which a power cut may take back to an older copy and the next start rewrites.
enum class Durability { Synced, Snapshot };
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr,
                         Durability durability = Durability::Synced);

enum class DatedMode { Dat = 1, Bak = 2, Pattern = 3 };
// base + today (YYYYMMDD) + ".dat" / ".bak" / "*.dat"
QString makeDatedName(const QString& base, DatedMode mode, const Clock& clock);
// The text without leading and trailing bytes <= 32; when nothing is left, the 17-digit
// moment "YYYYMMDDHHMMSSZZZ".
QByteArray userFileStamp(const QByteArray& text, const Clock& clock);
// Without leading and trailing bytes of code 0..32.
QByteArray trimControl(const QByteArray& text);

}  // namespace karvent
