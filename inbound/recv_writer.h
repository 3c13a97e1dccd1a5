#pragma once
// ServerSocketClientDisconnect's flush: every receive list, in the flush order of RecvKinds,
// into its receive files by the one procedure SaveRecvList, with the auto replies.
#include "inbound/recv_kinds.h"
#include "inbound/recv_store.h"

namespace karvent {

struct RelayContext;
class ExclusiveFile;

class Logs;

// A monthly line whose failure is noted in the main log instead of breaking the caller.
void WriteMonthLogNoted(Logs& logs, const QByteArray& text, bool error = false);

class RecvWriter {
public:
    RecvWriter(RelayContext& ctx, RecvStore& store);

    // Writes every list. A flush requested while one runs (a disconnect served from inside
    // the file wait) is not nested: the running flush goes round once more when it ends.
    void flush();
    bool flushing() const { return running_; }
    // FormClose: a running flush stops after its current record.
    void stop() { stopped_ = true; }

    // Time the fallback file gets to open (the platform's lock fallback needs a retry).
    static constexpr int kFallbackOpenMs = 50;

private:
    enum class Result { Done, Kept };

    void runFlush();
    void SaveRecvList(const RecvKind& kind);
    Result handle(const RecvKind& kind, const RecvStore::Entry& e);
    Result handleYer(const RecvKind& kind, const RecvStore::Entry& e);

    struct Target {
        QString main;      // empty: straight to the fallback
        QString fallback;
    };
    // The main file of the kind's own rule; empty when the bank's name is not a plain one.
    QString mainName(const RecvKind& kind, const QByteArray& msg, const QString& datedBase);
    Result reject(const RecvStore::Entry& e);
    // Queues the reply now, marked in the same commit (once per message, however often the
    // message is handled).
    bool queueReply(const RecvStore::Entry& e, const QByteArray& reply);
    // Puts the record into the main file (waiting for it) or the fallback file, the intent
    // committed before the append. path: the file written.
    Result writeRecord(const RecvStore::Entry& e, const QByteArray& record, const Target& t, QString* path);
    bool appendAt(ExclusiveFile& f, const RecvStore::Entry& e, const QByteArray& record);
    // An entry with an intent: whether its record is already at that offset of that file.
    // A record cut short at the end of the file is completed; Later: the file is busy.
    enum class Found { Written, Absent, Later };
    Found checkWritten(const RecvStore::Entry& e, const QByteArray& record);
    // Logs, the reply that follows the write, and the removal.
    Result written(const RecvKind& kind, const RecvStore::Entry& e, const QByteArray& record, const QString& path,
                   const QByteArray& replyAfter);

    void ensureExists(const QString& path);

    RelayContext& ctx_;
    RecvStore& store_;
    bool running_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

}  // namespace karvent
