#include "outbound/pickup.h"

#include "core/context.h"
#include "platform/exclusive_file.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace karvent {
namespace {

// File systems whose other clients' writes raise no inotify event here.
bool isNetworkFileSystem(long type) {
    switch (static_cast<unsigned long>(type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x00C36400UL:  // Ceph
    case 0x65735546UL:  // FUSE (sshfs and the like)
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
    case 0x73757245UL:  // Coda
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
        return true;
    default:
        return false;
    }
}

// Reads the file's records, from where it stands, into the queue: one read of the record
// size each, accepted under the kind's rule; the note is committed with them. taken: the
// bytes the accepted records took up (added to what was taken before); records: how many.
struct RecordReader {
    const SendKind& kind;
    ExclusiveFile& file;
    QByteArray& buffer;
    TakenBytes taken;
    int records = 0;
    bool failed = false;  // a read failed (not the same as the end of the file)

    bool append(SendQueue& queue, const std::function<bool(Journal&)>& note, const QString& source) {
        const auto next = [&](QByteArray* message, bool* broke) {
            const qint64 n = file.read(buffer.data(), kind.recordSize);
            if (n < 0) failed = true;
            if (n < 0 || !kind.accepts(n)) {
                *broke = failed;
                return false;
            }
            *message = buffer.left(kind.messageLength);
            taken.add(buffer.constData(), n);
            ++records;
            return true;
        };
        return queue.appendStream(next, note, source);
    }
};

// A file that did not open: busy or gone meanwhile (tried again later, silently), or an
// error to report.
PickUp::Result notOpened(PickUp::Result& r, ExclusiveFile::Status status, const ExclusiveFile& file) {
    if (status == ExclusiveFile::Status::Error) {
        r.verdict = PickUp::Verdict::Failed;
        r.failure = PickUp::Failure::Open;
    }
    r.reason = file.reason();
    return r;
}

}  // namespace

PickUp::PickUp(RelayContext& ctx, SentMove& sent) : ctx_(ctx), sent_(sent) {
    sent_.setWatch(&watch_);
    dueTimer_.setSingleShot(true);
    dueTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&dueTimer_, &QTimer::timeout, [this] { onDue(); });
}

PickUp::~PickUp() {
    sent_.setWatch(nullptr);
}

bool PickUp::watch() {
    if (watch_.active()) return true;
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();  // may be the notifier whose signal runs now
    }
    const QByteArray dir = QFile::encodeName(ctx_.paths.sendDir);
    if (!watch_.start(dir)) return false;
    struct statfs fs {};
    watchVouches_ = ::statfs(dir.constData(), &fs) != 0 || !isNetworkFileSystem(fs.f_type);
    overflowsSeen_ = watch_.overflows();
    notifier_ = std::make_unique<QSocketNotifier>(watch_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onWatchEvents(); });
    return true;
}

void PickUp::stop() {
    dueTimer_.stop();
    due_.clear();
    if (notifier_) notifier_->setEnabled(false);
}

void PickUp::onWatchEvents() {
    const QList<QByteArray> finished = watch_.takeFinished();
    if (!watch_.active()) {
        dropLostWatch();
        return;
    }
    if (watch_.overflows() != overflowsSeen_) {
        overflowsSeen_ = watch_.overflows();
        if (onLost_) onLost_();
    }
    const qint64 now = DirWatch::nowMs();
    for (const QByteArray& name : finished) {
        const DirWatch::Seen s = watch_.seen(name);
        later(name, std::max(now, s.lastChangeMs + settleMs_));
    }
}

void PickUp::later(const QByteArray& name, qint64 dueMs) {
    const auto it = due_.find(name);
    if (it != due_.end() && *it <= dueMs) return;
    due_.insert(name, dueMs);
    if (!dueTimer_.isActive() || dueMs < nextDueMs_) {
        nextDueMs_ = dueMs;
        dueTimer_.start(static_cast<int>(std::max<qint64>(0, dueMs - DirWatch::nowMs())));
    }
}

void PickUp::onDue() {
    // Every name due by now goes in one batch (a storm of finished files is one scan).
    const qint64 now = DirWatch::nowMs();
    QList<QByteArray> ready;
    nextDueMs_ = std::numeric_limits<qint64>::max();
    for (auto it = due_.begin(); it != due_.end();) {
        if (it.value() <= now) {
            ready.append(it.key());
            it = due_.erase(it);
        } else {
            nextDueMs_ = std::min(nextDueMs_, it.value());
            ++it;
        }
    }
    if (!due_.isEmpty()) dueTimer_.start(static_cast<int>(std::max<qint64>(0, nextDueMs_ - now)));
    if (ready.isEmpty() || !onReady_) return;
    std::sort(ready.begin(), ready.end());
    onReady_(ready);
}

PickUp::Look PickUp::lookOf(const struct stat& st) {
    return Look{static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino), static_cast<qint64>(st.st_size),
                static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                static_cast<qint64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool PickUp::judge(const QByteArray& name, const struct stat& st, QString* why) {
    watch_.drain();
    const qint64 now = DirWatch::nowMs();
    const DirWatch::Seen seen = watch_.seen(name);
    if (seen.held) {
        *why = QStringLiteral("another process has it open, or wrote to it and has not closed it");
        return false;  // its close brings it back
    }
    const bool empty = st.st_size == 0;
    // The watch vouches for a file it saw made here, with no other name to write it through.
    if (seen.vouched && watchVouches_ && st.st_nlink == 1) {
        if (empty && now - seen.lastChangeMs < emptyQuietMs_) {
            later(name, seen.lastChangeMs + emptyQuietMs_);
            *why = QStringLiteral("empty, and not yet quiet for a minute");
            return false;
        }
        return true;  // quiet for the settle time: asked before the open
    }
    // Otherwise only two looks a settle time apart that find the same file unchanged.
    const int quiet = empty ? emptyQuietMs_ : settleMs_;
    const Look look = lookOf(st);
    const auto it = looks_.constFind(name);
    if (it != looks_.constEnd() && it->look == look) {
        if (now - it->atMs >= quiet) {
            looks_.remove(name);
            return true;
        }
        later(name, it->atMs + quiet);
        *why = QStringLiteral("unchanged, but not yet for the settle time");
        return false;
    }
    *why = it == looks_.constEnd() ? QStringLiteral("first look") : QStringLiteral("changed since the last look");
    // Only a hint: forgetting the looks costs a second look.
    if (looks_.size() >= 8192) looks_.clear();
    looks_.insert(name, {look, now});
    later(name, now + quiet);
    return false;
}

void PickUp::closeOwn(const QByteArray& name, ExclusiveFile& file) {
    if (!file.isOpen()) return;
    watch_.beginOwn(name);
    file.close();
    watch_.endOwn();
}

void PickUp::dropLostWatch() {
    // The folder went away (seen by any read of the events): its descriptor is closed, so the
    // notifier must not look at it any more. The next sweep watches what stands there then.
    if (!watch_.active() && notifier_) notifier_->setEnabled(false);
}

PickUp::Result PickUp::pickUp(const SendKind& kind, const QByteArray& name, QByteArray& buffer, long sentNameMax) {
    struct Lost {
        PickUp* self;
        ~Lost() { self->dropLostWatch(); }
    } lost{this};
    Result r;
    if (kind.disposal == SendKind::Disposal::Move) {
        // A file that could never be moved would be sent and then retried for ever: such a
        // name is not read at all. The Sent name adds "_" and 17 digits.
        const qsizetype sentLength = name.size() + 18;
        if (sentLength > sentNameMax) {
            r.verdict = Verdict::Failed;
            r.failure = Failure::NameTooLong;
            r.reason = QStringLiteral("its Sent name would be %1 bytes, over the limit of %2; left in Send unread")
                           .arg(sentLength)
                           .arg(sentNameMax);
            return r;
        }
    }
    // Quiet for the settle time, as far as the watch has seen it change.
    watch_.drain();
    const DirWatch::Seen seen = watch_.seen(name);
    if (seen.lastChangeMs >= 0 && DirWatch::nowMs() - seen.lastChangeMs < settleMs_) {
        later(name, seen.lastChangeMs + settleMs_);
        r.reason = QStringLiteral("changed less than the settle time ago");
        return r;
    }

    const QByteArray path = QFile::encodeName(ctx_.paths.sendDir) + name;
    const quint64 mark = watch_.mark();
    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    watch_.beginOwn(name);
    ExclusiveFile file = ExclusiveFile::openNative(path, ExclusiveFile::Mode::Read, &status,
                                                   [&](int, const struct stat& st, QString* why) {
                                                       return judge(name, st, why);
                                                   });
    watch_.endOwn();
    struct Closer {
        PickUp* self;
        const QByteArray& name;
        ExclusiveFile& file;
        ~Closer() { self->closeOwn(name, file); }
    } closer{this, name, file};
    if (file.usedFallback()) r.noLease = file.fallbackWhy();
    if (!file.isOpen()) return notOpened(r, status, file);
    struct stat atOpen {};
    ::fstat(file.fd(), &atOpen);
    r.opened = true;

    // Records go to the journal as they are read: a file of any size is never held whole.
    if (!sent_.ready()) {
        r.verdict = Verdict::Failed;
        r.failure = Failure::Journal;
        r.reason = QStringLiteral("journal not open");
        return r;
    }
    RecordReader reader{kind, file, buffer, {}};
    const bool queued = reader.append(
        ctx_.sendQueue,
        [&](Journal& j) {
            FileIdentity id;
            struct stat st {};
            if (::fstat(file.fd(), &st) == 0) id = FileIdentity::of(st);
            return sent_.note(j, name, QByteArray(kind.prefix), id, reader.taken);
        },
        QFile::decodeName(name));
    if (!queued) {
        // Nothing of it is queued; the whole file is read again later.
        r.verdict = Verdict::Failed;
        r.failure = reader.failed ? Failure::Read : Failure::Queue;
        r.reason = reader.failed ? file.reason() : ctx_.journal.lastError();
        return r;
    }
    r.records = reader.records;
    sent_.noted(name);
    if (pauseAfterRead_) pauseAfterRead_(name, file.fd());

    // Asked after the read and again after the disposal, while the file is still held: a
    // process that opened it meanwhile (under a lease it waits in its open until we let go)
    // would write into the file taken, so it is given back instead.
    const auto interrupted = [&](QString* why) {
        if (file.breakPending()) {
            *why = QStringLiteral("another process opened it during the read");
            return true;
        }
        if (watch_.touchedSince(name, mark)) {
            *why = QStringLiteral("another process opened or wrote it during the read");
            return true;
        }
        // Size and modification time: our own move changes the change time.
        struct stat now {};
        if (::fstat(file.fd(), &now) == 0 &&
            (now.st_size != atOpen.st_size || now.st_mtim.tv_sec != atOpen.st_mtim.tv_sec ||
             now.st_mtim.tv_nsec != atOpen.st_mtim.tv_nsec)) {
            *why = QStringLiteral("it changed during the read");
            return true;
        }
        return false;
    };
    QString why;
    SentMove::Disposal d;
    if (interrupted(&why)) {
        takeBack(name, reader.records, r, why, d);
        return r;
    }
    d = sent_.dispose(kind, name, file.fd(), FileIdentity::of(atOpen));
    if (pauseAfterMove_ && d.how == SentMove::Disposal::How::Moved) pauseAfterMove_(name, file.fd());
    // A moved or copied file can still go back; what was deleted or archived cannot.
    if ((d.how == SentMove::Disposal::How::Moved || d.how == SentMove::Disposal::How::Copied) && interrupted(&why)) {
        takeBack(name, reader.records, r, why, d);
        return r;
    }
    sent_.finish(name, d);
    closeOwn(name, file);
    r.verdict = Verdict::Taken;
    r.disposal = d;
    if (d.done()) {
        sent_.disposed(name, d);
        watch_.forget(name);  // a new file under this name starts afresh
        looks_.remove(name);
    }
    return r;
}

PickUp::Result PickUp::pickUpLate(const SendKind& kind, const QByteArray& sentName, const TakenBytes& taken,
                                  QByteArray& buffer) {
    Result r;
    const QByteArray path = QFile::encodeName(ctx_.paths.sentDir) + sentName;
    // Quiet since the sweep before (the sweep looks); with a lease, nobody has it open either.
    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    ExclusiveFile file = ExclusiveFile::openNative(path, ExclusiveFile::Mode::Read, &status,
                                                   [](int, const struct stat&, QString*) { return true; });
    if (!file.isOpen()) return notOpened(r, status, file);
    r.opened = true;
    // What was taken must still be its beginning; a file rewritten since is read whole.
    TakenBytes before;
    for (qint64 left = taken.bytes; left > 0;) {
        const qint64 n = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        if (n <= 0) break;
        before.add(buffer.constData(), n);
        left -= n;
    }
    const bool appended = before.bytes == taken.bytes && before.hash == taken.hash;
    if (!appended) r.reason = QStringLiteral("rewritten");
    if (::lseek(file.fd(), appended ? taken.bytes : 0, SEEK_SET) < 0) {
        r.verdict = Verdict::Failed;
        r.failure = Failure::Read;
        r.reason = QStringLiteral("seek: ") + QString::fromLocal8Bit(std::strerror(errno));
        return r;
    }
    RecordReader reader{kind, file, buffer, appended ? taken : TakenBytes{}};
    const bool queued = reader.append(
        ctx_.sendQueue, [&](Journal& j) { return sent_.noteTaken(j, sentName, reader.taken); },
        QFile::decodeName(sentName));
    if (!queued) {
        r.verdict = Verdict::Failed;
        r.failure = reader.failed ? Failure::Read : Failure::Queue;
        r.reason = reader.failed ? file.reason() : ctx_.journal.lastError();
        return r;
    }
    r.verdict = Verdict::Taken;
    r.records = reader.records;
    return r;
}

void PickUp::takeBack(const QByteArray& name, int count, Result& r, const QString& why, SentMove::Disposal& d) {
    QString fail;
    if (!sent_.giveBack(name, d, &fail)) {
        // Back in Send or not, it is not known to be durably there: what was read stays
        // queued and taken, and a new file under the name is read as any other.
        r.verdict = Verdict::Taken;
        r.failure = Failure::GiveBack;
        r.reason = fail + QStringLiteral("; its records stay queued");
        r.disposal = d;
        if (d.done()) {
            sent_.disposed(name, d);
            watch_.forget(name);
        }
        return;
    }
    const bool ok = ctx_.sendQueue.takeBack(count, [&](Journal& j) { return sent_.unnote(j, name); });
    if (!ok) {
        r.verdict = Verdict::Taken;
        r.failure = Failure::GiveBack;
        r.reason = ctx_.journal.lastError() + QStringLiteral("; its records stay queued");
        return;
    }
    sent_.forgotten(name);
    r.verdict = Verdict::GivenBack;
    r.reason = why + QStringLiteral("; read again once it is done");
}

}  // namespace karvent
