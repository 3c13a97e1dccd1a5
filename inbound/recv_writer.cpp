#include "inbound/recv_writer.h"

#include "core/context.h"
#include "message/header.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/durable.h"
#include "platform/file_wait.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

// Rejected messages are deleted with the next commit; a long run of them commits on its own
// so the collected ids stay few.
constexpr int kMaxCollectedDone = 256;

QByteArray errnoText() { return QByteArray(std::strerror(errno)); }

using Plan = RecvWriter::Plan;
using NameChoice = RecvWriter::NameChoice;

Plan planStandard(const RecvKind& kind, const QByteArray& msg) {
    Plan p;
    p.reject = !passesKindCheck(kind, msg);
    if (!p.reject && kind.reply) p.replyBefore = buildReply(kind, msg);
    return p;
}

// The YER writer's decisions: two files, dropped messages and when a reply goes.
Plan planYer(const RecvKind& kind, const QByteArray& msg, const ConfigRecord& config) {
    Plan p;
    const int txKind = yerTxKind(msg);
    if (!passesKindCheck(kind, msg) || txKind == 0) {
        p.reject = true;
        return p;
    }
    const QByteArray bank = field(msg, Field::BankCode);
    if (txKind == 13 || txKind == 14) {
        if (bank == "04") {
            p.names = NameChoice::YerC;
        } else {
            p.names = NameChoice::DatedOnly;
            p.logMainName = true;
            p.replyBefore = buildReply(kind, msg, bank == "81" ? "4060" : "0000");
        }
        return p;
    }
    const bool vas = field(msg, Field::ServiceCode) == "VAS";
    const bool noReply = (vas && bank == "11" && field(msg, Field::PartyId2).trimmed() != "BKDR430") ||
                         (vas && bank == "04" && config.kukminReturn());
    if (!noReply) p.replyAfter = buildReply(kind, msg);
    return p;
}

}  // namespace

void writeMonthNoted(Logs& logs, const QByteArray& text, bool error) {
    if (!logs.writeMonth(text, error)) {
        logs.writeMain("Month Log Fail : " + toCp949(logs.monthLogPath()) + " : " + text);
    }
}

RecvWriter::RecvWriter(RelayContext& ctx, RecvStore& store) : ctx_(ctx), store_(store) {
    store_.setPredictor([this](const QByteArray& list, const QByteArray& msg) { return predict(list, msg); });
}

std::optional<RecvStore::Place> RecvWriter::predict(const QByteArray& list, const QByteArray& msg) {
    if (store_.voids() != voids_) {
        // The store no longer holds the places given: neither do the ends they came from.
        projected_.clear();
        voids_ = store_.voids();
    }
    const RecvKind* kind = findKind(list);
    if (!kind) return std::nullopt;
    const Plan plan = planFor(*kind, msg);
    if (plan.reject) return std::nullopt;
    const QString path = predictableName(*kind, plan, msg);
    if (path.isEmpty()) return std::nullopt;
    auto end = projected_.find(path);
    if (end == projected_.end()) {
        if (projected_.size() >= kMaxProjected) return std::nullopt;
        struct stat st {};
        qint64 size = 0;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return std::nullopt;  // the fallback's route, decided when written
            size = st.st_size;
        } else if (errno != ENOENT) {
            return std::nullopt;
        }
        end = projected_.insert(path, size);
    }
    const qint64 at = *end;
    *end += msg.size() + 2;
    return RecvStore::Place{path, at};
}

void RecvWriter::flush() {
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    do {
        again_ = false;
        runFlush();
    } while (again_ && !stopped_);
    running_ = false;
}

void RecvWriter::runFlush() {
    // Only what is durable is filed: a message filed and then lost to a crash before its
    // "1111" would come again from the bank.
    if (beforeFlush_) {
        beforeFlush_();
    } else if (store_.arrivalsPending() && !store_.syncArrivals()) {
        ctx_.logs.writeMain("Recv Journal Fail : " + toCp949(store_.lastError()));
    }
    for (const RecvKind& kind : recvKinds()) {
        if (stopped_) break;
        SaveRecvList(kind);
    }
    if (store_.hasDone() && !store_.commit()) {
        ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
    }
    if (!store_.settle()) ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
    if (!ctx_.sendQueue.isEmpty()) ctx_.enablePacing(true);
}

void RecvWriter::SaveRecvList(const RecvKind& kind) {
    qint64 after = 0;
    while (!stopped_) {
        const QList<RecvStore::Entry> batch = store_.head(kind.prefix, after, kBatch);
        if (batch.isEmpty()) break;
        // A message that cannot be written now keeps its place, and so do those behind it.
        if (!writeBatch(kind, batch, after)) break;
    }
}

RecvWriter::Plan RecvWriter::planFor(const RecvKind& kind, const QByteArray& msg) const {
    return kind.writer == Writer::Yer ? planYer(kind, msg, ctx_.settings.config) : planStandard(kind, msg);
}

bool RecvWriter::writeBatch(const RecvKind& kind, const QList<RecvStore::Entry>& batch, qint64& last) {
    // 1. Decide, name and place every record; queue the replies that go first.
    QList<Item> items;
    QList<QByteArray> replies;
    QList<qint64> repliedIds;
    QHash<QString, qint64> ends;  // where the next record of each file will start
    bool complete = true;
    bool repliesAfterPending = false;
    for (const RecvStore::Entry& e : batch) {
        Item it;
        it.e = e;
        it.plan = planFor(kind, e.message);
        // Replies leave in the order of their messages: one that goes before its record must
        // not overtake one that follows an earlier record, so that message starts the next batch.
        if (repliesAfterPending && !it.plan.replyBefore.isEmpty() && !e.replied) break;
        last = e.id;
        if (!it.plan.replyAfter.isEmpty() && !e.replied) repliesAfterPending = true;
        if (it.plan.reject) {
            // Logged with the records around it, in message order.
            items.append(std::move(it));
            continue;
        }
        it.record = e.message + "\r\n";
        if (!e.path.isEmpty()) {
            // Left by a run that ended between committing the intent and deleting the entry.
            const Found found = checkWritten(e, it.record);
            if (found == Found::Later) {
                complete = false;
                break;
            }
            if (found == Found::Written) {
                it.written = true;
                it.path = e.path;
                items.append(std::move(it));
                continue;
            }
        }
        if (!it.plan.replyBefore.isEmpty() && !e.replied) {
            replies.append(it.plan.replyBefore);
            repliedIds.append(e.id);
        }
        setTarget(kind, it);
        it.path = it.main.isEmpty() ? it.fallback : it.main;
        auto end = ends.find(it.path);
        if (end == ends.end()) {
            // Where the place given at arrival says the file ends; the append checks it.
            const qint64 start = e.plannedPath == it.path ? e.plannedOffset : qMax<qint64>(QFileInfo(it.path).size(), 0);
            end = ends.insert(it.path, start);
        }
        it.offset = *end;
        *end += it.record.size();
        items.append(std::move(it));
    }
    const bool planned = store_.commit(
        [&] {
            for (qint64 id : std::as_const(repliedIds)) {
                if (!store_.setReplied(id)) return false;
            }
            QList<RecvStore::Intent> intents;
            for (const Item& it : std::as_const(items)) {
                if (!it.written && !it.plan.reject) intents.append({it.e.id, it.path, it.offset});
            }
            return intents.isEmpty() || store_.setIntents(intents);
        },
        &ctx_.sendQueue, replies);
    if (!planned) {
        ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
        return false;
    }
    if (!replies.isEmpty()) ctx_.enablePacing(true);

    // 2. The records, in order, each file opened once for the records that follow each other.
    QList<qint64> writtenIds;
    QList<QByteArray> repliesAfter;
    QList<qint64> repliedAfterIds;
    Held held;
    for (Item& it : items) {
        if (stopped_) {
            complete = false;
            break;
        }
        if (it.plan.reject) {
            reject(it.e);
            continue;
        }
        if (!it.written && !writeRecord(it, held)) {
            complete = false;
            break;
        }
        if (it.written && !touched_.contains(it.path)) touched_.insert(it.path, Touched::NeedsSync);
        if (kind.recvFileLog) ctx_.logs.writeRecvFile(it.record, static_cast<int>(it.e.message.size()), it.path);
        if (kind.monthLine) writeMonthNoted(ctx_.logs, toCp949(kind.monthLine));
        if (!it.plan.replyAfter.isEmpty() && !it.e.replied) {
            repliesAfter.append(it.plan.replyAfter);
            repliedAfterIds.append(it.e.id);
        }
        writtenIds.append(it.e.id);
    }
    release(held);
    if (writtenIds.isEmpty()) return complete;

    // 3. On disk first, then the replies that follow the records and the entries' removal.
    // Not known to be on disk: the entries stay, with intents that show them written, and the
    // next flush syncs them again.
    if (!syncFiles()) return false;
    for (qint64 id : std::as_const(writtenIds)) store_.markDone(id);
    const bool done = store_.commit(
        [&] {
            for (qint64 id : std::as_const(repliedAfterIds)) {
                if (!store_.setReplied(id)) return false;
            }
            return true;
        },
        &ctx_.sendQueue, repliesAfter);
    if (!done) {
        // They stay, with intents that show them written: the next flush finishes them.
        for (qint64 id : std::as_const(writtenIds)) store_.unmarkDone(id);
        ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
        return false;
    }
    if (!repliesAfter.isEmpty()) ctx_.enablePacing(true);
    // A long flush keeps the journal's log short as well (the records are on disk by now).
    ctx_.journal.checkpointIfLong();
    return complete;
}

void RecvWriter::refreshDatedNames(const RecvKind& kind, const QByteArray& msg) {
    const QString& recv = ctx_.paths.recvDir;
    // The dated names are the same for most records: made once per base and day.
    const QByteArray dated = datedBase(kind, msg);
    const QByteArray day = ctx_.clock.today();
    if (dated != names_.base || day != names_.day || recv != names_.dir) {
        const QString base = recv + fromCp949(dated);
        names_ = {recv, dated, day, makeDatedName(base, DatedMode::Dat, ctx_.clock),
                  makeDatedName(base, DatedMode::Bak, ctx_.clock)};
    }
}

QString RecvWriter::predictableName(const RecvKind& kind, const Plan& plan, const QByteArray& msg) {
    const QString& recv = ctx_.paths.recvDir;
    switch (plan.names) {
    case NameChoice::YerC: return makeDatedName(recv + QStringLiteral("YER_C"), DatedMode::Dat, ctx_.clock);
    case NameChoice::DatedOnly: refreshDatedNames(kind, msg); return names_.dat;
    case NameChoice::KindRule: break;
    }
    const ConfigRecord& c = ctx_.settings.config;
    // Named by the moment of writing.
    if (kind.names == NameRule::Individual && c.saveSilgleTran()) return QString();
    if (kind.names == NameRule::User && c.userDefine()) {
        const QByteArray name = trimControl(msg.mid(101, 17));
        if (name.isEmpty() || !isPlainFileName(name)) return QString();
        return recv + fromCp949(name) + QStringLiteral(".dat");
    }
    refreshDatedNames(kind, msg);
    return names_.dat;
}

void RecvWriter::setTarget(const RecvKind& kind, Item& it) {
    const QString recv = ctx_.paths.recvDir;
    refreshDatedNames(kind, it.e.message);
    it.fallback = names_.bak;
    switch (it.plan.names) {
    case NameChoice::YerC:
        it.main = makeDatedName(recv + QStringLiteral("YER_C"), DatedMode::Dat, ctx_.clock);
        it.fallback = makeDatedName(recv + QStringLiteral("YER_C"), DatedMode::Bak, ctx_.clock);
        break;
    case NameChoice::DatedOnly: it.main = names_.dat; break;
    case NameChoice::KindRule: it.main = mainName(kind, it.e.message); break;
    }
}

QString RecvWriter::mainName(const RecvKind& kind, const QByteArray& msg) {
    const ConfigRecord& c = ctx_.settings.config;
    if (kind.names == NameRule::Individual && c.saveSilgleTran()) {
        return ctx_.paths.recvDir + fromCp949(individualFileName(kind, ctx_));
    }
    if (kind.names == NameRule::User && c.userDefine()) {
        const QByteArray name = userFileStamp(msg.mid(101, 17), ctx_.clock);
        if (isPlainFileName(name)) return ctx_.paths.recvDir + fromCp949(name) + QStringLiteral(".dat");
        // Bank bytes that are not a plain file name never become a path.
        ctx_.logs.writeMain("Recv File Name Refused : [" + name + "]");
        return QString();
    }
    return names_.dat;
}

void RecvWriter::reject(const RecvStore::Entry& e) {
    store_.markDone(e.id);
    writeMonthNoted(ctx_.logs, rejectText(e.message), true);
    if (store_.doneCount() >= kMaxCollectedDone && !store_.commit()) {
        ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
    }
}

bool RecvWriter::openFor(const Item& it, Held& held) {
    ExclusiveFile& f = held.file;
    if (!it.main.isEmpty()) {
        ExclusiveFile::Status status = ExclusiveFile::Status::Error;
        f = ExclusiveFile::open(it.main, ExclusiveFile::Mode::ReadWrite, &status);
        if (status == ExclusiveFile::Status::Missing && ensureExists(it.main)) {
            f = ExclusiveFile::open(it.main, ExclusiveFile::Mode::ReadWrite, &status);
        }
        if (status == ExclusiveFile::Status::Busy || status == ExclusiveFile::Status::Missing) {
            f = waitFileOpen(it.main, ctx_.clock);
        }
        // The relay may have been closed while it waited.
        if (stopped_) {
            f.close();
            return false;
        }
    }
    if (!f.isOpen()) {
        ctx_.logs.writeMain(toCp949(it.fallback));
        ensureExists(it.fallback);
        f = waitFileOpen(it.fallback, ctx_.clock, kFallbackOpenMs);
        if (!f.isOpen()) {
            // The message stays for the next flush.
            ctx_.logs.writeMain("Recv File Open Fail : " + toCp949(f.errorText()));
            return false;
        }
    }
    held.end = ::lseek(f.fd(), 0, SEEK_END);
    if (held.end < 0) {
        ctx_.logs.writeMain("Recv File Seek Fail : " + toCp949(f.path()) + " : " + errnoText());
        f.close();
        return false;
    }
    return true;
}

void RecvWriter::release(Held& held) {
    ExclusiveFile& f = held.file;
    if (!f.isOpen()) return;
    // Synced while it is still ours: no second open of it, and the name's durability is
    // judged by the file it is.
    Touched state = Touched::Synced;
    if (store_.durable()) {
        QString why;
        if (syncDescriptor(f.fd(), &why, nullptr, f.nativePath())) {
            ctx_.syncFailures.succeeded(f.path());
            if (!ctx_.durableNames.contains(f.fileId())) unnamed_.append(f.fileId());
        } else {
            ctx_.syncFailures.failed(f.path(), why, "the records written stay in the journal until a later flush syncs them");
            state = Touched::Failed;
        }
    }
    touched_.insert(f.path(), state);
    f.close();
}

bool RecvWriter::writeRecord(Item& it, Held& held) {
    if (it.plan.logMainName) ctx_.logs.writeMain(toCp949(it.main));
    // Each record waits anew for its main file: only the one it goes to is kept open.
    const bool same = held.file.isOpen() && held.file.path() == (it.main.isEmpty() ? it.fallback : it.main);
    if (!same) {
        release(held);
        if (!openFor(it, held)) return false;
    }
    ExclusiveFile& f = held.file;
    const qint64 offset = held.end;
    if (f.path() != it.path || offset != it.offset) {
        // Not where the batch expected it (the fallback, or a file changed meanwhile).
        if (!store_.commit([&] { return store_.setIntent(it.e.id, f.path(), offset); })) {
            ctx_.logs.writeMain("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
            return false;
        }
        it.path = f.path();
        it.offset = offset;
    }
    if (!f.writeAll(it.record)) {
        // Never leave half a record: give the file back its former end.
        ctx_.logs.writeMain("Recv File Write Fail : " + toCp949(f.errorText()));
        if (::ftruncate(f.fd(), offset) != 0) {
            ctx_.logs.writeMain("Recv File Truncate Fail : " + toCp949(f.path()) + " : " + errnoText());
        }
        if (::lseek(f.fd(), offset, SEEK_SET) != offset) f.close();
        return false;
    }
    held.end += it.record.size();
    return true;
}

RecvWriter::Found RecvWriter::checkWritten(const RecvStore::Entry& e, const QByteArray& record) {
    QFile in(e.path);
    QByteArray have;
    qint64 size = -1;
    if (in.open(QIODevice::ReadOnly)) {
        size = in.size();
        if (size >= e.offset && in.seek(e.offset)) have = in.read(record.size());
        in.close();
    }
    if (have == record) return Found::Written;

    if (!have.isEmpty() && record.startsWith(have) && size == e.offset + have.size()) {
        // Cut short at the end of the file: complete it where it stands.
        ExclusiveFile f = waitFileOpen(e.path, ctx_.clock);
        if (!f.isOpen()) return Found::Later;
        if (::lseek(f.fd(), 0, SEEK_END) == size && f.writeAll(record.mid(have.size()))) {
            touched_.insert(e.path, Touched::NeedsSync);
            ctx_.logs.writeMain("Recv File Record Completed : [" + toCp949(e.path) + "] at " +
                               QByteArray::number(e.offset));
            return Found::Written;
        }
    }
    // Other bytes where the record should be are worth a line; a file that ends at or before
    // the offset simply did not get it (or a batch planned it there and stopped earlier).
    if (size > e.offset) {
        ctx_.logs.writeMain("Recv File Record Missing : [" + toCp949(e.path) + "] at " +
                           QByteArray::number(e.offset) + ", writing it now");
    }
    return Found::Absent;
}

bool RecvWriter::ensureExists(const QString& path) {
    // O_EXCL: never open a file that appeared meanwhile (another process may hold it).
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;  // the open that follows says why
    ::close(fd);
    return true;
}

bool RecvWriter::syncFiles() {
    const QHash<QString, Touched> touched = std::exchange(touched_, {});
    QList<FileId> unnamed = std::exchange(unnamed_, {});
    if (!store_.durable()) return true;
    const QString& recv = ctx_.paths.recvDir;
    constexpr const char* kKept = "the records written stay in the journal until a later flush syncs them";
    bool ok = true;
    // A file's data, and its name unless this run already made that durable: the file may
    // have been created by a run that ended before it synced the folder. Files written through
    // a held descriptor were synced before it was closed.
    for (auto t = touched.cbegin(); t != touched.cend(); ++t) {
        if (t.value() == Touched::Synced) continue;
        if (t.value() == Touched::Failed) {
            ok = false;
            continue;
        }
        const QString& path = t.key();
        QString why;
        FileId id;
        bool gone = false;
        if (!syncFileAt(QFile::encodeName(path), &why, &id, &gone)) {
            // Taken out of Recv after the write (the back office's move): its records went with it.
            if (gone) continue;
            ctx_.syncFailures.failed(path, why, kKept);
            ok = false;
            continue;
        }
        ctx_.syncFailures.succeeded(path);
        if (!ctx_.durableNames.contains(id)) unnamed.append(id);
    }
    if (!unnamed.isEmpty()) {
        QString why;
        if (syncDirectory(QFile::encodeName(recv), &why)) {
            ctx_.syncFailures.succeeded(recv);
            for (const FileId& id : std::as_const(unnamed)) ctx_.durableNames.add(id);
        } else {
            ctx_.syncFailures.failed(recv, why, kKept);
            ok = false;
        }
    }
    return ok;
}

}  // namespace karvent
