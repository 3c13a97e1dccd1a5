#pragma once
// The flush when the bank hangs up: every receive list, in the flush order of recvKinds,
// into its receive files by the one procedure SaveRecvList, with the auto replies.
//
// A list is written in batches of its oldest messages. For each batch: one commit puts the
// intent of every record (target and offset) into the journal and queues the replies that
// go before the records; the records are then appended one by one, each file opened for one
// record (a record whose file is not where its intent says gets a corrected intent first);
// finally the files and the Recv folder are synced and one commit queues the replies that
// follow the records and deletes the entries. A crash or a power cut anywhere leaves entries
// whose intents tell whether their records are in the files.
//
// Failures: a file that cannot be opened or written, or a sync that fails, keeps its entries
// (and those behind them) for the next flush; each is logged in the main log.
#include "inbound/recv_kinds.h"
#include "inbound/recv_store.h"

#include <QSet>

namespace karvent {

struct RelayContext;
class Logs;

// A monthly line whose failure is noted in the main log instead of breaking the caller.
void writeMonthNoted(Logs& logs, const QByteArray& text, bool error = false);

class RecvWriter {
public:
    RecvWriter(RelayContext& ctx, RecvStore& store);

    // Writes every list. A flush requested while one runs (a disconnect served from inside
    // the file wait) is not nested: the running flush goes round once more when it ends.
    void flush();
    bool flushing() const { return running_; }
    // At the close: a running flush stops after its current record.
    void stop() { stopped_ = true; }

    // Messages of one list planned and committed together.
    static constexpr int kBatch = 512;
    // Time the fallback file gets to open (the platform's lock fallback needs a retry).
    static constexpr int kFallbackOpenMs = 50;

    // What the writer decides for a message before touching any file.
    enum class NameChoice {
        KindRule,   // the kind's rule with the options
        DatedOnly,  // the dated name whatever the options say
        YerC,       // "YER_C" + date
    };
    struct Plan {
        bool reject = false;
        NameChoice names = NameChoice::KindRule;
        QByteArray replyBefore;    // queued before the record is written
        QByteArray replyAfter;     // queued after it
        bool logMainName = false;  // the main file's path goes to the main log first
    };

private:
    struct Item {
        RecvStore::Entry e;
        Plan plan;
        QByteArray record;
        QString main, fallback;  // main empty: straight to the fallback
        QString path;            // the intent's file and offset
        qint64 offset = 0;
        bool written = false;    // already in its file (found so after a crash)
    };

    void runFlush();
    void SaveRecvList(const RecvKind& kind);
    // Handles the batch's messages up to the first whose reply would overtake an earlier
    // one, and sets last to the id of the last message it took. False when a message stays
    // for the next flush (the list stops there, whatever last says).
    bool writeBatch(const RecvKind& kind, const QList<RecvStore::Entry>& batch, qint64& last);
    Plan planFor(const RecvKind& kind, const QByteArray& msg) const;
    void setTarget(const RecvKind& kind, Item& it);
    // The main file of the kind's own rule (the dated one unless the settings say otherwise);
    // empty when the bank's name is not a plain one.
    QString mainName(const RecvKind& kind, const QByteArray& msg);
    // The dated names of the last record set, and what they were made from.
    struct DatedNames {
        QString dir;
        QByteArray base, day;
        QString dat, bak;
    } names_;
    void reject(const RecvStore::Entry& e);
    // Appends the record to the main file (waiting for it) or the fallback file.
    bool writeRecord(Item& it);
    // An entry with an intent: whether its record is already at that offset of that file.
    // A record cut short at the end of the file is completed; Later: the file is busy.
    enum class Found { Written, Absent, Later };
    Found checkWritten(const RecvStore::Entry& e, const QByteArray& record);
    // Creates a missing file empty; true when it did.
    bool ensureExists(const QString& path);
    // Puts what was written on disk, the files' names included, before the entries go. False
    // when a file or the folder could not be synced (logged once, shown by the status).
    bool syncFiles();

    RelayContext& ctx_;
    RecvStore& store_;
    QSet<QString> touched_;  // files written since the last sync
    bool running_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

}  // namespace karvent
