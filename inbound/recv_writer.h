#pragma once
// The flush when the bank hangs up: every receive list, in the flush order of recvKinds,
// into its receive files by the one procedure SaveRecvList, with the auto replies.
//
// Every record's place (file and offset) is known before it is written: most were named when
// their message arrived (predict(): the file's expected end, carried by the arrival record),
// the others are written to the arrival log in one commit per batch, with the replies that go
// before the records. The records of a batch are then appended in order, each file opened once
// for the records of it that follow each other (a record whose file is not where its place says
// gets a corrected place first); each file is synced before it is closed, then the Recv folder
// once for a new name, and one commit queues the replies that follow the records and removes
// the entries. A crash or a power cut anywhere leaves entries whose places tell whether their
// records are in the files.
//
// Failures: a file that cannot be opened or written, or a sync that fails, keeps its entries
// (and those behind them) for the next flush; each is logged in the main log.
#include "inbound/recv_kinds.h"
#include "inbound/recv_store.h"

#include "platform/durable.h"
#include "platform/exclusive_file.h"

#include <QHash>

#include <functional>
#include <optional>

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
    // Runs first in every flush: what has arrived is made durable (and acknowledged) before
    // any of it is filed. Without it the flush syncs the arrivals itself.
    void setBeforeFlush(std::function<void()> before) { beforeFlush_ = std::move(before); }
    bool flushing() const { return running_; }
    // At the close: a running flush stops after its current record.
    void stop() { stopped_ = true; }

    // Messages of one list planned and committed together.
    static constexpr int kBatch = 512;
    // Time the fallback file gets to open (the platform's lock fallback needs a retry).
    static constexpr int kFallbackOpenMs = 50;
    // Files whose expected end is kept for the places given at arrival.
    static constexpr qsizetype kMaxProjected = 1024;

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
    // The file records are being appended to, held across the records of a batch that go to it.
    struct Held {
        ExclusiveFile file;
        qint64 end = 0;  // where the next record starts
    };

    void runFlush();
    // The place a message's record will get, when its name does not depend on the moment of
    // writing: the file's expected end, advanced by the record.
    std::optional<RecvStore::Place> predict(const QByteArray& list, const QByteArray& msg);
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
    // The same without side effects; empty also when it depends on the moment of writing.
    QString predictableName(const RecvKind& kind, const Plan& plan, const QByteArray& msg);
    void refreshDatedNames(const RecvKind& kind, const QByteArray& msg);
    // The dated names of the last record set, and what they were made from.
    struct DatedNames {
        QString dir;
        QByteArray base, day;
        QString dat, bak;
    } names_;
    void reject(const RecvStore::Entry& e);
    // Appends the record to the main file (waiting for it) or the fallback file.
    bool writeRecord(Item& it, Held& held);
    // Opens the record's file for held (the main file, waiting for it, else the fallback).
    bool openFor(const Item& it, Held& held);
    // Syncs (when durable) and closes the held file.
    void release(Held& held);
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
    // Files written since the last syncFiles(), and whether they are synced.
    enum class Touched { NeedsSync, Synced, Failed };
    QHash<QString, Touched> touched_;
    QList<FileId> unnamed_;  // synced files whose names may not be on disk yet
    // Where the next record of a file will start, for the places given at arrival; forgotten
    // when the store voids them.
    QHash<QString, qint64> projected_;
    int voids_ = 0;
    std::function<void()> beforeFlush_;
    bool running_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

}  // namespace karvent
