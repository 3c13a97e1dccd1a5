#include "outbound/send_scan.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/dir_list.h"
#include "platform/exclusive_file.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>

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

SendScanner::SendScanner(RelayContext& ctx) : ctx_(ctx) {}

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
    while (q.step()) pending_.insert(QString::fromUtf8(q.blob(0)));
    journalReady_ = true;
    return true;
}

QStringList SendScanner::pendingFiles() {
    ensureJournal();
    QStringList names(pending_.begin(), pending_.end());
    names.sort();
    return names;
}

void SendScanner::scanAll() {
    // A scan never runs inside another (a file wait elsewhere may dispatch this tick).
    if (scanning_) return;
    scanning_ = true;
    if (ensureJournal()) {
        retryPendingDisposals();
    } else {
        ctx_.logs.WriteLog("Send scan : journal not open : " + toCp949(ctx_.journal.lastError()));
    }
    const QStringList listing = listDirectory(ctx_.paths.sendDir);
    for (const SendKind& kind : SendKinds()) ScanSendFiles(kind, listing);
    scanning_ = false;
}

void SendScanner::ScanSendFiles(const SendKind& kind, const QStringList& listing) {
    // One buffer per kind and tick, zeroed once: a short last record keeps the tail bytes
    // of the record before it, as the back office's files have always been read.
    QByteArray buffer(kind.recordSize, '\0');
    const QStringList names =
        matchDated(listing, QLatin1String(kind.prefix), QString::fromLatin1(ctx_.clock.today()));
    for (const QString& name : names) {
        if (pending_.contains(name)) continue;  // queued already; only its move is owed
        scanFile(kind, name, buffer);
    }
    if (!ctx_.sendQueue.isEmpty()) {
        ctx_.enablePacing(kind.pacing == SendKind::Pacing::QueueNonEmptyNotConnected);
    }
}

bool SendScanner::ReadSendRecord(const SendKind& kind, ExclusiveFile& file, QByteArray& buffer, bool* failed) {
    const qint64 n = file.read(buffer.data(), kind.recordSize);
    if (n < 0) {
        *failed = true;
        return false;
    }
    return kind.accepts(n);
}

void SendScanner::scanFile(const SendKind& kind, const QString& name, QByteArray& buffer) {
    const QString path = ctx_.paths.sendDir + name;
    const QByteArray shownPath = toCp949(path);
    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    ExclusiveFile file = ExclusiveFile::open(path, ExclusiveFile::Mode::Read, &status);
    if (!file.isOpen()) {
        // Busy: the back office is still writing it; the next tick tries again, silently.
        if (status == ExclusiveFile::Status::Error && !reportedErrors_.contains(name)) {
            reportedErrors_.insert(name);
            ctx_.logs.WriteLog("Send_File Open Fail : [" + shownPath + "] " + toCp949(file.errorText()));
        }
        return;
    }
    reportedErrors_.remove(name);
    monthLog(kOpenLine + shownPath + "]");

    // Records go to the journal as they are read: a file of any size is never held whole.
    bool readFailed = false;
    bool queued = false;
    if (!ensureJournal()) {
        ctx_.logs.WriteLog("Send_File Queue Fail : [" + shownPath + "] journal not open");
    } else {
        const auto next = [&](QByteArray* message, bool* failed) {
            if (!ReadSendRecord(kind, file, buffer, &readFailed)) {
                *failed = readFailed;
                return false;
            }
            *message = buffer.left(kind.messageLength);
            return true;
        };
        queued = ctx_.sendQueue.appendStream(next, [&](Journal& j) {
            Identity id;
            struct stat st {};
            if (::fstat(file.fd(), &st) == 0) id = identityOf(st);
            Statement& ins = j.cached("INSERT OR REPLACE INTO send_files(name, prefix, dev, ino, size, mtime_ns) "
                                      "VALUES(?, ?, ?, ?, ?, ?)");
            ins.bindText(1, name.toUtf8()).bindText(2, QByteArray(kind.prefix));
            ins.bind(3, id.dev).bind(4, id.ino).bind(5, id.size).bind(6, id.mtimeNs);
            ins.step();
            return ins.ok();
        });
        if (queued) {
            pending_.insert(name);
        } else if (readFailed) {
            // Nothing of it is queued; the whole file is read again at the next tick.
            ctx_.logs.WriteLog("Send_File Read Fail : [" + shownPath + "] " + toCp949(file.errorText()));
        } else {
            ctx_.logs.WriteLog("Send_File Queue Fail : [" + shownPath + "] " + toCp949(ctx_.journal.lastError()));
        }
    }
    if (queued) applyEffect(kind);
    file.close();
    monthLog(kCloseLine + shownPath + "]");
    if (queued && dispose(kind, name)) forgetPending(name);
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

bool SendScanner::dispose(const SendKind& kind, const QString& name) {
    const QString path = ctx_.paths.sendDir + name;
    if (kind.disposal == SendKind::Disposal::Delete) {
        if (QFile::remove(path)) return true;
        monthLog(kDeleteFailLine + toCp949(path) + "]");
        return false;
    }
    const QString target = ctx_.paths.sentDir + name + QLatin1Char('_') + QString::fromLatin1(ctx_.clock.stamp17());
    if (QFile::rename(path, target)) return true;
    monthLog(kMoveFailLine + toCp949(path) + "]");
    return false;
}

void SendScanner::forgetPending(const QString& name) {
    Statement del = ctx_.journal.prepare("DELETE FROM send_files WHERE name = ?");
    del.bindText(1, name.toUtf8());
    del.step();
    // If the journal refused, the next tick finds the file gone and forgets it then.
    if (del.ok()) pending_.remove(name);
}

void SendScanner::retryPendingDisposals() {
    struct Owed {
        QString name;
        QByteArray prefix;
        Identity id;
    };
    QList<Owed> owed;
    {
        Statement q = ctx_.journal.prepare("SELECT name, prefix, dev, ino, size, mtime_ns FROM send_files ORDER BY name");
        while (q.step()) {
            owed.append({QString::fromUtf8(q.blob(0)), q.blob(1), {q.int64(2), q.int64(3), q.int64(4), q.int64(5)}});
        }
    }
    for (const Owed& o : owed) {
        const QString path = ctx_.paths.sendDir + o.name;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
            // Moved before a restart, or taken away by someone: nothing is owed any more.
            // Any other failure keeps the note: forgetting it could queue the file twice.
            if (errno == ENOENT) forgetPending(o.name);
            continue;
        }
        if (identityOf(st) != o.id) {
            // Written anew under the same name since it was queued: a new request file,
            // read at this tick like any other.
            ctx_.logs.WriteLog("Send_File Changed : [" + toCp949(path) + "] read as a new file");
            forgetPending(o.name);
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
