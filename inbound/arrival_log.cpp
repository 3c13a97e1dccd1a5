/*
 * Keeps an append-only log file of checksummed records that form one chain: a Base record at
 * offset 0 with sequence 0, then records of the same generation whose sequence numbers rise by
 * one. open() reads the chain back, cuts off anything after it and starts a new chain if none is
 * usable. add() queues records, write() appends them at end_, and sync() makes them durable.
 * restart() and rewrite() replace the whole chain under a fresh generation. A copy of the bytes
 * written last is kept in memory so that scan() can read recent records without going to the file.
 * The arrival namespace packs and unpacks the record payloads as little-endian fields.
 */
#include "inbound/arrival_log.h"

#include "platform/crc32c.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

// No record of ours comes near this; a size beyond it is a torn or foreign header.
constexpr qint64 kMaxRecord = 64 << 20;
// The unit of file reads: 256 KiB. A read that needs more, for one long record, grows to that
// record's size.
constexpr qint64 kReadBlock = 256 << 10;

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Draws from the system generator until the value is not zero. A new chain differs from the one it
// replaces by this number alone.
quint64 newGeneration() {
    quint64 g = 0;
    while (g == 0) g = QRandomGenerator::system()->generate64();
    return g;
}

// The header fields as they lie on disk: size at 0, crc at 4, generation at 8, seq at 16 and type
// at 24, all little-endian. size counts the header too.
struct Header {
    quint32 size = 0;
    quint32 crc = 0;
    quint64 generation = 0;
    quint64 seq = 0;
    char type = 0;
};

// Reads without a bounds check. Callers make sure that at least kHeader bytes lie at p.
Header readHeader(const char* p) {
    Header h;
    h.size = qFromLittleEndian<quint32>(p);
    h.crc = qFromLittleEndian<quint32>(p + 4);
    h.generation = qFromLittleEndian<quint64>(p + 8);
    h.seq = qFromLittleEndian<quint64>(p + 16);
    h.type = p[24];
    return h;
}

// Reads the chain from the start of fd: each record that is whole, checks out and follows the
// one before. *end gets the offset behind the last one, *generation and *nextSeq the chain's.
bool readChainOf(int fd, const ArrivalLog::Visit& each, qint64* end, quint64* generation, quint64* nextSeq,
                 QString* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = QStringLiteral("stat: ") + errnoText();
        return false;
    }
    const qint64 size = st.st_size;
    QByteArray buf;
    qint64 bufAt = 0;  // file offset of buf[0]
    qint64 at = 0;
    quint64 gen = 0, seq = 0;
    *end = 0;
    *generation = 0;
    *nextSeq = 0;
    // Makes [from, from + n) available in buf; false at the end of the file or on an error.
    auto need = [&](qint64 from, qint64 n) {
        // A range already inside the buffer costs no read. For example, with buf holding [1000,
        // 263144), need(1200, 25) returns at once.
        if (from >= bufAt && from + n <= bufAt + buf.size()) return true;
        if (from + n > size) return false;
        // Reads a whole block, or the rest of the file if that is shorter, but never less than n.
        // A record longer than a block is therefore read in one piece.
        buf.resize(qMax(n, qMin(kReadBlock, size - from)));
        qsizetype got = 0;
        while (got < buf.size()) {
            const ssize_t r = ::pread(fd, buf.data() + got, static_cast<size_t>(buf.size() - got), from + got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += r;
        }
        buf.resize(got);
        bufAt = from;
        return got >= n;
    };
    for (;;) {
        if (!need(at, ArrivalLog::kHeader)) break;
        const Header h = readHeader(buf.constData() + (at - bufAt));
        // A size below the header or above kMaxRecord cannot be one of ours, so the chain ends
        // here rather than reading a huge or negative span.
        if (h.size < ArrivalLog::kHeader || h.size > kMaxRecord) break;
        // The first record must be the Base with seq 0, and its generation is taken as the
        // chain's. Each later record must carry that generation and the next number, so records
        // left from an older chain at a later offset never join this one.
        if (at == 0 ? (h.seq != 0 || h.type != ArrivalLog::Base) : (h.generation != gen || h.seq != seq + 1)) break;
        if (!need(at, h.size)) break;
        const char* p = buf.constData() + (at - bufAt);
        // The CRC covers everything after the crc field: generation, seq, type and payload. A size
        // field that was torn changes the span hashed, so it fails here as well.
        if (crc32c(p + 8, h.size - 8) != h.crc) break;
        gen = h.generation;
        seq = h.seq;
        ArrivalLog::Record r;
        r.type = h.type;
        r.seq = h.seq;
        r.offset = at;
        r.size = h.size;
        r.payload = QByteArray(p + ArrivalLog::kHeader, h.size - ArrivalLog::kHeader);
        // The outputs are set before the visit, so they always describe the chain up to and
        // including the record just handed out.
        at += h.size;
        *end = at;
        *generation = gen;
        *nextSeq = seq + 1;
        if (each) each(r);
    }
    // A chain that stops early is not an error. Only a failed fstat returns false, and a file with
    // no valid Base leaves *nextSeq at 0.
    return true;
}

// The folder is the path up to its last slash: "/a/b.arrivals" gives "/a", "/b" gives "/", and a
// bare "b" gives ".".
bool syncFolderOf(const QByteArray& native, QString* error) {
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray dir = slash <= 0 ? QByteArray(slash == 0 ? "/" : ".") : native.left(slash);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (error) *error = QStringLiteral("sync of the folder %1: %2").arg(QFile::decodeName(dir), errnoText());
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

ArrivalLog::~ArrivalLog() { close(); }

// "x.sqlite" gives "x.arrivals", and "x.db", which lacks the suffix, gives "x.db.arrivals".
QString ArrivalLog::pathFor(const QString& journalPath) {
    const QString suffix = QStringLiteral(".sqlite");
    const QString base = journalPath.endsWith(suffix) ? journalPath.chopped(suffix.size()) : journalPath;
    return base + QStringLiteral(".arrivals");
}

// Reads errno for its text, so it must be called right after the system call that failed, before
// anything else can change errno.
bool ArrivalLog::fail(QString* error, const QString& what) const {
    if (error) *error = QStringLiteral("%1: %2: %3").arg(path_, what, errnoText());
    return false;
}

// The record is built whole in memory and its CRC is written last, because the CRC covers the
// bytes after it. A 10-byte payload gives a record of kHeader + 10 bytes, with that total in the
// size field.
QByteArray ArrivalLog::encode(Type type, quint64 seq, const QByteArray& payload) const {
    QByteArray r(kHeader + payload.size(), Qt::Uninitialized);
    char* p = r.data();
    qToLittleEndian<quint32>(static_cast<quint32>(r.size()), p);
    qToLittleEndian<quint64>(generation_, p + 8);
    qToLittleEndian<quint64>(seq, p + 16);
    p[24] = type;
    std::memcpy(p + kHeader, payload.constData(), static_cast<size_t>(payload.size()));
    qToLittleEndian<quint32>(crc32c(p + 8, r.size() - 8), p + 4);
    return r;
}

// pwrite may write only part of the bytes, so the loop goes on from where it stopped. It retries
// on EINTR, and a write of zero bytes is reported as ENOSPC so that fail() has a reason to show.
bool ArrivalLog::writeAt(int fd, const QByteArray& bytes, qint64 at, QString* error) const {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::pwrite(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return fail(error, QStringLiteral("write"));
        }
        done += w;
    }
    return true;
}

// Any earlier file is closed first. Records already in the file are handed to each as they are
// checked, and base is written only when a new chain has to be started.
bool ArrivalLog::open(const QString& path, bool durable, const Visit& each, const QByteArray& base, QString* error) {
    close();
    path_ = path;
    native_ = QFile::encodeName(path);
    durable_ = durable;
    // O_NOFOLLOW refuses a symbolic link at the path, and the S_ISREG test below refuses devices,
    // FIFOs and folders.
    fd_ = ::open(native_.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(error, QStringLiteral("open"));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const bool r = fail(error, QStringLiteral("stat"));
        close();
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = path_ + QStringLiteral(": not a regular file");
        close();
        return false;
    }
    // One writer: a second store on the same log would overwrite this one's records.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const bool r = fail(error, QStringLiteral("lock"));
        close();
        return r;
    }
    QString why;
    // Besides filling the outputs, this visits every record of the chain that is found.
    if (!readChainOf(fd_, each, &end_, &generation_, &nextSeq_, &why)) {
        if (error) *error = path_ + QStringLiteral(": ") + why;
        close();
        return false;
    }
    if (nextSeq_ == 0) {
        // Nothing usable: a new chain.
        generation_ = newGeneration();
        const QByteArray b = encode(Base, 0, base);
        if (!writeAt(fd_, b, 0, error)) {
            close();
            return false;
        }
        end_ = b.size();
        nextSeq_ = 1;
    }
    // What follows the chain was never acknowledged; cut it off so that no later record can
    // ever be read as continuing the chain, and put the chain on disk as it is found.
    if (st.st_size != end_ && ::ftruncate(fd_, end_) != 0) {
        const bool r = fail(error, QStringLiteral("cut back"));
        close();
        return r;
    }
    if (durable_ && ::fdatasync(fd_) != 0) {
        const bool r = fail(error, QStringLiteral("sync"));
        close();
        return r;
    }
    // The log's name is on disk only once its folder is synced (it may have been made by this
    // open, or by a run killed before it synced the folder): once per start.
    if (durable_ && !syncFolderOf(native_, error)) {
        close();
        return false;
    }
    // Whatever was found or just written counts as synced. With durable_ false it is not synced,
    // but sync() never waits for it either.
    syncedSeq_ = nextSeq_ - 1;
    unsynced_ = false;
    broken_ = false;
    // The in-memory tail starts empty at the chain's end. keepTail() continues it only from this
    // offset.
    tail_.clear();
    tailFrom_ = end_;
    return true;
}

// Only the descriptor and the pending data are dropped. path_, end_ and the sequence numbers stay
// as they were until the next open().
void ArrivalLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    queued_.clear();
    tail_.clear();
    unsynced_ = false;
}

// Nothing reaches the file here. The offset returned is where the record will lie once write()
// succeeds: with end_ at 100 and 40 bytes already queued, the record goes at 140.
qint64 ArrivalLog::add(Type type, const QByteArray& payload) {
    if (queued_.isEmpty()) queuedFrom_ = nextSeq_;
    const qint64 offset = end_ + queued_.size();
    queued_ += encode(type, nextSeq_++, payload);
    return offset;
}

// Gives back the sequence numbers of the records that were queued, so the next record written
// continues the chain with no gap.
void ArrivalLog::dropQueued() {
    if (queued_.isEmpty()) return;
    nextSeq_ = queuedFrom_;
    queued_.clear();
}

bool ArrivalLog::write(QString* error) {
    if (queued_.isEmpty()) return true;
    if (fd_ < 0) {
        if (error) *error = path_ + QStringLiteral(": not open");
        dropQueued();
        return false;
    }
    if (!writeAt(fd_, queued_, end_, error)) {
        // None of it belongs to the chain: cut off what did reach the file, and give the
        // numbers out again (a cut that failed would let them be read as the chain's).
        if (::ftruncate(fd_, end_) != 0) close();
        dropQueued();
        return false;
    }
    // The tail is fed with the bytes at their file offset, before end_ moves past them.
    keepTail(end_, queued_);
    end_ += queued_.size();
    queued_.clear();
    unsynced_ = true;
    return true;
}

// Writes any queued records first, so one call both appends and syncs. Without durable_ no
// fdatasync is made, yet the bookkeeping is updated the same way.
bool ArrivalLog::sync(QString* error) {
    if (!write(error)) return false;
    if (broken_) {
        // A later sync may report success for pages the failed one lost: only a new chain
        // (restart() or rewrite()) is known to be on disk again.
        if (error) *error = path_ + QStringLiteral(": an earlier sync failed");
        return false;
    }
    // Nothing written since the last sync: there is nothing to wait for.
    if (!unsynced_) return true;
    if (durable_ && ::fdatasync(fd_) != 0) {
        broken_ = true;
        return fail(error, QStringLiteral("sync"));
    }
    unsynced_ = false;
    // Every number given out so far is now on disk: after a sync that covers seq 1 to 5, nextSeq_
    // is 6 and syncedSeq_ 5.
    syncedSeq_ = nextSeq_ - 1;
    return true;
}

// Replaces the chain with a single Base record under a new generation, in the same file, and syncs
// it before returning.
bool ArrivalLog::restart(const QByteArray& base, QString* error) {
    if (fd_ < 0) {
        if (error) *error = path_ + QStringLiteral(": not open");
        return false;
    }
    // Records still queued belong to the old chain and are dropped with it.
    queued_.clear();
    const quint64 oldGeneration = generation_;
    generation_ = newGeneration();
    const QByteArray b = encode(Base, 0, base);
    // The file is cut and the chain appended to it: on ext4 the sync of an append took half
    // the time of one over the old chain in place, and this runs at the end of every flush.
    if (::ftruncate(fd_, 0) != 0 || !writeAt(fd_, b, 0, error)) {
        // On failure the old generation is put back in memory.
        generation_ = oldGeneration;
        return fail(error, QStringLiteral("restart"));
    }
    end_ = b.size();
    tail_.clear();
    keepTail(0, b);
    nextSeq_ = 1;
    unsynced_ = true;
    // The new chain starts with only the bytes written from here on, so no earlier failed sync
    // applies to it.
    broken_ = false;  // the new chain is only what is written from now on
    return sync(error);
}

// Builds a complete new chain in a file beside the log: the Base first, then whatever fill adds
// through the Add it is given. The file replaces the log by rename, so the path shows either the
// old chain or the whole new one.
bool ArrivalLog::rewrite(const QByteArray& base, const std::function<bool(const Add&)>& fill, QString* error) {
    const QByteArray tmp = native_ + ".new";
    ::unlink(tmp.constData());  // left by a crash
    struct stat st {};
    // The new file takes the permission bits of the open log, or 0644 when no log is open.
    const mode_t mode = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? (st.st_mode & 07777) : 0644;
    const int fd = ::open(tmp.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(error, QStringLiteral("create ") + QFile::decodeName(tmp));
    ::flock(fd, LOCK_EX | LOCK_NB);
    const quint64 oldGeneration = generation_;
    generation_ = newGeneration();
    quint64 seq = 0;
    qint64 at = 0;
    QByteArray buffer;
    bool ok = true;
    // buffer always holds the bytes that end at offset at, so its start in the file is at -
    // buffer.size().
    auto flushBuffer = [&] {
        if (ok && !buffer.isEmpty()) ok = writeAt(fd, buffer, at - buffer.size(), error);
        buffer.clear();
    };
    const Add add = [&](Type type, const QByteArray& payload) {
        const qint64 offset = at;
        const QByteArray r = encode(type, seq++, payload);
        buffer += r;
        at += r.size();
        // The records are gathered into writes of about a read block each, not one write per
        // record.
        if (buffer.size() >= kReadBlock) flushBuffer();
        return offset;
    };
    add(Base, base);
    // fill runs first, so it is called even when an earlier write has failed. Writes are skipped
    // once ok is false.
    ok = fill(add) && ok;
    flushBuffer();
    if (ok && durable_ && ::fdatasync(fd) != 0) ok = fail(error, QStringLiteral("sync of the new log"));
    // rename replaces the old file as a single step. The old descriptor still refers to the old
    // file until it is closed below.
    if (ok && ::rename(tmp.constData(), native_.constData()) != 0) ok = fail(error, QStringLiteral("rename"));
    // After a failure the old file, its descriptor and every offset in memory stay as they were.
    // Only the generation needs putting back.
    if (!ok) {
        ::close(fd);
        ::unlink(tmp.constData());
        generation_ = oldGeneration;
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    broken_ = false;
    end_ = at;
    tail_.clear();
    tailFrom_ = at;
    nextSeq_ = seq;
    queued_.clear();
    unsynced_ = false;
    // seq is at least 1 here because the Base took number 0, so syncedSeq_ is never below 0.
    syncedSeq_ = seq - 1;
    // The new name is in place now; it is on disk once the folder is.
    return !durable_ || syncFolderOf(native_, error);
}

// Keeps a copy of the bytes most recently written, for readAt(). A write that does not follow on
// from the tail starts a new one, as after restart().
void ArrivalLog::keepTail(qint64 at, const QByteArray& bytes) {
    if (at != tailFrom_ + tail_.size()) {
        tail_.clear();
        tailFrom_ = at;
    }
    tail_ += bytes;
    // Once the tail passes twice kTailBytes, it is cut back to the last kTailBytes, and tailFrom_
    // moves forward by the amount cut.
    if (tail_.size() > 2 * kTailBytes) {
        // Cut now and then, not at every write: the move is paid once per kTailBytes.
        const qsizetype cut = tail_.size() - kTailBytes;
        tail_.remove(0, cut);
        tailFrom_ += cut;
    }
}

// buf's size says how much to read. The range is served from memory only when the tail holds all
// of it, otherwise from the file. A read that ends early at the end of the file counts as a
// failure.
bool ArrivalLog::readAt(qint64 at, QByteArray& buf, QString* error) const {
    if (at >= tailFrom_ && at + buf.size() <= tailFrom_ + tail_.size()) {
        std::memcpy(buf.data(), tail_.constData() + (at - tailFrom_), static_cast<size_t>(buf.size()));
        return true;
    }
    qsizetype got = 0;
    while (got < buf.size()) {
        const ssize_t r = ::pread(fd_, buf.data() + got, static_cast<size_t>(buf.size() - got), at + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail(error, QStringLiteral("read"));
        got += r;
    }
    return true;
}

// Walks the records from `from`, which must be the offset of a record, up to end_. The CRCs are
// not checked again: everything before end_ was checked by open() or written by this object. The
// scan stops early when visit returns false, and that still counts as success.
bool ArrivalLog::scan(qint64 from, const Visit& visit, QString* error) const {
    if (fd_ < 0) {
        if (error) *error = path_ + QStringLiteral(": not open");
        return false;
    }
    QByteArray buf;
    qint64 bufAt = 0;
    qint64 at = from;
    while (at < end_) {
        // A new block is read only when the next header is not wholly inside the one in hand.
        if (at < bufAt || at + kHeader > bufAt + buf.size()) {
            buf.resize(qMin(kReadBlock, end_ - at));
            bufAt = at;
            if (!readAt(at, buf, error)) return false;
        }
        const Header h = readHeader(buf.constData() + (at - bufAt));
        // A size that is too small or that runs past end_ means from was not a record boundary.
        if (h.size < kHeader || at + h.size > end_) {
            if (error) *error = QStringLiteral("%1: no record at offset %2").arg(path_).arg(at);
            return false;
        }
        if (at + h.size > bufAt + buf.size()) {
            // Longer than what is in the buffer: read it whole from its start.
            buf.resize(qMax<qint64>(h.size, qMin(kReadBlock, end_ - at)));
            bufAt = at;
            if (!readAt(at, buf, error)) return false;
        }
        Record r;
        r.type = h.type;
        r.seq = h.seq;
        r.offset = at;
        r.size = h.size;
        r.payload = QByteArray(buf.constData() + (at - bufAt) + kHeader, h.size - kHeader);
        at += h.size;
        if (!visit(r)) break;
    }
    return true;
}

// Reads the chain of a log at a path, without a lock and without changing the file. A file that
// does not exist is not an error: *missing tells the caller apart from an empty chain.
bool ArrivalLog::readChain(const QString& path, const Visit& each, QString* error, bool* missing) {
    if (missing) *missing = false;
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK stops the open from waiting on a FIFO before the regular-file check below turns
    // it away.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            if (missing) *missing = true;
            return true;
        }
        if (error) *error = QStringLiteral("%1: %2").arg(path, errnoText());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = QStringLiteral("%1: not a regular file").arg(path);
        ::close(fd);
        return false;
    }
    qint64 end = 0;
    quint64 generation = 0, nextSeq = 0;
    const bool ok = readChainOf(fd, each, &end, &generation, &nextSeq, error);
    ::close(fd);
    return ok;
}

namespace arrival {
namespace {

// Appends little-endian fields. text() is a u16 length then bytes, and blob() a u32 length then
// bytes.
struct Out {
    QByteArray b;
    void u8(quint8 v) { b.append(static_cast<char>(v)); }
    void u16(quint16 v) {
        char p[2];
        qToLittleEndian(v, p);
        b.append(p, 2);
    }
    void u32(quint32 v) {
        char p[4];
        qToLittleEndian(v, p);
        b.append(p, 4);
    }
    void i64(qint64 v) {
        char p[8];
        qToLittleEndian(v, p);
        b.append(p, 8);
    }
    void text(const QByteArray& t) {
        // Text longer than 65535 bytes is cut to 65535, so a 70000-byte text decodes as its first
        // 65535 bytes.
        u16(static_cast<quint16>(qMin<qsizetype>(t.size(), 0xFFFF)));
        b.append(t.constData(), qMin<qsizetype>(t.size(), 0xFFFF));
    }
    void blob(const QByteArray& t) {
        u32(static_cast<quint32>(t.size()));
        b.append(t);
    }
};

// Reads fields back in the order Out wrote them. Once a read runs past the end, ok stays false and
// every later read returns zero or empty, so a decoder checks ok only once, at the end.
struct In {
    const QByteArray& b;
    qsizetype at = 0;
    bool ok = true;
    bool has(qsizetype n) {
        ok = ok && n >= 0 && b.size() - at >= n;
        return ok;
    }
    quint8 u8() { return has(1) ? static_cast<quint8>(b[at++]) : 0; }
    quint16 u16() {
        if (!has(2)) return 0;
        const quint16 v = qFromLittleEndian<quint16>(b.constData() + at);
        at += 2;
        return v;
    }
    quint32 u32() {
        if (!has(4)) return 0;
        const quint32 v = qFromLittleEndian<quint32>(b.constData() + at);
        at += 4;
        return v;
    }
    qint64 i64() {
        if (!has(8)) return 0;
        const qint64 v = qFromLittleEndian<qint64>(b.constData() + at);
        at += 8;
        return v;
    }
    QByteArray bytes(qsizetype n) {
        if (!has(n)) return {};
        const QByteArray v = b.mid(at, n);
        at += n;
        return v;
    }
    QByteArray text() { return bytes(u16()); }
    QByteArray blob() { return bytes(static_cast<qsizetype>(u32())); }
};

}  // namespace

// Layout: root as text, day as text, then carried as an i64.
QByteArray encodeBase(const Base& v) {
    Out o;
    o.text(v.root);
    o.text(v.day);
    o.i64(v.carried);
    return o.b;
}

bool decodeBase(const QByteArray& p, Base* v) {
    In in{p};
    v->root = in.text();
    v->day = in.text();
    v->carried = in.i64();
    return in.ok;
}

// The fixed part is 34 bytes (i64, u16, u32, i64, i64, u32), so the reserve covers the whole
// record without growing.
QByteArray encodeEntry(const Entry& v) {
    Out o;
    o.b.reserve(v.message.size() + v.list.size() + 40);
    o.i64(v.id);
    o.text(v.list);
    o.u32(v.path);
    o.i64(v.offset);
    o.i64(v.fromRow);
    o.blob(v.message);
    return o.b;
}

bool decodeEntry(const QByteArray& p, Entry* v) {
    In in{p};
    v->id = in.i64();
    v->list = in.text();
    v->path = in.u32();
    v->offset = in.i64();
    v->fromRow = in.i64();
    v->message = in.blob();
    return in.ok;
}

// Reads just the first two fields of an entry, without copying its message.
bool decodeEntryHead(const QByteArray& p, qint64* id, QByteArray* list) {
    In in{p};
    *id = in.i64();
    *list = in.text();
    return in.ok;
}

QByteArray encodeCount(const QByteArray& day, qint64 n) {
    Out o;
    o.text(day);
    o.i64(n);
    return o.b;
}

bool decodeCount(const QByteArray& p, QByteArray* day, qint64* n) {
    In in{p};
    *day = in.text();
    *n = in.i64();
    return in.ok;
}

QByteArray encodePathName(quint32 number, const QByteArray& path) {
    Out o;
    o.u32(number);
    o.text(path);
    return o.b;
}

bool decodePathName(const QByteArray& p, quint32* number, QByteArray* path) {
    In in{p};
    *number = in.u32();
    *path = in.text();
    return in.ok;
}

// Layout: path as text, a u32 count, then 16 bytes (id and offset) for each place.
QByteArray encodeIntents(const QByteArray& path, const QList<Place>& places) {
    Out o;
    o.text(path);
    o.u32(static_cast<quint32>(places.size()));
    for (const Place& pl : places) {
        o.i64(pl.id);
        o.i64(pl.offset);
    }
    return o.b;
}

bool decodeIntents(const QByteArray& p, QByteArray* path, QList<Place>* places) {
    In in{p};
    *path = in.text();
    const quint32 n = in.u32();
    // The count is checked against the bytes that are left before anything is reserved, so a
    // damaged count cannot ask for a huge allocation.
    if (!in.has(static_cast<qsizetype>(n) * 16)) return false;
    // Decoded places are added after any already in the list, which is not cleared.
    places->reserve(places->size() + n);
    for (quint32 k = 0; k < n; ++k) {
        Place pl;
        pl.id = in.i64();
        pl.offset = in.i64();
        places->append(pl);
    }
    return in.ok;
}

QByteArray encodeIds(const QList<qint64>& ids) {
    Out o;
    o.u32(static_cast<quint32>(ids.size()));
    for (qint64 id : ids) o.i64(id);
    return o.b;
}

// Like decodeIntents, ids are appended to the list as given, and the count is checked against 8
// bytes per id first.
bool decodeIds(const QByteArray& p, QList<qint64>* ids) {
    In in{p};
    const quint32 n = in.u32();
    if (!in.has(static_cast<qsizetype>(n) * 8)) return false;
    for (quint32 k = 0; k < n; ++k) ids->append(in.i64());
    return in.ok;
}

}  // namespace arrival

}  // namespace karvent
