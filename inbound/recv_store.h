#pragma once
// The receive lists: every message the bank pushed, from before its "1111" until it is in its
// receive file (or rejected). The messages live in the arrival log beside the journal (see
// arrival_log.h), written and synced before their "1111"s go out, several connections' reads
// sharing one sync; what is held in memory is a few counters per list, never the messages.
// The journal (SQLite) keeps what the send queue must agree with: which entries' replies are
// queued, committed with those replies, and the day's count once it is moved there.
//
// Writing records is made crash-safe by a place known for each record before it is written:
// the file and the offset it starts at. When an entry arrives the writer names that place
// (the file's expected end), and the arrival record carries it, so the usual flush writes no
// record of its own before the receive files. A record that goes elsewhere (another file, the
// file changed, a name only known at writing) gets its place written to the log and synced
// first, and the places given at arrival stop counting (a Void record), since they may now
// name bytes written for another entry. An entry found with a place is checked against the
// file: if the record's bytes are there, it was written and is not written again.
//
// Once the receive files are synced, the entries are done: when none is left the log starts a
// new chain over the old one (synced: the old entries can no longer come back), otherwise the
// done ones are listed in a Done record (synced at the end of the flush).
//
// Failures: calls return false with the reason in lastError(); nothing is logged here. A log
// whose sync failed is replaced by a fresh file before anything more is acknowledged.
#include "inbound/arrival_log.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace karvent {

class Journal;
class SendQueue;

class RecvStoreCore {
public:
    explicit RecvStoreCore(Journal& journal);
    Journal& journal() const { return journal_; }

    // Opens the arrival log beside the journal (the journal must be open): reads what a
    // previous run left, moves entries an older version kept in the journal into it, and
    // checks that it belongs to `root` (empty: not checked). False when it cannot be used;
    // belongsTo() then names the root it belongs to, if that was the reason.
    bool open(const QString& root = QString());
    void close();
    bool isOpen() const;
    // Whether syncs reach the disk (the journal's sync setting); the writer then also syncs
    // the receive files before their entries go.
    bool durable() const { return durable_; }
    const QString& belongsTo() const { return otherRoot_; }
    QString logPath() const;
    // Makes the arrival log at logPath belong to `root` (a root that was really moved); a
    // missing log is nothing to adopt. Never while a relay runs on it.
    static bool adopt(const QString& logPath, const QString& root, QString* error);

    // The place the writer will give a message's record, when it can tell at arrival.
    struct Place {
        QString path;
        qint64 offset = -1;
    };
    using Predict = std::function<std::optional<Place>(const QByteArray& list, const QByteArray& message)>;
    // owner: the handle it came from, which takes it back when it lets go of the store.
    void setPredictor(Predict predict, const void* owner) {
        predict_ = std::move(predict);
        predictOwner_ = owner;
    }
    void dropPredictor(const void* owner) {
        if (owner != predictOwner_) return;
        predict_ = nullptr;
        predictOwner_ = nullptr;
    }
    // Whether places given at arrival still count; the count of Void records so far (the
    // writer forgets the file ends it expected when it changes).
    bool predicting() const { return predicting_; }
    int voids() const { return voids_; }

    struct NewEntry {
        QByteArray list;
        QByteArray message;
    };
    // Writes messages behind the log, with the count of messages received on `day` (which
    // may be more: codes without a body). Returns a ticket (0 when nothing could be written):
    // the messages may be acknowledged once arrived(ticket) says Durable.
    quint64 add(const QList<NewEntry>& entries, const QByteArray& day, qint64 received);
    // One sync for everything added since the last one (any other sync of the log serves as
    // well). False: none of that is durable; those entries are dropped (never filed), and the
    // log is replaced before anything more is added.
    bool syncArrivals();
    bool arrivalsPending() const { return !unsynced_.isEmpty() || log_.unsynced(); }
    enum class Arrived { Pending, Durable, Lost };
    Arrived arrived(quint64 ticket) const {
        return ticket == 0 || ticket <= lostBatch_ ? Arrived::Lost
               : ticket <= syncedBatch_        ? Arrived::Durable
                                               : Arrived::Pending;
    }
    // add() and syncArrivals() in one (for tests and tools).
    bool append(const QByteArray& list, const QByteArray& message);

    struct Entry {
        qint64 id = 0;
        QByteArray message;
        QString path;       // where its record may already be: empty when nowhere
        qint64 offset = -1;
        bool replied = false;  // the auto reply is in the send queue
        // The place given when it arrived, while such places hold: empty when none.
        QString plannedPath;
        qint64 plannedOffset = -1;
    };
    // The oldest entries of the list with an id above `after` (entries already handled in
    // this run wait there for their removal to be committed), at most `limit`.
    QList<Entry> head(const QByteArray& list, qint64 after = 0, int limit = 1);
    // Entries of a list, or of all lists with an empty name.
    int count(const QByteArray& list = QByteArray()) const;

    // Steps that run inside commit(); each false on an error.
    struct Intent {
        qint64 id = 0;
        QString path;
        qint64 offset = -1;
    };
    // Where the records of these entries go; the places given at arrival that match need
    // nothing written.
    bool setIntents(const QList<Intent>& intents);
    bool setIntent(qint64 id, const QString& path, qint64 offset) { return setIntents({{id, path, offset}}); }
    bool setReplied(qint64 id);

    // Entries to remove, with the next commit(); until then head() skips them through
    // `after`. Only entries whose records are on disk, or rejected ones, go here.
    void markDone(qint64 id) { done_.append(id); }
    void unmarkDone(qint64 id) { done_.removeAll(id); }
    int doneCount() const { return static_cast<int>(done_.size()); }
    bool hasDone() const { return !done_.isEmpty(); }
    // Runs the steps and removes the entries marked done. Replied marks are committed in the
    // journal with the replies (appended to the send queue in the same transaction); places
    // that need writing are written to the log and synced before this returns.
    bool commit(const std::function<bool()>& steps = [] { return true; }, SendQueue* queue = nullptr,
                const QList<QByteArray>& replies = {});
    // The end of a flush: the removals are put on disk.
    bool settle();

    // Messages received on `day` that the journal's day count does not hold yet.
    qint64 uncounted(const QByteArray& day) const;
    // Moves the synced part of that count into the journal's day count (one commit); counts
    // of other days are dropped.
    bool moveCounts(const QByteArray& day);

    QString lastError() const { return error_; }

private:
    struct Handed {
        QByteArray list;
        qint64 at = 0;     // offset of its arrival record
        quint32 path = 0;  // the place given at arrival
        qint64 offset = -1;
        quint64 seq = 0;   // of its arrival record
    };
    struct Known {
        QString path;
        qint64 offset = -1;
        bool written = false;  // in the log (else the arrival record's place stands for it)
    };
    struct ListState {
        qint64 live = 0;
        qint64 scanFrom = 0;  // offset of the first record that may be a live entry of the list
        QSet<qint64> done;    // done entries at or behind scanFrom
    };

    bool fail(const QString& why);
    QByteArray baseRecord() const;
    bool readLog(const QString& root);
    bool moveJournalRows();
    bool checkRoot(const QString& root);
    void listed(const arrival::Entry& e, qint64 offset);
    bool syncLog();
    std::optional<Handed> locate(qint64 id);
    bool placeValid(const Handed& h) const { return h.path != 0 && h.seq > lastVoidSeq_; }
    quint32 pathNumber(const QString& path);
    QString pathOf(quint32 number) const { return paths_.value(number); }
    bool finish(qint64 id);
    bool voidPlaces();
    bool writePlaces(const QList<Intent>& intents);
    bool startChain();
    bool replaceLog();
    void countSynced();

    Journal& journal_;
    ArrivalLog log_;
    bool open_ = false;
    bool durable_ = true;
    QString root_;
    QString otherRoot_;
    QString error_;
    Predict predict_;
    const void* predictOwner_ = nullptr;

    qint64 nextId_ = 1;
    qint64 liveTotal_ = 0;
    qint64 chainEntries_ = 0;    // arrival records in the chain
    qint64 durableFloor_ = 1;    // no id below it is in the log on disk
    qint64 recoveredMax_ = 0;    // entries up to this id came from a previous run
    QHash<QByteArray, ListState> lists_;
    QHash<qint64, Handed> handed_;  // handed out by head() and not done
    QHash<qint64, Known> known_;    // places a record may be at, for entries not done
    QSet<qint64> replied_;
    QList<qint64> unsynced_;        // added since the last sync
    quint64 batch_ = 0;             // tickets given by add()
    quint64 syncedBatch_ = 0;       // every ticket up to this one is durable...
    quint64 lostBatch_ = 0;         // ...unless it is up to this one
    QList<qint64> done_;
    QList<Intent> pendingIntents_;
    QList<qint64> pendingReplied_;

    // The chain's path numbers; paths places were given for while predicting.
    QHash<QString, quint32> pathNumbers_;
    QHash<quint32, QString> paths_;
    QSet<quint32> predictedPaths_;
    bool predicting_ = true;
    int voids_ = 0;
    quint64 lastVoidSeq_ = 0;
    bool replaceDue_ = false;  // a sync failed: the log is replaced before the next add

    // Day counts not yet in the journal: synced (may move) and written since the last sync.
    QByteArray countDay_;
    qint64 countedSynced_ = 0;
    qint64 countedUnsynced_ = 0;
};

// What the road, the writer and the tools hold: a handle on the one store of a journal's
// arrival log in this process. Handles opened on the same journal share it (the log has one
// writer), so each sees the others' entries at once; the store closes with its last handle.
class RecvStore {
public:
    using Place = RecvStoreCore::Place;
    using Predict = RecvStoreCore::Predict;
    using NewEntry = RecvStoreCore::NewEntry;
    using Arrived = RecvStoreCore::Arrived;
    using Entry = RecvStoreCore::Entry;
    using Intent = RecvStoreCore::Intent;

    explicit RecvStore(Journal& journal);
    ~RecvStore();
    RecvStore(const RecvStore&) = delete;
    RecvStore& operator=(const RecvStore&) = delete;

    // Opens the store, or joins the one already open on this journal. A handle that is open
    // reads the log anew, as a restart would (when it is the store's only handle).
    bool open(const QString& root = QString());
    void close();
    bool isOpen() const { return core_->isOpen(); }
    bool durable() const { return core_->durable(); }
    const QString& belongsTo() const { return core_->belongsTo(); }
    QString logPath() const { return core_->logPath(); }
    static bool adopt(const QString& logPath, const QString& root, QString* error) {
        return RecvStoreCore::adopt(logPath, root, error);
    }

    void setPredictor(Predict predict);
    bool predicting() const { return core_->predicting(); }
    int voids() const { return core_->voids(); }

    quint64 add(const QList<NewEntry>& entries, const QByteArray& day, qint64 received) {
        return core_->add(entries, day, received);
    }
    bool syncArrivals() { return core_->syncArrivals(); }
    bool arrivalsPending() const { return core_->arrivalsPending(); }
    Arrived arrived(quint64 ticket) const { return core_->arrived(ticket); }
    bool append(const QByteArray& list, const QByteArray& message) { return core_->append(list, message); }

    QList<Entry> head(const QByteArray& list, qint64 after = 0, int limit = 1) { return core_->head(list, after, limit); }
    int count(const QByteArray& list = QByteArray()) const { return core_->count(list); }

    bool setIntents(const QList<Intent>& intents) { return core_->setIntents(intents); }
    bool setIntent(qint64 id, const QString& path, qint64 offset) { return core_->setIntent(id, path, offset); }
    bool setReplied(qint64 id) { return core_->setReplied(id); }
    void markDone(qint64 id) { core_->markDone(id); }
    void unmarkDone(qint64 id) { core_->unmarkDone(id); }
    int doneCount() const { return core_->doneCount(); }
    bool hasDone() const { return core_->hasDone(); }
    bool commit(const std::function<bool()>& steps = [] { return true; }, SendQueue* queue = nullptr,
                const QList<QByteArray>& replies = {}) {
        return core_->commit(steps, queue, replies);
    }
    bool settle() { return core_->settle(); }

    qint64 uncounted(const QByteArray& day) const { return core_->uncounted(day); }
    bool moveCounts(const QByteArray& day) { return core_->moveCounts(day); }

    QString lastError() const { return core_->lastError(); }

private:
    void release();

    Journal& journal_;
    std::shared_ptr<RecvStoreCore> core_;
    Predict predict_;
};

}  // namespace karvent
