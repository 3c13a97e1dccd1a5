#include "outbound/response_files.h"

#include "core/context.h"
#include "message/header.h"
#include "platform/codec.h"
#include "platform/durable.h"
#include "platform/exclusive_file.h"
#include "platform/file_wait.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

constexpr int kRecordText = 350;

// Creates the file empty when there is none; an existing file is not opened at all (the
// relay never opens a file twice, and the back office may hold it).
void createIfMissing(const QString& path) {
    if (QFileInfo::exists(path)) return;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// Appends the whole record or nothing: a failed write is cut back to where it started. A
// file that does not end on a whole record was cut by a power cut during an append (that
// record was never synced, so never logged as saved): the torn tail goes first, so the
// records after it stay whole.
bool appendRecord(RelayContext& ctx, ExclusiveFile& f, const QByteArray& record, QString* error) {
    off_t before = ::lseek(f.fd(), 0, SEEK_END);
    const off_t torn = before > 0 ? before % record.size() : 0;
    if (torn > 0 && ::ftruncate(f.fd(), before - torn) == 0) {
        ctx.logs.writeMain("Response File Torn Tail Cut : [" + toCp949(f.path()) + "] " + QByteArray::number(torn) +
                          " bytes at " + QByteArray::number(before - torn));
        before = ::lseek(f.fd(), 0, SEEK_END);
    }
    if (before >= 0 && f.appendAll(record)) return true;
    *error = f.errorText().isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : f.errorText();
    if (before >= 0 && ::ftruncate(f.fd(), before) != 0) {
        *error += QStringLiteral("; could not cut back to %1 bytes").arg(before);
    }
    return false;
}

// The record's data, and the file's name when this run has not yet made it durable (the
// file may be new, or made by a run that ended before it synced the folder).
bool syncRecord(RelayContext& ctx, ExclusiveFile& f, const QString& path, QString* error) {
    constexpr const char* kKept = "response records written meanwhile may not survive a power cut";
    FileId id;
    if (!syncDescriptor(f.fd(), error, &id)) {
        ctx.syncFailures.failed(path, *error, kKept);
        return false;
    }
    ctx.syncFailures.succeeded(path);
    if (ctx.durableNames.contains(id)) return true;
    const QString& dir = ctx.paths.responseDir;
    if (!syncDirectory(QFile::encodeName(dir), error)) {
        ctx.syncFailures.failed(dir, *error, kKept);
        return false;
    }
    ctx.syncFailures.succeeded(dir);
    ctx.durableNames.add(id);
    return true;
}

}  // namespace

const char* responseStem(const QByteArray& msgType) {
    static const struct {
        const char* type;
        const char* stem;
    } kStems[] = {
        {"0810100", "V_KE_RSP"},
        {"0810300", "V_JE_RSP"},
        {"0310900", "V_JUNGSAN_RSP"},
    };
    for (const auto& s : kStems) {
        if (msgType == s.type) return s.stem;
    }
    return nullptr;
}

QString sentResponseFile(RelayContext& ctx, const QByteArray& msgType) {
    const char* stem = responseStem(msgType);
    if (!stem) return QString();
    const QString path = makeDatedName(ctx.paths.responseDir + QLatin1String(stem), DatedMode::Dat, ctx.clock);
    createIfMissing(path);
    return path;
}

bool writeSentResponse(RelayContext& ctx, const QByteArray& message, const QByteArray& msgType, ExclusiveFile* main) {
    const char* stem = responseStem(msgType);
    if (!stem) return true;

    QByteArray record = message.left(kRecordText);
    if (record.size() < kRecordText) record.append(kRecordText - record.size(), ' ');
    record += "\r\n";

    const QString base = ctx.paths.responseDir + QLatin1String(stem);
    QString path = makeDatedName(base, DatedMode::Dat, ctx.clock);
    createIfMissing(path);
    // A wait that ended on another day's file leaves this day's main file to one attempt.
    ExclusiveFile file = !main                  ? waitFileOpen(path, ctx.clock)
                         : main->path() == path ? std::move(*main)
                                                : ExclusiveFile::open(path, ExclusiveFile::Mode::ReadWrite);
    QString error = file.errorText();
    if (!file.isOpen()) {
        path = makeDatedName(base, DatedMode::Bak, ctx.clock);
        createIfMissing(path);
        file = ExclusiveFile::open(path, ExclusiveFile::Mode::ReadWrite);
        if (!file.isOpen()) error += QStringLiteral("; ") + file.errorText();
    }
    if (file.isOpen() && appendRecord(ctx, file, record, &error)) {
        const bool synced = syncRecord(ctx, file, path, &error);
        file.close();
        if (synced) {
            ctx.logs.writeRecvFile(record.left(kRecordText), kRecordText, path);
            return true;
        }
        // In the file, but a power cut may still take it: not logged as saved.
        ctx.logs.writeMain("Response File Not Synced : [" + toCp949(path) + "] " + msgType + " " +
                          field(message, Field::MsgSeqNo) + " : " + toCp949(error));
        return false;
    }
    file.close();
    ctx.logs.writeMain("Response File Lost : [" + toCp949(path) + "] " + msgType + " " +
                      field(message, Field::MsgSeqNo) + " : " + toCp949(error));
    return false;
}

}  // namespace karvent
