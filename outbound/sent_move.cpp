#include "outbound/sent_move.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/dir_list.h"
#include "platform/dir_watch.h"
#include "platform/durable.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

QString errnoText(const char* step, int err) {
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(err)));
}

// A rename that never replaces a file already under the new name. Where the file system does
// not know the flag (FUSE, some network file systems), a link and an unlink do the same; where
// a link cannot be made either, a look and a plain rename.
int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
    struct stat st {};
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    return {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino), static_cast<qint64>(st.st_size),
            static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

SentMove::SentMove(RelayContext& ctx)
    : ctx_(ctx), sendDir_(QFile::encodeName(ctx.paths.sendDir)), sentDir_(QFile::encodeName(ctx.paths.sentDir)) {}

QByteArray SentMove::sendPath(const QByteArray& name) const {
    return sendDir_ + name;
}

namespace {

// How long a file moved into Sent is followed after its last change.
constexpr qint64 kFollowMs = 60000;
// A file on its way out of Send, already under its name in Sent too.
const QByteArray kAsidePrefix = ".karvent-leaving-";

}  // namespace

bool SentMove::ready() {
    if (loaded_) return true;
    Journal& j = ctx_.journal;
    if (!j.isOpen()) return false;
    // following: 0 while the disposal is owed (name: the name in Send), 1 once the file is
    // in Sent and followed there (name: its name in Sent); taken and taken_hash: its bytes
    // queued so far and their hash; written: 1 when it changed since it was last read;
    // until_ms: when the following ends unless it changes again. size and mtime_ns are the
    // look of the file when queued, then of the last sweep.
    if (!j.exec("CREATE TABLE IF NOT EXISTS send_files(name TEXT PRIMARY KEY, prefix TEXT NOT NULL, "
                "dev INTEGER, ino INTEGER, size INTEGER, mtime_ns INTEGER, following INTEGER NOT NULL DEFAULT 0, "
                "taken INTEGER, taken_hash INTEGER, written INTEGER, until_ms INTEGER)")) {
        return false;
    }
    // The notes of an earlier version lack the columns of the following.
    QSet<QByteArray> columns;
    {
        Statement info = j.prepare("PRAGMA table_info(send_files)");
        while (info.step()) columns.insert(info.blob(1));
    }
    if (!columns.contains("following") &&
        !j.exec("ALTER TABLE send_files ADD COLUMN following INTEGER NOT NULL DEFAULT 0")) {
        return false;
    }
    for (const char* column : {"taken", "taken_hash", "written", "until_ms"}) {
        if (!columns.contains(column) &&
            !j.exec(QByteArray("ALTER TABLE send_files ADD COLUMN ") + column + " INTEGER")) {
            return false;
        }
    }
    owed_.clear();
    Statement q = j.prepare("SELECT name FROM send_files WHERE following = 0");
    while (q.step()) owed_.insert(q.blob(0));
    loaded_ = true;
    // A move cut short between setting a file aside and dropping that name leaves the file
    // under two names in Sent: the spare one goes.
    for (const QByteArray& entry : listDirectoryBytes(sentDir_)) {
        struct stat st {};
        const QByteArray path = sentDir_ + entry;
        if (entry.startsWith(kAsidePrefix) && ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_nlink > 1) {
            ::unlink(path.constData());
        }
    }
    return true;
}

qint64 SentMove::nowMs() const {
    return ctx_.clock.now().toMSecsSinceEpoch();
}

const SendKind& SentMove::kindOf(const QByteArray& prefix) {
    static const SendKind kMoveOnly{"", 352, SendKind::Accept::Full, 352, 352, SendKind::Effect::None,
                                    SendKind::Disposal::Move, SendKind::Pacing::QueueNonEmpty};
    const SendKind* kind = sendKindFor(QString::fromLatin1(prefix));
    return kind ? *kind : kMoveOnly;
}

void SentMove::disposed(const QByteArray& name, const Disposal& d) {
    const QByteArray sentName = d.how == Disposal::How::Moved ? d.sentPath.mid(sentDir_.size()) : QByteArray();
    batch_.append({name, sentName});
}

QList<QByteArray> SentMove::owedFiles() {
    ready();
    QList<QByteArray> names(owed_.begin(), owed_.end());
    std::sort(names.begin(), names.end());
    return names;
}

bool SentMove::note(Journal& j, const QByteArray& name, const QByteArray& prefix, const FileIdentity& id,
                    const TakenBytes& taken) {
    Statement& ins = j.cached("INSERT OR REPLACE INTO send_files(name, prefix, dev, ino, size, mtime_ns, following, "
                              "taken, taken_hash) VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?)");
    // The name's own bytes: a text column holds them unchecked, and a UTF-8 name is the same
    // row an earlier version wrote.
    ins.bindText(1, name).bindText(2, prefix);
    ins.bind(3, id.dev).bind(4, id.ino).bind(5, id.size).bind(6, id.mtimeNs);
    ins.bind(7, taken.bytes).bind(8, static_cast<qint64>(taken.hash));
    ins.step();
    return ins.ok();
}

bool SentMove::noteTaken(Journal& j, const QByteArray& sentName, const TakenBytes& taken) {
    Statement& upd = j.cached("UPDATE send_files SET taken = ?, taken_hash = ?, written = 0 WHERE name = ? AND "
                              "following = 1");
    upd.bind(1, taken.bytes).bind(2, static_cast<qint64>(taken.hash)).bindText(3, sentName);
    upd.step();
    return upd.ok();
}

bool SentMove::unnote(Journal& j, const QByteArray& name) {
    Statement& del = j.cached("DELETE FROM send_files WHERE name = ? AND following = 0");
    del.bindText(1, name);
    del.step();
    return del.ok();
}

int SentMove::ownCall(const QByteArray& name, const std::function<int()>& call) {
    if (watch_) watch_->beginOwn(name);
    const int rc = call();
    const int err = errno;
    if (watch_) watch_->endOwn();
    errno = err;
    return rc;
}

SentMove::Disposal SentMove::dispose(const SendKind& kind, const QByteArray& name, int heldFd,
                                     const FileIdentity& expected) {
    if (kind.disposal == SendKind::Disposal::Move) return moveToSent(name, heldFd, expected);
    Disposal d;
    d.original = expected;
    struct stat st {};
    if (heldFd >= 0 && ::fstat(heldFd, &st) == 0) d.original = FileIdentity::of(st);
    if (removeInSend(name, d.original, &d.why)) d.how = Disposal::How::Deleted;
    return d;
}

SentMove::Disposal SentMove::moveToSent(const QByteArray& name, int heldFd, const FileIdentity& expected) {
    Disposal d;
    const QByteArray path = sendPath(name);
    struct stat st {};
    d.original = expected;
    if (heldFd >= 0 && ::fstat(heldFd, &st) == 0) d.original = FileIdentity::of(st);
    const FileIdentity held = d.original;
    // The Sent name is the same bytes plus the moment of the move.
    const QByteArray target = sentDir_ + name + '_' + ctx_.clock.stamp17();
    auto archive = [&] { archiveHeld(heldFd, target, d); };
    if (::lstat(path.constData(), &st) != 0) {
        if (errno == ENOENT) {
            archive();  // taken away while it was read
        } else {
            d.why = errnoText("look", errno);
        }
        return d;
    }
    if (!held.sameFile(FileIdentity::of(st))) {
        archive();  // another file was put under the name while this one was read
        return d;
    }
    // The new name is durable before the old one goes: a rename would let anyone's sync of Send
    // (the back office's next hand-over) leave the file in neither folder after a power cut.
    if (ownCall(name, [&] { return ::link(path.constData(), target.constData()); }) == 0) {
        if (::lstat(target.constData(), &st) != 0 || !held.sameFile(FileIdentity::of(st))) {
            // Another file took the name between the look and the link: it stays in Send to be
            // read in its turn, and the file read is archived.
            ::unlink(target.constData());
            archive();
            return d;
        }
        if (!syncFolder(sentDir_, &d.why)) {
            ::unlink(target.constData());
            return d;  // stays in Send until Sent can be synced
        }
        if (!leaveSend(name, held, &d.why)) {
            ::unlink(target.constData());
            return d;
        }
        d.how = Disposal::How::Moved;
        d.sentPath = target;
        return d;
    }
    const int linkErr = errno;
    if (linkErr == EXDEV) {
        // Sent is on another file system: a whole copy is put in place first; the original
        // goes only after that (finish).
        if (copyToSent(path, heldFd, target, &d.why)) {
            d.how = Disposal::How::Copied;
            d.sentPath = target;
        } else {
            d.copyFailed = true;
        }
    } else if (linkErr == EPERM || linkErr == EOPNOTSUPP || linkErr == EMLINK) {
        // No second name for this file (a file system without links, or another user's file
        // under protected hard links): it is renamed, and the tick's syncs make that durable.
        renameToSent(name, held, target, heldFd, d);
    } else {
        d.why = errnoText("link into Sent", linkErr);
    }
    return d;
}

bool SentMove::leaveSend(const QByteArray& name, const FileIdentity& held, QString* why) {
    const QByteArray path = sendPath(name);
    // Set aside under a name of ours in Sent rather than unlinked by name: a file the back office
    // renamed over the name meanwhile is then seen, and put back instead of removed.
    static quint64 serial = 0;
    const QByteArray aside = sentDir_ + kAsidePrefix + QByteArray::number(::getpid()) + '-' +
                             QByteArray::number(++serial);
    if (ownCall(name, [&] {
            return ::rename(path.constData(), aside.constData());
        }) != 0) {
        if (errno == ENOENT) return true;  // taken away meanwhile; the file read is in Sent
        *why = errnoText("remove from Send", errno);
        return false;
    }
    struct stat st {};
    if (::lstat(aside.constData(), &st) == 0 && held.sameFile(FileIdentity::of(st))) {
        ::unlink(aside.constData());  // the file read keeps its name in Sent
        return true;
    }
    // Another file: back under its name, to be read in its turn.
    if (ownCall(name, [&] {
            return renameNoReplace(aside.constData(), path.constData());
        }) != 0) {
        *why = QStringLiteral("another file took the name during the move and stays in Sent as ") +
               QFile::decodeName(aside) + QStringLiteral(" (") + errnoText("move back", errno) + QStringLiteral(")");
    }
    return true;
}

void SentMove::renameToSent(const QByteArray& name, const FileIdentity& held, const QByteArray& target, int heldFd,
                            Disposal& d) {
    const QByteArray path = sendPath(name);
    struct stat st {};
    if (ownCall(name, [&] { return ::rename(path.constData(), target.constData()); }) != 0) {
        d.why = errnoText("rename", errno);
        return;
    }
    d.how = Disposal::How::Moved;
    d.sentPath = target;
    // Between the look and the rename another file may have taken the name: then that one went
    // to Sent unread. It goes back, and the file read is archived instead.
    if (::lstat(target.constData(), &st) == 0 && !held.sameFile(FileIdentity::of(st))) {
        QString back;
        if (ownCall(name, [&] {
                return renameNoReplace(target.constData(), path.constData());
            }) != 0) {
            back = QStringLiteral("another file took the name during the move and stays in Sent as ") +
                   QFile::decodeName(target) + QStringLiteral(" (") + errnoText("move back", errno) +
                   QStringLiteral(")");
        }
        d = Disposal{};
        d.original = held;
        archiveHeld(heldFd, target, d);
        if (!back.isEmpty()) d.why = back;
    }
}

void SentMove::archiveHeld(int heldFd, const QByteArray& target, Disposal& d) {
    // What was read is kept from the descriptor that read it; the name is left alone.
    if (heldFd < 0) {
        d.why = QStringLiteral("the file under this name is not the one queued");
    } else if (copyToSent(QByteArray(), heldFd, target, &d.why)) {
        d.how = Disposal::How::Archived;
        d.sentPath = target;
    } else {
        d.copyFailed = true;
    }
}

bool SentMove::copyToSent(const QByteArray& source, int heldFd, const QByteArray& target, QString* why) {
    auto err = [why](const char* step) {
        *why = errnoText(step, errno);
        return false;
    };
    int src = heldFd;
    const QByteArray name = source.mid(sendDir_.size());
    if (src < 0) {
        src = ownCall(name, [&] { return ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
        if (src < 0) return err("open");
    }
    struct Closer {
        SentMove* self;
        QByteArray name;
        int fd;
        bool own;
        ~Closer() {
            if (own && fd >= 0) self->ownCall(name, [this] { return ::close(fd); });
        }
    } srcCloser{this, name, src, src != heldFd};

    // A temporary name of our own in Sent: never mistaken for a moved file, removed on any
    // failure, so a full file system leaves no torn copy behind.
    QByteArray tmp = sentDir_ + ".karvent-move-XXXXXX";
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
    // The copy's name must survive a power cut before the original may go.
    return syncFolder(sentDir_, why);
}

bool SentMove::removeInSend(const QByteArray& name, const FileIdentity& expected, QString* why) {
    const QByteArray path = sendPath(name);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (errno == ENOENT) return true;  // gone already
        *why = errnoText("look", errno);
        return false;
    }
    // Another file under the name now is another request, left to be read.
    if (!expected.sameFile(FileIdentity::of(st))) return true;
    if (ownCall(name, [&] { return ::unlink(path.constData()); }) == 0 || errno == ENOENT) return true;
    *why = errnoText("delete", errno);
    return false;
}

bool SentMove::finish(const QByteArray& name, Disposal& d) {
    if (d.how != Disposal::How::Copied) return d.done();
    QString why;
    if (removeInSend(name, d.original, &why)) {
        d.how = Disposal::How::Archived;
        return true;
    }
    // The original stays, so the copy must not: the next try makes a new one.
    ::unlink(d.sentPath.constData());
    d.how = Disposal::How::Failed;
    d.sentPath.clear();
    d.why = why;
    return false;
}

bool SentMove::giveBack(const QByteArray& name, Disposal& d, QString* why) {
    switch (d.how) {
    case Disposal::How::Failed:
        return true;  // never left Send
    case Disposal::How::Copied:
        // The original never left Send; the copy is simply dropped.
        ::unlink(d.sentPath.constData());
        d = Disposal{};
        return true;
    case Disposal::How::Archived:
    case Disposal::How::Deleted:
        *why = QStringLiteral("it is no longer in Send");
        return false;
    case Disposal::How::Moved:
        break;
    }
    const QByteArray path = sendPath(name);
    if (ownCall(name, [&] {
            return renameNoReplace(d.sentPath.constData(), path.constData());
        }) != 0) {
        *why = QStringLiteral("cannot move it back from Sent: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    d = Disposal{};
    // Durable before the queue forgets its records: a power cut must not leave the file in
    // Sent with nothing of it queued.
    if (!syncFolder(sendDir_, why) || !syncFolder(sentDir_, why)) {
        *why = QStringLiteral("moved back into Send, but ") + *why;
        return false;
    }
    return true;
}

bool SentMove::syncFolder(const QByteArray& dir, QString* why) {
    QString failure;
    bool ok = true;
    if (sync_) {
        ok = sync_(dir, &failure);
    } else if (!syncDirectory(dir, &failure)) {
        // A folder that is not there holds nothing that could be lost.
        ok = errno == ENOENT;
    }
    // Shown by status and logged once while it fails; what waits for it stays noted.
    const QString folder = QFile::decodeName(dir.endsWith('/') ? dir.chopped(1) : dir);
    if (ok) {
        ctx_.syncFailures.succeeded(folder);
    } else {
        ctx_.syncFailures.failed(folder, failure,
                                 "request files stay in Send, or noted in the journal, until it works");
        if (why) *why = failure;
    }
    return ok;
}

SentMove::Confirmed SentMove::confirm() {
    Confirmed c;
    if (batch_.isEmpty()) return c;
    QList<Done> batch;
    batch.swap(batch_);
    // Sent first: a name that is durable in neither folder would be lost with the note.
    if (!syncFolder(sentDir_, &c.syncFail) || !syncFolder(sendDir_, &c.syncFail)) {
        batch_ = batch + batch_;  // the notes stay, and the next tick tries again
        return c;
    }
    Journal& j = ctx_.journal;
    const qint64 until = nowMs() + kFollowMs;
    const bool ok = j.transaction([&] {
        Statement& follow = j.cached("UPDATE send_files SET name = ?, following = 1, until_ms = ? WHERE name = ? "
                                     "AND following = 0");
        for (const Done& d : batch) {
            if (d.sentName.isEmpty()) {
                if (!unnote(j, d.name)) return false;
                continue;
            }
            follow.reset();
            follow.bindText(1, d.sentName).bind(2, until).bindText(3, d.name);
            follow.step();
            if (!follow.ok()) return false;
        }
        return true;
    });
    // If the journal refused, the next sweep finds the files gone and forgets them then.
    if (!ok) return c;
    for (const Done& d : batch) owed_.remove(d.name);
    c.notes = static_cast<int>(batch.size());
    return c;
}

QList<SentMove::Owed> SentMove::retryOwedMoves() {
    QList<Owed> out;
    if (!ready() || owed_.isEmpty()) return out;
    struct Row {
        QByteArray name, prefix;
        FileIdentity id;
    };
    QList<Row> rows;
    {
        Statement q = ctx_.journal.prepare(
            "SELECT name, prefix, dev, ino, size, mtime_ns FROM send_files WHERE following = 0 ORDER BY name");
        while (q.step()) rows.append({q.blob(0), q.blob(1), {q.int64(2), q.int64(3), q.int64(4), q.int64(5)}});
    }
    QSet<QByteArray> confirming;  // disposed of already, waiting for a folder sync
    for (const Done& d : batch_) confirming.insert(d.name);
    for (const Row& r : rows) {
        if (confirming.contains(r.name)) continue;
        Owed o;
        o.name = r.name;
        o.kind = &kindOf(r.prefix);
        struct stat st {};
        if (::lstat(sendPath(r.name).constData(), &st) != 0) {
            // Moved before a restart, or taken away by someone: only its durability is owed.
            // Any other failure keeps the note: forgetting it could queue the file twice.
            if (errno == ENOENT) {
                o.state = Owed::State::Gone;
                disposed(r.name);
            } else {
                o.disposal.why = errnoText("look", errno);
            }
        } else if (FileIdentity::of(st) != r.id) {
            // Written anew under the same name since it was queued: a new request file, read
            // once this note has gone.
            o.state = Owed::State::Changed;
            disposed(r.name);
        } else {
            o.disposal = dispose(*o.kind, r.name, -1, r.id);
            if (finish(r.name, o.disposal)) {
                o.state = Owed::State::Done;
                disposed(r.name, o.disposal);
            }
        }
        out.append(o);
    }
    return out;
}

QList<SentMove::Late> SentMove::followMovedFiles() {
    QList<Late> late;
    if (!ready()) return late;
    struct Row {
        QByteArray name, prefix;
        FileIdentity look;
        TakenBytes taken;
        bool written = false;
        qint64 untilMs = 0;
    };
    QList<Row> rows;
    {
        Statement q = ctx_.journal.prepare("SELECT name, prefix, dev, ino, size, mtime_ns, taken, taken_hash, written, "
                                           "until_ms FROM send_files WHERE following = 1");
        while (q.step()) {
            rows.append({q.blob(0), q.blob(1), {q.int64(2), q.int64(3), q.int64(4), q.int64(5)},
                         {q.int64(6), static_cast<quint64>(q.int64(7))}, q.int64(8) != 0, q.int64(9)});
        }
    }
    if (rows.isEmpty()) return late;
    const qint64 now = nowMs();
    Journal& j = ctx_.journal;
    j.transaction([&] {
        Statement& look = j.cached("UPDATE send_files SET size = ?, mtime_ns = ?, written = 1, until_ms = ? WHERE "
                                   "name = ? AND following = 1");
        Statement& end = j.cached("DELETE FROM send_files WHERE name = ? AND following = 1");
        for (const Row& r : rows) {
            struct stat st {};
            const bool there = ::lstat((sentDir_ + r.name).constData(), &st) == 0;
            const FileIdentity now_ = there ? FileIdentity::of(st) : FileIdentity{};
            if (!there || !now_.sameFile(r.look) || (now_ == r.look && now >= r.untilMs)) {
                // Taken away from Sent, or left alone long enough (a last record never
                // finished stays unsent, as at the end of any request file).
                end.reset();
                end.bindText(1, r.name);
                end.step();
            } else if (!(now_ == r.look)) {
                // Written into since the last look: followed for a while longer, read once quiet.
                look.reset();
                look.bind(1, now_.size).bind(2, now_.mtimeNs).bind(3, now + kFollowMs).bindText(4, r.name);
                look.step();
            } else if (r.written) {
                late.append({r.name, &kindOf(r.prefix), r.taken});
            }
        }
        return true;
    });
    return late;
}

}  // namespace karvent
