#pragma once
// The arrival log: the file beside the journal (karvent-journal.arrivals) that holds the
// bank's messages from their "1111" until they are in their receive files. It is a chain of
// records, each length-prefixed and checksummed, carrying its chain's generation and a
// sequence number one above the record before it. A chain starts with a base record at the
// start of the file; reading follows the chain as long as each record is whole, checks out
// and follows the one before, so a torn tail (never acknowledged: its sync did not return)
// ends it, and so do the bytes of older chains behind a newer one. A new chain is started in
// place (its base written over the start, synced) once everything the old one holds is filed
// and synced; a chain that keeps something is replaced by a new file holding only that.
//
// This unit knows the file format only; what the records mean is RecvStore's.
//
// Failures: every call returns false with the reason in *error; nothing is logged here. A
// write that fails is cut back off the file, so the chain stays as it was.
#include <QByteArray>
#include <QString>

#include <functional>

namespace karvent {

class ArrivalLog {
public:
    enum Type : char {
        Base = 'B',      // the start of a chain: its root, the day's count it carries
        Arrival = 'A',   // one message
        Count = 'C',     // messages received on a day
        PathName = 'P',  // a path the chain's arrivals and intents name by number
        Intents = 'I',   // where records go or went
        Done = 'D',      // entries whose records are on disk (or that were rejected)
        Void = 'V',      // the places arrivals were given before this record no longer hold
        Root = 'R',      // the working root the log belongs to now
    };
    struct Record {
        char type = 0;
        quint64 seq = 0;
        qint64 offset = 0;  // where it starts in the file
        qint64 size = 0;    // header included
        QByteArray payload;
    };
    // Gets each record in chain order; false stops the reading.
    using Visit = std::function<bool(const Record&)>;

    // Bytes of a record's header: size, checksum, generation, sequence number, type.
    static constexpr int kHeader = 25;
    static constexpr qsizetype kTailBytes = 256 << 10;

    ArrivalLog() = default;
    ~ArrivalLog();
    ArrivalLog(const ArrivalLog&) = delete;
    ArrivalLog& operator=(const ArrivalLog&) = delete;

    // Opens the file (made when missing, never through a symbolic link) and reads its chain,
    // giving each record to `each`. What lies behind the chain is cut off and the file synced,
    // so the chain found is the one on disk. A file without a chain gets a new one made of
    // the record `base`, synced. durable: sync() syncs (else it only writes).
    bool open(const QString& path, bool durable, const Visit& each, const QByteArray& base, QString* error);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    bool durable() const { return durable_; }
    const QString& path() const { return path_; }

    // Puts a record behind the chain's last one; it reaches the file with the next write().
    // Returns the offset it will have (its sequence number is nextSeq() before the call).
    qint64 add(Type type, const QByteArray& payload);
    bool hasQueued() const { return !queued_.isEmpty(); }
    void dropQueued();
    // Writes what add() queued in one write. On failure none of it is part of the chain.
    bool write(QString* error);
    // Writes what is queued and, when durable, syncs the file: everything in the chain is on
    // disk once this returns true.
    bool sync(QString* error);
    // Whether the chain holds records written since the last sync.
    bool unsynced() const { return unsynced_ || hasQueued(); }
    quint64 lastSyncedSeq() const { return syncedSeq_; }

    // Starts a new chain in the same file: cut to nothing, then the record `base`, synced.
    bool restart(const QByteArray& base, QString* error);
    // Replaces the file by a new chain: `base`, then what fill adds (through its argument,
    // which returns the record's offset in the new file), written beside it, synced, renamed
    // over the log and the folder synced. On failure the log stays as it was.
    using Add = std::function<qint64(Type, const QByteArray&)>;
    bool rewrite(const QByteArray& base, const std::function<bool(const Add&)>& fill, QString* error);

    // Reads the chain's records from `from` (a record's offset) on, until visit returns false.
    bool scan(qint64 from, const Visit& visit, QString* error) const;
    // The offset behind the chain's last written record.
    qint64 end() const { return end_; }
    quint64 generation() const { return generation_; }
    quint64 nextSeq() const { return nextSeq_; }

    // Reads the chain of a log another process writes (for `karvent status`): regular files
    // only, read-only, no lock. A missing file is an empty chain (*missing set).
    static bool readChain(const QString& path, const Visit& each, QString* error, bool* missing = nullptr);

    // The arrival log that goes with a journal file.
    static QString pathFor(const QString& journalPath);

private:
    QByteArray encode(Type type, quint64 seq, const QByteArray& payload) const;
    bool writeAt(int fd, const QByteArray& bytes, qint64 at, QString* error) const;
    bool fail(QString* error, const QString& what) const;
    // Fills `buf` (its size set) with the log's bytes at `at`: from the tail when they are all
    // in it, else from the file.
    bool readAt(qint64 at, QByteArray& buf, QString* error) const;
    // The bytes just written at `at` become the tail's end.
    void keepTail(qint64 at, const QByteArray& bytes);

    int fd_ = -1;
    QString path_;
    QByteArray native_;
    bool durable_ = true;
    quint64 generation_ = 0;
    quint64 nextSeq_ = 0;    // of the next record added
    qint64 end_ = 0;         // behind the last record written
    QByteArray queued_;      // encoded records not yet written
    // The last bytes written (at most twice kTailBytes, cut to kTailBytes), so that the flush
    // reads the entries of the last connections without reading the file back.
    QByteArray tail_;
    qint64 tailFrom_ = 0;    // offset of tail_'s first byte
    quint64 queuedFrom_ = 0; // sequence number of the first queued record
    bool unsynced_ = false;  // written since the last sync
    bool broken_ = false;    // a sync failed: what was written since the one before may be lost
    quint64 syncedSeq_ = 0;
};

// The payload formats, little-endian: counts and offsets 64-bit, texts with a 16-bit length
// (a message with a 32-bit one).
namespace arrival {

struct Base {
    QByteArray root;
    QByteArray day;      // YYYYMMDD of the count carried
    qint64 carried = 0;  // messages received that day and not yet counted in the journal
};
struct Entry {
    qint64 id = 0;
    QByteArray list;
    QByteArray message;
    quint32 path = 0;    // the place the record is planned for: a PathName number, 0 none
    qint64 offset = -1;
    qint64 fromRow = 0;  // the journal row it was moved from (an older version's), 0 none
};
struct Place {
    qint64 id = 0;
    qint64 offset = 0;
};

QByteArray encodeBase(const Base& b);
bool decodeBase(const QByteArray& p, Base* b);
QByteArray encodeEntry(const Entry& e);
bool decodeEntry(const QByteArray& p, Entry* e);
// Only the id and the list (what the status counts need).
bool decodeEntryHead(const QByteArray& p, qint64* id, QByteArray* list);
QByteArray encodeCount(const QByteArray& day, qint64 n);
bool decodeCount(const QByteArray& p, QByteArray* day, qint64* n);
QByteArray encodePathName(quint32 number, const QByteArray& path);
bool decodePathName(const QByteArray& p, quint32* number, QByteArray* path);
QByteArray encodeIntents(const QByteArray& path, const QList<Place>& places);
bool decodeIntents(const QByteArray& p, QByteArray* path, QList<Place>* places);
QByteArray encodeIds(const QList<qint64>& ids);
bool decodeIds(const QByteArray& p, QList<qint64>* ids);

}  // namespace arrival

}  // namespace karvent
