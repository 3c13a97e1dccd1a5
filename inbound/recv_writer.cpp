#include "inbound/recv_writer.h"

#include "core/context.h"
#include "message/header.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/file_wait.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

// Rejected messages are deleted with the next commit; a long run of them commits on its own
// so the collected ids stay few.
constexpr int kMaxCollectedDone = 256;

QByteArray errnoText() { return QByteArray(std::strerror(errno)); }

// Which name the writer uses for a message.
enum class NameChoice {
    KindRule,   // the kind's rule with the options
    DatedOnly,  // the dated name whatever the options say
    YerC,       // "YER_C" + date
};

struct Plan {
    bool reject = false;
    NameChoice names = NameChoice::KindRule;
    QByteArray replyBefore;  // queued before the record is written
    QByteArray replyAfter;   // queued after it
    bool logMainName = false;  // the main file's path goes to the main log first
};

Plan planStandard(const RecvKind& kind, const QByteArray& msg) {
    Plan p;
    p.reject = !PassesKindCheck(kind, msg);
    if (!p.reject && kind.reply) p.replyBefore = BuildReply(kind, msg);
    return p;
}

// The YER writer's decisions: two files, dropped messages and when a reply goes.
Plan planYer(const RecvKind& kind, const QByteArray& msg, const ConfigRecord& config) {
    Plan p;
    const int txKind = YerTxKind(msg);
    if (!PassesKindCheck(kind, msg) || txKind == 0) {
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
            p.replyBefore = BuildReply(kind, msg, bank == "81" ? "4060" : "0000");
        }
        return p;
    }
    const bool vas = field(msg, Field::ServiceCode) == "VAS";
    const bool noReply = (vas && bank == "11" && field(msg, Field::PartyId2).trimmed() != "BKDR430") ||
                         (vas && bank == "04" && config.kukminReturn());
    if (!noReply) p.replyAfter = BuildReply(kind, msg);
    return p;
}

}  // namespace

RecvWriter::RecvWriter(RelayContext& ctx, RecvStore& store) : ctx_(ctx), store_(store) {}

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
    for (const RecvKind& kind : RecvKinds()) {
        if (stopped_) break;
        SaveRecvList(kind);
    }
    if (store_.hasDone() && !store_.commit()) {
        ctx_.logs.WriteLog("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
    }
    if (!ctx_.sendQueue.isEmpty()) ctx_.enablePacing(true);
}

void RecvWriter::SaveRecvList(const RecvKind& kind) {
    qint64 after = 0;
    while (!stopped_) {
        const std::optional<RecvStore::Entry> e = store_.head(kind.prefix, after);
        if (!e) break;
        after = e->id;
        // A message that cannot be written now keeps its place, and so do those behind it.
        if (handle(kind, *e) == Result::Kept) break;
    }
}

RecvWriter::Result RecvWriter::handle(const RecvKind& kind, const RecvStore::Entry& e) {
    const Plan plan = kind.writer == Writer::Yer ? planYer(kind, e.message, ctx_.settings.config)
                                                 : planStandard(kind, e.message);
    if (plan.reject) return reject(e);

    const QByteArray record = e.message + "\r\n";
    if (!e.path.isEmpty()) {
        // Left by a run that ended between committing the intent and deleting the entry.
        switch (checkWritten(e, record)) {
        case Found::Written: return written(kind, e, record, e.path, plan.replyAfter);
        case Found::Later: return Result::Kept;
        case Found::Absent: break;
        }
    }

    if (!plan.replyBefore.isEmpty() && !e.replied && !queueReply(e, plan.replyBefore)) return Result::Kept;

    Target t;
    const QString base = ctx_.paths.recvDir + fromCp949(DatedBase(kind, e.message));
    t.fallback = MakeDatedName(base, DatedMode::Bak, ctx_.clock);
    switch (plan.names) {
    case NameChoice::YerC:
        t.main = MakeDatedName(ctx_.paths.recvDir + QStringLiteral("YER_C"), DatedMode::Dat, ctx_.clock);
        t.fallback = MakeDatedName(ctx_.paths.recvDir + QStringLiteral("YER_C"), DatedMode::Bak, ctx_.clock);
        break;
    case NameChoice::DatedOnly: t.main = MakeDatedName(base, DatedMode::Dat, ctx_.clock); break;
    case NameChoice::KindRule: t.main = mainName(kind, e.message, base); break;
    }
    if (plan.logMainName) ctx_.logs.WriteLog(toCp949(t.main));

    QString path;
    if (writeRecord(e, record, t, &path) == Result::Kept) return Result::Kept;
    return written(kind, e, record, path, plan.replyAfter);
}

QString RecvWriter::mainName(const RecvKind& kind, const QByteArray& msg, const QString& base) {
    const ConfigRecord& c = ctx_.settings.config;
    if (kind.names == NameRule::Individual && c.saveSilgleTran()) {
        return ctx_.paths.recvDir + fromCp949(IndividualFileName(kind, ctx_));
    }
    if (kind.names == NameRule::User && c.userDefine()) {
        const QByteArray name = UserFileStamp(msg.mid(101, 17), ctx_.clock);
        if (IsPlainFileName(name)) return ctx_.paths.recvDir + fromCp949(name) + QStringLiteral(".dat");
        // Bank bytes that are not a plain file name never become a path.
        ctx_.logs.WriteLog("Recv File Name Refused : [" + name + "]");
        return QString();
    }
    return MakeDatedName(base, DatedMode::Dat, ctx_.clock);
}

RecvWriter::Result RecvWriter::reject(const RecvStore::Entry& e) {
    store_.markDone(e.id);
    WriteMonthLogNoted(ctx_.logs, RejectText(e.message), true);
    if (store_.doneCount() >= kMaxCollectedDone && !store_.commit()) {
        ctx_.logs.WriteLog("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
        return Result::Kept;
    }
    return Result::Done;
}

bool RecvWriter::queueReply(const RecvStore::Entry& e, const QByteArray& reply) {
    if (!store_.commitWithReply(ctx_.sendQueue, reply, [&] { return store_.setReplied(e.id); })) {
        ctx_.logs.WriteLog("Reply Queue Fail : " + toCp949(store_.lastError()));
        return false;
    }
    ctx_.enablePacing(true);
    return true;
}

RecvWriter::Result RecvWriter::writeRecord(const RecvStore::Entry& e, const QByteArray& record, const Target& t,
                                           QString* path) {
    ExclusiveFile f;
    if (!t.main.isEmpty()) {
        ensureExists(t.main);
        f = WaitFileOpen(t.main, ctx_.clock);
    }
    if (!f.isOpen()) {
        ctx_.logs.WriteLog(toCp949(t.fallback));
        ensureExists(t.fallback);
        f = WaitFileOpen(t.fallback, ctx_.clock, kFallbackOpenMs);
        if (!f.isOpen()) {
            // The message stays for the next flush.
            ctx_.logs.WriteLog("Recv File Open Fail : " + toCp949(f.errorText()));
            return Result::Kept;
        }
    }
    if (!appendAt(f, e, record)) return Result::Kept;
    *path = f.path();
    return Result::Done;
}

bool RecvWriter::appendAt(ExclusiveFile& f, const RecvStore::Entry& e, const QByteArray& record) {
    const off_t offset = ::lseek(f.fd(), 0, SEEK_END);
    if (offset < 0) {
        ctx_.logs.WriteLog("Recv File Seek Fail : " + toCp949(f.path()) + " : " + errnoText());
        return false;
    }
    if (!store_.commit([&] { return store_.setIntent(e.id, f.path(), offset); })) {
        ctx_.logs.WriteLog("Recv Journal Commit Fail : " + toCp949(store_.lastError()));
        return false;
    }
    if (!f.appendAll(record)) {
        // Never leave half a record: give the file back its former end.
        ctx_.logs.WriteLog("Recv File Write Fail : " + toCp949(f.errorText()));
        if (::ftruncate(f.fd(), offset) != 0) {
            ctx_.logs.WriteLog("Recv File Truncate Fail : " + toCp949(f.path()) + " : " + errnoText());
        }
        return false;
    }
    // The entry is deleted with the next commit: the record must be on disk first.
    if (store_.durable() && ::fdatasync(f.fd()) != 0) {
        ctx_.logs.WriteLog("Recv File Sync Fail : " + toCp949(f.path()) + " : " + errnoText());
    }
    f.close();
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
        ExclusiveFile f = WaitFileOpen(e.path, ctx_.clock);
        if (!f.isOpen()) return Found::Later;
        if (::lseek(f.fd(), 0, SEEK_END) == size && f.appendAll(record.mid(have.size()))) {
            if (store_.durable()) ::fdatasync(f.fd());
            ctx_.logs.WriteLog("Recv File Record Completed : [" + toCp949(e.path) + "] at " +
                               QByteArray::number(e.offset));
            return Found::Written;
        }
    }
    ctx_.logs.WriteLog("Recv File Record Missing : [" + toCp949(e.path) + "] at " + QByteArray::number(e.offset) +
                       ", writing it now");
    return Found::Absent;
}

RecvWriter::Result RecvWriter::written(const RecvKind& kind, const RecvStore::Entry& e, const QByteArray& record,
                                       const QString& path, const QByteArray& replyAfter) {
    if (kind.recvFileLog) ctx_.logs.LogRecvFile(record, static_cast<int>(e.message.size()), path);
    if (kind.monthLine) WriteMonthLogNoted(ctx_.logs, toCp949(kind.monthLine));
    store_.markDone(e.id);
    if (!replyAfter.isEmpty() && !e.replied) {
        // Queued and removed in one commit: once, whatever happens after.
        if (!queueReply(e, replyAfter)) {
            store_.unmarkDone(e.id);
            return Result::Kept;
        }
    }
    return Result::Done;
}

void WriteMonthLogNoted(Logs& logs, const QByteArray& text, bool error) {
    if (!logs.WriteMonthLog(text, error)) {
        logs.WriteLog("Month Log Fail : " + toCp949(logs.monthLogPath()) + " : " + text);
    }
}

void RecvWriter::ensureExists(const QString& path) {
    if (QFileInfo::exists(path)) return;
    // O_EXCL: never open a file that appeared meanwhile (another process may hold it).
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the open that follows says why
    ::close(fd);
    if (store_.durable()) {
        // The new name must survive a crash as well as the record in it.
        const int dir = ::open(QFile::encodeName(ctx_.paths.recvDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}

}  // namespace karvent
