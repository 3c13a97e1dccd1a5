#include "outbound/send_scan.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/dir_list.h"
#include "platform/dir_watch.h"
#include "platform/durable.h"
#include "platform/exclusive_file.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

const QByteArray kOpenLine = "#==============> Send_File Open: [";
const QByteArray kCloseLine = "#==============> Send_File Close: [";
const QByteArray kMoveFailLine = "#==============> Move Fail: [";
const QByteArray kDeleteFailLine = "#==============> DeleteFile Fail: [";

// Which file a name stood for when it was queued: a file written anew under the same
// name is another request.
struct Identity {
    qint64 dev = 0, ino = 0, size = 0, mtimeNs = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& st) {
    return {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino), static_cast<qint64>(st.st_size),
            static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

SendScanner::SendScanner(RelayContext& ctx) : ctx_(ctx) {
    sliceTimer_.setSingleShot(true);
    QObject::connect(&sliceTimer_, &QTimer::timeout, [this] { runSlice(sliceBudgetMs_); });
}

QByteArray SendScanner::sendPath(const QByteArray& name) const {
    return QFile::encodeName(ctx_.paths.sendDir) + name;
}

bool SendScanner::ensureJournal() {
    if (journalReady_) return true;
    Journal& j = ctx_.journal;
    if (!j.isOpen()) return false;
    if (!j.exec("CREATE TABLE IF NOT EXISTS send_files(name TEXT PRIMARY KEY, prefix TEXT NOT NULL, "
                "dev INTEGER, ino INTEGER, size INTEGER, mtime_ns INTEGER)")) {
        return false;
    }
    pending_.clear();
    Statement q = j.prepare("SELECT name FROM send_files");
    while (q.step()) pending_.insert(q.blob(0));
    journalReady_ = true;
    return true;
}

QList<QByteArray> SendScanner::pendingFiles() {
    ensureJournal();
    QList<QByteArray> names(pending_.begin(), pending_.end());
    std::sort(names.begin(), names.end());
    return names;
}

void SendScanner::scanAll() {
    // A scan never runs inside another (a file wait elsewhere may dispatch this tick).
    if (scanning_) return;
    beginTick();
    runSlice(-1);
}

void SendScanner::startTick() {
    if (scanning_) return;  // the previous tick is still working through its files
    beginTick();
    runSlice(sliceBudgetMs_);
}

void SendScanner::stop() {
    sliceTimer_.stop();
    forgetDisposed();
    tick_.reset();
    scanning_ = false;
}

void SendScanner::beginTick() {
    scanning_ = true;
    if (ensureJournal()) {
        retryPendingDisposals();
    } else {
        ctx_.logs.WriteLog("Send scan : journal not open : " + toCp949(ctx_.journal.lastError()));
    }
    // Started with the relay's first tick; files open before that are judged by their look.
    if (!watch_.active()) watch_.start(QFile::encodeName(ctx_.paths.sendDir));
    tick_.emplace();
    tick_->listing = listDirectoryBytes(QFile::encodeName(ctx_.paths.sendDir));
    tick_->today = ctx_.clock.today();
    tick_->sentNameMax = sentNameMax();
    // A name reported once is reported again only after it has gone and come back.
    if (!reportedErrors_.isEmpty()) {
        const QSet<QByteArray> present(tick_->listing.begin(), tick_->listing.end());
        reportedErrors_.intersect(present);
    }
}

void SendScanner::runSlice(int budgetMs) {
    if (!tick_) return;
    if (inSlice_) {
        // Dispatched from a file wait inside the running slice: that slice goes on.
        sliceTimer_.start(1);
        return;
    }
    inSlice_ = true;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto kinds = SendKinds();
    bool finished = true;
    tick_->filesThisSlice = 0;
    while (tick_->kind < kinds.size()) {
        const SendKind& kind = kinds[tick_->kind];
        if (!ScanSendFiles(kind, *tick_, budgetMs < 0 ? nullptr : &elapsed, budgetMs)) {
            finished = false;
            break;
        }
        ++tick_->kind;
        tick_->names.clear();
        tick_->kindStarted = false;
    }
    inSlice_ = false;
    if (!finished && tick_) {
        // The rest after the event loop has turned: the bank's messages wait for their
        // "1111" while a slice runs, so a slice stays a few milliseconds long.
        sliceTimer_.start(0);
        return;
    }
    forgetDisposed();
    tick_.reset();
    scanning_ = false;
}

void SendScanner::ScanSendFiles(const SendKind& kind, const QList<QByteArray>& listing) {
    Tick t;
    t.listing = listing;
    t.today = ctx_.clock.today();
    ScanSendFiles(kind, t, nullptr, -1);
    forgetDisposed();
}

bool SendScanner::ScanSendFiles(const SendKind& kind, Tick& t, const QElapsedTimer* elapsed, int budgetMs) {
    if (!t.kindStarted) {
        // One buffer per kind and tick, zeroed once: a short last record keeps the tail
        // bytes of the record before it, as the back office's files have always been read.
        t.buffer = QByteArray(kind.recordSize, '\0');
        t.names = matchDated(t.listing, QByteArray(kind.prefix), t.today);
        t.next = 0;
        t.kindStarted = true;
    }
    while (t.next < t.names.size()) {
        // At least one file per slice, so a slow file still moves the tick on.
        if (elapsed && t.filesThisSlice > 0 && elapsed->elapsed() >= budgetMs) return false;
        const QByteArray name = t.names[t.next++];
        if (pending_.contains(name)) continue;  // queued already; only its move is owed
        scanFile(kind, name, t.buffer);
        ++t.filesThisSlice;
    }
    if (!ctx_.sendQueue.isEmpty()) {
        ctx_.enablePacing(kind.pacing == SendKind::Pacing::QueueNonEmptyNotConnected);
    }
    return true;
}

bool SendScanner::ReadSendRecord(const SendKind& kind, ExclusiveFile& file, QByteArray& buffer, bool* failed) {
    const qint64 n = file.read(buffer.data(), kind.recordSize);
    if (n < 0) {
        *failed = true;
        return false;
    }
    return kind.accepts(n);
}

void SendScanner::scanFile(const SendKind& kind, const QByteArray& name, QByteArray& buffer) {
    const QByteArray path = sendPath(name);
    const QByteArray shownPath = nameForLog(path);
    if (kind.disposal == SendKind::Disposal::Move) {
        // A file that could never be moved would be sent and then retried for ever: such a
        // name is not read at all.
        const qsizetype sentLength = name.size() + 1 + ctx_.clock.stamp17().size();
        const long limit = tick_ ? tick_->sentNameMax : sentNameMax();
        if (sentLength > limit) {
            if (!reportedErrors_.contains(name)) {
                reportedErrors_.insert(name);
                ctx_.logs.WriteLog("Send_File Name Too Long : [" + shownPath + "] its Sent name would be " +
                                   QByteArray::number(sentLength) + " bytes, over the limit of " +
                                   QByteArray::number(limit) + "; left in Send unread");
            }
            return;
        }
    }
    // Where no lease can be taken, the watch on Send says whether a writer still has the
    // file, and whether anyone opened or wrote it while we read it.
    const quint64 mark = watch_.mark();
    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    ExclusiveFile file = ExclusiveFile::openNative(path, ExclusiveFile::Mode::Read, &status, [&] {
        switch (watch_.verdict(name)) {
        case DirWatch::Verdict::Held:
            return ExclusiveFile::Watch::Held;
        case DirWatch::Verdict::Closed:
            return ExclusiveFile::Watch::Closed;
        case DirWatch::Verdict::Unknown:
            break;
        }
        return ExclusiveFile::Watch::Unknown;
    });
    if (file.usedFallback()) noteFallback(name, shownPath, file.fallbackWhy());
    if (!file.isOpen()) {
        // Busy: the back office is still writing it; the next tick tries again, silently.
        if (status == ExclusiveFile::Status::Error && !reportedErrors_.contains(name)) {
            reportedErrors_.insert(name);
            ctx_.logs.WriteLog("Send_File Open Fail : [" + shownPath + "] " + toCp949(file.reason()));
        }
        return;
    }
    reportedErrors_.remove(name);
    monthLog(kOpenLine + shownPath + "]");

    // Records go to the journal as they are read: a file of any size is never held whole.
    bool readFailed = false;
    bool queued = false;
    int read = 0;
    if (!ensureJournal()) {
        ctx_.logs.WriteLog("Send_File Queue Fail : [" + shownPath + "] journal not open");
    } else {
        const auto next = [&](QByteArray* message, bool* failed) {
            if (!ReadSendRecord(kind, file, buffer, &readFailed)) {
                *failed = readFailed;
                return false;
            }
            *message = buffer.left(kind.messageLength);
            ++read;
            return true;
        };
        queued = ctx_.sendQueue.appendStream(next, [&](Journal& j) {
            Identity id;
            struct stat st {};
            if (::fstat(file.fd(), &st) == 0) id = identityOf(st);
            Statement& ins = j.cached("INSERT OR REPLACE INTO send_files(name, prefix, dev, ino, size, mtime_ns) "
                                      "VALUES(?, ?, ?, ?, ?, ?)");
            // The name's own bytes: a text column holds them unchecked, and a UTF-8 name
            // is the same row an earlier version wrote.
            ins.bindText(1, name).bindText(2, QByteArray(kind.prefix));
            ins.bind(3, id.dev).bind(4, id.ino).bind(5, id.size).bind(6, id.mtimeNs);
            ins.step();
            return ins.ok();
        }, QFile::decodeName(name));
        if (queued) {
            pending_.insert(name);
        } else if (readFailed) {
            // Nothing of it is queued; the whole file is read again at the next tick.
            ctx_.logs.WriteLog("Send_File Read Fail : [" + shownPath + "] " + toCp949(file.reason()));
        } else {
            ctx_.logs.WriteLog("Send_File Queue Fail : [" + shownPath + "] " + toCp949(ctx_.journal.lastError()));
        }
    }
    if (!queued) {
        file.close();
        monthLog(kCloseLine + shownPath + "]");
        return;
    }
    if (pauseAfterRead_) pauseAfterRead_(name, file.fd());

    // The move is made while the file is still held, and only then is it asked whether
    // another process tried to open it meanwhile: such a process waits in its open until we
    // let go, and would then write into the file we took. So the file is given back instead.
    auto interrupted = [&] { return file.breakPending() || (file.usedFallback() && watch_.touchedSince(name, mark)); };
    Disposal done;
    const bool breakBefore = interrupted();
    if (!breakBefore) done = moveOut(kind, name, file.fd());
    if (breakBefore || (interrupted() && kind.disposal == SendKind::Disposal::Move)) {
        if (!done.copiedTo.isEmpty()) ::unlink(done.copiedTo.constData());
        giveBack(name, read, done.movedTo, shownPath);
        file.close();
        monthLog(kCloseLine + shownPath + "]");
        return;
    }
    finishCopy(name, done);
    applyEffect(kind);
    file.close();
    monthLog(kCloseLine + shownPath + "]");
    if (done.gone) {
        forgetPending(name);
    } else {
        logDisposalFailure(kind, name);
    }
}

void SendScanner::noteFallback(const QByteArray& name, const QByteArray& shownPath, const QString& why) {
    if (!fallbackLogged_) {
        fallbackLogged_ = true;
        ctx_.logs.WriteLog("Send scan : no lease on request files (" + toCp949(why) +
                           "): the exclusive open is not available, so a file is taken only once its writer has "
                           "closed it (watched in Send), or, if it was open before the start, once it looks "
                           "unchanged twice. Run the relay with CAP_LEASE or as the files' owner to avoid this");
    }
    if (fallbackNoticed_.size() >= 4096) fallbackNoticed_.clear();
    if (!fallbackNoticed_.contains(name)) {
        fallbackNoticed_.insert(name);
        ctx_.logs.WriteLog("Send_File No Lease : [" + shownPath + "] " + toCp949(why) +
                           "; taken once its writer has closed it");
    }
}

void SendScanner::giveBack(const QByteArray& name, int count, const QByteArray& movedTo, const QByteArray& shownPath) {
    const QByteArray path = sendPath(name);
    if (!movedTo.isEmpty() && ::renameat2(AT_FDCWD, movedTo.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) != 0) {
        // Someone made a new file under the name meanwhile: what was read stays queued and
        // taken, and the new file is read as any other.
        ctx_.logs.WriteLog("Send_File Give Back Fail : [" + shownPath + "] cannot move it back from Sent: " +
                           toCp949(QString::fromLocal8Bit(std::strerror(errno))) + "; its records stay queued");
        forgetPending(name);
        return;
    }
    const bool ok = ctx_.sendQueue.takeBack(count, [&](Journal& j) {
        Statement del = j.prepare("DELETE FROM send_files WHERE name = ?");
        del.bindText(1, name);
        del.step();
        return del.ok();
    });
    if (ok) {
        pending_.remove(name);
        ctx_.logs.WriteLog("Send_File Given Back : [" + shownPath +
                           "] another process opened it during the read; read again once it is done");
    } else {
        ctx_.logs.WriteLog("Send_File Give Back Fail : [" + shownPath + "] " + toCp949(ctx_.journal.lastError()));
    }
}

long SendScanner::sentNameMax() const {
    const long limit = ::pathconf(QFile::encodeName(ctx_.paths.sentDir).constData(), _PC_NAME_MAX);
    return limit > 0 ? limit : NAME_MAX;
}

void SendScanner::applyEffect(const SendKind& kind) {
    ConfigRecord& c = ctx_.settings.config;
    switch (kind.effect) {
    case SendKind::Effect::None:
        break;
    case SendKind::Effect::SetCheckAtStart:
        c.setCheckAtStart(true);
        ctx_.saveConfig();
        break;
    case SendKind::Effect::ClearCheckAtStart:
        c.setCheckAtStart(false);
        ctx_.saveServer();
        // Saved now as well, so a restart before the next send does not bring the flag back.
        ctx_.saveConfig();
        break;
    }
}

SendScanner::Disposal SendScanner::moveOut(const SendKind& kind, const QByteArray& name, int heldFd) {
    const QByteArray path = sendPath(name);
    Disposal d;
    if (kind.disposal == SendKind::Disposal::Delete) {
        d.gone = ::unlink(path.constData()) == 0;
        return d;
    }
    // The Sent name is the same bytes plus the moment of the move.
    const QByteArray sentDir = QFile::encodeName(ctx_.paths.sentDir);
    const QByteArray target = sentDir + name + '_' + ctx_.clock.stamp17();
    // The new name is on disk before the old one goes: a rename would let anyone's sync of
    // Send (the back office's next hand-over) leave the file in neither folder after a power
    // cut. A file system without links takes the rename.
    const bool linked = ::link(path.constData(), target.constData()) == 0;
    const bool noLinks = !linked && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK);
    QString why;
    if (linked && !SyncFolder(sentDir, &why)) {
        ctx_.syncFailures.failed(ctx_.paths.sentDir, why, "request files stay in Send until it works");
        ::unlink(target.constData());
    } else if (linked && ::unlink(path.constData()) != 0) {
        ::unlink(target.constData());
    } else if (linked || (noLinks && ::rename(path.constData(), target.constData()) == 0)) {
        if (linked) ctx_.syncFailures.succeeded(ctx_.paths.sentDir);
        d.gone = true;
        d.movedTo = target;
    } else if (errno == EXDEV) {
        // Sent is on another file system: a whole copy is put in place first; the source
        // goes only after that (see finishCopy).
        if (copyInto(path, heldFd, sentDir, target, &why)) {
            d.copiedTo = target;
        } else if (!reportedErrors_.contains(name)) {
            // Once per name: the month log's "Move Fail" already marks every try.
            reportedErrors_.insert(name);
            ctx_.logs.WriteLog("Send_File Copy Fail : [" + nameForLog(path) + "] " + toCp949(why));
        }
    }
    return d;
}

bool SendScanner::copyInto(const QByteArray& source, int heldFd, const QByteArray& sentDir, const QByteArray& target,
                           QString* why) {
    auto err = [why](const char* step) {
        *why = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    int src = heldFd;
    if (src < 0) {
        src = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (src < 0) return err("open");
    }
    struct Closer {
        int fd;
        bool own;
        ~Closer() {
            if (own && fd >= 0) ::close(fd);
        }
    } srcCloser{src, src != heldFd};

    // A temporary name of our own in Sent: never mistaken for a moved file, removed on any
    // failure, so a full file system leaves no torn copy behind.
    QByteArray tmp = sentDir + ".karvent-move-XXXXXX";
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) return err("create a temporary file in Sent");
    bool ok = true;
    char buf[65536];
    off_t at = 0;
    while (ok) {
        const ssize_t n = ::pread(src, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = err("read");
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = err("write");
                break;
            }
            done += w;
        }
        at += n;
    }
    struct stat st {};
    if (ok && ::fstat(src, &st) == 0) ::fchmod(out, st.st_mode & 07777);
    if (ok && ::fsync(out) != 0) ok = err("sync");
    if (::close(out) != 0 && ok) ok = err("close");
    if (ok && ::rename(tmp.constData(), target.constData()) != 0) ok = err("rename into place");
    if (!ok) {
        ::unlink(tmp.constData());
        return false;
    }
    // The new name itself must survive a crash before the source is removed.
    const int dirFd = ::open(sentDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool SendScanner::finishCopy(const QByteArray& name, Disposal& d) {
    if (d.copiedTo.isEmpty()) return d.gone;
    if (::unlink(sendPath(name).constData()) == 0 || errno == ENOENT) {
        d.gone = true;
    } else {
        // The source stays, so the copy must not: the next try makes a new one.
        ::unlink(d.copiedTo.constData());
    }
    d.copiedTo.clear();
    return d.gone;
}

void SendScanner::logDisposalFailure(const SendKind& kind, const QByteArray& name) {
    const QByteArray& line = kind.disposal == SendKind::Disposal::Delete ? kDeleteFailLine : kMoveFailLine;
    monthLog(line + nameForLog(sendPath(name)) + "]");
}

bool SendScanner::dispose(const SendKind& kind, const QByteArray& name) {
    Disposal d = moveOut(kind, name);
    if (finishCopy(name, d)) return true;
    logDisposalFailure(kind, name);
    return false;
}

void SendScanner::forgetPending(const QByteArray& name, bool afterSync) {
    // Forgotten once the move is on disk (forgetDisposed): before that a power cut could put
    // the file back in Send with no note, and it would be sent again.
    if (afterSync) {
        if (!forgetting_.contains(name)) forgetting_.append(name);
        return;
    }
    Statement del = ctx_.journal.prepare("DELETE FROM send_files WHERE name = ?");
    del.bindText(1, name);
    del.step();
    // If the journal refused, the next tick finds the file gone and forgets it then.
    if (del.ok()) pending_.remove(name);
}

void SendScanner::forgetDisposed() {
    if (forgetting_.isEmpty()) return;
    const QList<QByteArray> names = std::exchange(forgetting_, {});
    // Sent first: the file's new name is on disk before its old one goes.
    for (const QString& dir : {ctx_.paths.sentDir, ctx_.paths.sendDir}) {
        QString why;
        if (!SyncFolder(QFile::encodeName(dir), &why)) {
            // The notes stay; the next tick finds the files gone and tries again.
            ctx_.syncFailures.failed(dir, why, "files moved out of Send stay noted in the journal until it works");
            return;
        }
        ctx_.syncFailures.succeeded(dir);
    }
    // One commit for them all. If the journal refuses, the next tick finds the files gone
    // and forgets them then.
    const bool forgotten = ctx_.journal.transaction([&] {
        for (const QByteArray& name : names) {
            Statement& del = ctx_.journal.cached("DELETE FROM send_files WHERE name = ?");
            del.bindText(1, name);
            del.step();
            if (!del.ok()) return false;
        }
        return true;
    });
    if (forgotten) {
        for (const QByteArray& name : names) pending_.remove(name);
    }
}

void SendScanner::retryPendingDisposals() {
    struct Owed {
        QByteArray name;
        QByteArray prefix;
        Identity id;
    };
    QList<Owed> owed;
    {
        Statement q = ctx_.journal.prepare("SELECT name, prefix, dev, ino, size, mtime_ns FROM send_files ORDER BY name");
        while (q.step()) {
            owed.append({q.blob(0), q.blob(1), {q.int64(2), q.int64(3), q.int64(4), q.int64(5)}});
        }
    }
    for (const Owed& o : owed) {
        const QByteArray path = sendPath(o.name);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) {
            // Moved before a restart, or taken away by someone: nothing is owed any more.
            // Any other failure keeps the note: forgetting it could queue the file twice.
            if (errno == ENOENT) forgetPending(o.name);
            continue;
        }
        if (identityOf(st) != o.id) {
            // Written anew under the same name since it was queued: a new request file,
            // read at this tick like any other.
            ctx_.logs.WriteLog("Send_File Changed : [" + nameForLog(path) + "] read as a new file");
            forgetPending(o.name, false);
            continue;
        }
        const SendKind* kind = SendKindFor(QString::fromLatin1(o.prefix));
        static const SendKind kMoveOnly{"", 0, SendKind::Accept::Full, 0, 0, SendKind::Effect::None,
                                        SendKind::Disposal::Move, SendKind::Pacing::QueueNonEmpty};
        if (dispose(kind ? *kind : kMoveOnly, o.name)) forgetPending(o.name);
    }
}

void SendScanner::monthLog(const QByteArray& text) {
    if (!ctx_.logs.WriteMonthLog(text)) {
        ctx_.logs.WriteLog("Month Log Fail : [" + toCp949(ctx_.logs.monthLogPath()) + "] " + text);
    }
}

}  // namespace karvent
