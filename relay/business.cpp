#include "relay/business.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/dir_list.h"
#include "platform/exclusive_file.h"

#include <QFile>
#include <QFileInfo>

namespace karvent {

namespace {

constexpr int kSeqNoOffset = 65, kSeqNoSize = 6;
constexpr int kSendDateOffset = 71, kSendDateSize = 8;
constexpr int kSendTimeOffset = 79, kSendTimeSize = 6;

struct KindData {
    const char* templateName;
    const char* resultPrefix;
};

const KindData& kindData(BusinessKind kind) {
    static const KindData start{"KE0000.dat", "KER"};
    static const KindData end{"JE0000.dat", "JER"};
    return kind == BusinessKind::Start ? start : end;
}

// Fills buf with up to n bytes; fewer only at the end of the file or on an error.
qint64 readRecord(ExclusiveFile& f, char* buf, qint64 n) {
    qint64 got = 0;
    while (got < n) {
        const qint64 r = f.read(buf + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// Today's result files of the kind. A file another program holds (the back office reading
// it) is left alone, as a held file cannot be deleted on the original platform; the next
// results are then appended to it.
void deleteTodaysResults(RelayContext& ctx, BusinessKind kind) {
    const QString prefix = QLatin1String(kindData(kind).resultPrefix);
    const QStringList names = matchDated(listDirectory(ctx.paths.recvDir), prefix, QString::fromLatin1(ctx.clock.today()));
    for (const QString& name : names) {
        const QString path = ctx.paths.recvDir + name;
        ExclusiveFile::Status status = ExclusiveFile::Status::Error;
        ExclusiveFile held = ExclusiveFile::open(path, ExclusiveFile::Mode::Read, &status);
        if (status == ExclusiveFile::Status::Missing) continue;
        QFile file(path);
        if (!held.isOpen() || !file.remove()) {
            const QString why = held.isOpen() ? file.errorString()
                                : status == ExclusiveFile::Status::Busy ? QStringLiteral("in use")
                                                                         : held.errorText();
            ctx.logs.writeMain(K("파일삭제 실패 : ") + toCp949(path) + " : " + toCp949(why));
            continue;
        }
        ctx.logs.writeMain(K("파일삭제 : ") + toCp949(path));
    }
}

}  // namespace

QByteArray padToWidth(const QByteArray& text, int width, PadSide side) {
    if (text.size() >= width) return text.left(width);
    const QByteArray pad(width - text.size(), '0');
    return side == PadSide::Left ? pad + text : text + pad;
}

int nextSeqNo(RelayContext& ctx) {
    ConfigRecord& c = ctx.settings.config;
    const QByteArray today = ctx.clock.today();
    if (c.seqDate() != today) {
        c.setSeqDate(today);
        c.setSeqNo(0);
    }
    c.setSeqNo(c.seqNo() + 1);
    ctx.saveConfig();
    return c.seqNo();
}

int sendBusinessFile(RelayContext& ctx, BusinessKind kind) {
    const QString path = ctx.paths.dataDir + QLatin1String(kindData(kind).templateName);
    if (!QFileInfo(path).isFile()) {
        ctx.logs.writeMain(K("파일없음 : ") + toCp949(path));
        return 0;
    }

    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    ExclusiveFile f = ExclusiveFile::open(path, ExclusiveFile::Mode::Read, &status);
    if (!f.isOpen()) {
        const QString why = status == ExclusiveFile::Status::Busy ? QStringLiteral("in use") : f.errorText();
        ctx.logs.writeMain(toCp949(path) + " open fail : " + toCp949(why));
    }

    QList<QByteArray> messages;
    if (f.isOpen()) {
        char record[kTemplateRecordSize];
        // Every record gets its own number, the date and the time of this moment; the
        // rest of the record goes out as it stands.
        const QByteArray date = ctx.clock.today();
        const QByteArray time = ctx.clock.format("HHmmss");
        while (readRecord(f, record, kTemplateRecordSize) >= kTemplateMessageSize) {
            QByteArray m(record, kTemplateMessageSize);
            m.replace(kSeqNoOffset, kSeqNoSize, padToWidth(QByteArray::number(nextSeqNo(ctx)), kSeqNoSize, PadSide::Left));
            m.replace(kSendDateOffset, kSendDateSize, date);
            m.replace(kSendTimeOffset, kSendTimeSize, time);
            messages.append(m);
        }
        f.close();
    }

    int queued = 0;
    if (!messages.isEmpty()) {
        if (ctx.sendQueue.append(messages)) {
            queued = static_cast<int>(messages.size());
        } else {
            ctx.logs.writeMain(toCp949(path) + " : " + QByteArray::number(messages.size()) +
                              " messages not queued : " + toCp949(ctx.journal.lastError()));
        }
    }
    // Set after a read, whether or not it gave records, as a held template did in the
    // original; the flag reaches Config.dat with its next write.
    if (status != ExclusiveFile::Status::Missing) {
        ctx.settings.config.setCheckAtStart(true);
        ctx.saveServer();
    }
    return queued;
}

int sendBusinessControl(RelayContext& ctx, BusinessKind kind) {
    ctx.bankRows = 0;
    ctx.status.resetBankRows();
    deleteTodaysResults(ctx, kind);
    const int queued = sendBusinessFile(ctx, kind);
    if (!ctx.sendQueue.isEmpty()) ctx.enablePacing(true);
    return queued;
}

}  // namespace karvent
