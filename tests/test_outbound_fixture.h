#pragma once
// A relay's outbound road on a temporary root, driven by hand: a fake clock at
// 2024-01-05 09:30:15.123, the journal in the root's Data folder, and helpers that build
// request records (the small bank on loopback is support/local_bank.h).
#include "core/context.h"
#include "message/header.h"
#include "outbound/outbound_road.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "support/fixtures.h"
#include "support/local_bank.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace karvent::test {

inline const QDateTime kMoment(QDate(2024, 1, 5), QTime(9, 30, 15, 123));
inline constexpr const char* kToday = "20240105";
inline constexpr const char* kStamp = "20240105093015123";

// The names a folder holds, as bytes (QDir cannot show a name that is not UTF-8).
inline QList<QByteArray> namesIn(const QString& dir) {
    QList<QByteArray> out;
    if (DIR* d = ::opendir(QFile::encodeName(dir).constData())) {
        while (const dirent* e = ::readdir(d)) {
            const QByteArray n(e->d_name);
            if (n != "." && n != "..") out.append(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Reads a file whose name is given as bytes.
inline QByteArray readNative(const QByteArray& path) {
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fd);
    return out;
}

// Writes a file under a name given as bytes.
inline bool writeNative(const QByteArray& path, const QByteArray& data) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

// A message of `length` bytes: a header with the given fields, the body filled with `fill`.
inline QByteArray makeMessage(int length, const QByteArray& type, int seq, char fill = 'x',
                              const QByteArray& resp = "    ", const QByteArray& bank = "03") {
    QByteArray m(length, fill);
    m.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(m, Field::BankCode, bank);
    setField(m, Field::MsgType, type);
    setField(m, Field::MsgSeqNo, QByteArray::number(seq).rightJustified(6, '0'));
    setField(m, Field::RespCode, resp);
    return m;
}

// A record of a request file: the message area then CR LF.
inline QByteArray makeRecord(int recordSize, const QByteArray& type, int seq, char fill = 'x') {
    QByteArray r = makeMessage(recordSize, type, seq, fill);
    r[recordSize - 2] = '\r';
    r[recordSize - 1] = '\n';
    return r;
}

struct OutboundRig {
    explicit OutboundRig(int sendPort = 1, int pacing = 100) {
        root.writeConfig(sendPort, 10105, pacing);
        start();
    }
    ~OutboundRig() { stop(); }

    void start() {
        ctx = std::make_unique<RelayContext>(paths, clock);
        loadRecordFile(paths.configFile, ctx->settings.config.bytes.data(), ConfigRecord::kSize, &ctx->logs);
        loadRecordFile(paths.serverFile, ctx->settings.server.bytes.data(), ServerRecord::kSize, &ctx->logs);
        loadRecordFile(paths.errorCodeFile, ctx->settings.errorCodes.bytes.data(), ErrorCodeTable::kSize, &ctx->logs);
        ctx->pacingIntervalMs = ctx->settings.config.sendDelayTime();
        QString error;
        ctx->journal.open(paths.journalFile, true, &error);
        ctx->sendQueue.restore();
        road = std::make_unique<OutboundRoad>(*ctx);
        road->configure();
        // Taken as soon as nothing holds it: the settle time has tests of its own.
        road->setSettleMs(settleMs);
        road->announcePickUp();
    }
    void stop() {
        if (road) road->stop();
        road.reset();
        ctx.reset();
    }
    // A new relay on the same root: what the journal kept comes back.
    void restart() {
        stop();
        start();
    }

    QString sendPath(const QString& name) const { return paths.sendDir + name; }
    bool drop(const QString& name, const QByteArray& data) const { return writeFile(sendPath(name), data); }
    QByteArray sendNative(const QByteArray& name) const { return QFile::encodeName(paths.sendDir) + name; }
    bool dropNative(const QByteArray& name, const QByteArray& data) const { return writeNative(sendNative(name), data); }
    QStringList sent() const { return QDir(paths.sentDir).entryList(QDir::Files, QDir::Name); }
    QStringList inSend() const { return QDir(paths.sendDir).entryList(QDir::Files, QDir::Name); }
    QByteArray monthLog() const { return readAll(root.path(QStringLiteral("202401.log"))); }
    // The queue in order, as the journal holds it (the queue itself shows only its head).
    QList<QByteArray> queued() const {
        QList<QByteArray> out;
        Statement q = ctx->journal.prepare("SELECT msg FROM send_queue ORDER BY id");
        while (q.step()) out.append(q.blob(0));
        return out;
    }

    int settleMs = 0;
    Root root;
    FakeClock clock{kMoment};
    Paths paths = initPaths(root.dir());
    std::unique_ptr<RelayContext> ctx;
    std::unique_ptr<OutboundRoad> road;
};

}  // namespace karvent::test
