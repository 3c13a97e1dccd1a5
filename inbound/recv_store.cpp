/*
 * Keeps the messages that arrive for each list in an append-only arrival log beside the journal,
 * until they are filed. `add` puts a batch of arrival records in the log and returns a ticket.
 * `syncArrivals` makes it durable; on failure it drops the batch's entries and sets `replaceDue_`.
 * `head` hands out the entries still waiting, in log order, with the places they are or may be
 * filed at. `commit` runs the caller's steps and records reply marks in the journal. It then
 * writes the intended places to the log and retires the entries in `done_`, starting a new chain
 * once nothing waits. A per-day received count is kept in the log too; `moveCounts` moves its
 * synced part into the journal with a generation:sequence mark so that it is not counted twice on
 * reopen. `RecvStore` handles share one open core per log path in the process.
 */
#include "inbound/recv_store.h"

#include "core/day_counts.h"
#include "core/journal.h"
#include "core/send_queue.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QIODevice>

#include <algorithm>

namespace karvent {
namespace {

// A chain that holds more entries than this, less than half of them live, is replaced by one
// holding only those (the log would otherwise grow for as long as one entry stays).
constexpr qint64 kCompactEntries = 4096;
// Done records are written once this many ids wait, so that memory stays small in a long flush.
constexpr qsizetype kDoneWrite = 4096;

// The intents an older version kept in the journal (a row per batch): the paths once each,
// then (id, offset, path index) per entry; a later row overrides an earlier one.
void decodeJournalIntents(const QByteArray& data, QHash<qint64, RecvStoreCore::Intent>& into) {
    // Decodes one journal row. Version 6.0 is fixed so the row reads the same under any newer Qt.
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 pathCount = 0;
    in >> pathCount;
    // Each path takes at least one byte of the row, so a count larger than the row's byte size
    // cannot be real, and the row is ignored.
    if (in.status() != QDataStream::Ok || pathCount > static_cast<quint32>(data.size())) return;
    QList<QString> paths;
    for (quint32 k = 0; k < pathCount; ++k) {
        QByteArray p;
        in >> p;
        paths.append(QString::fromUtf8(p));
    }
    quint32 n = 0;
    in >> n;
    if (in.status() != QDataStream::Ok || n > static_cast<quint32>(data.size())) return;
    // Read into a local hash and merged only once the whole row decodes, so a truncated or corrupt
    // row contributes nothing.
    QHash<qint64, RecvStoreCore::Intent> read;
    for (quint32 k = 0; k < n; ++k) {
        RecvStoreCore::Intent i;
        quint32 pathIndex = 0;
        in >> i.id >> i.offset >> pathIndex;
        // A failed read or an out-of-range path index abandons the whole row.
        if (in.status() != QDataStream::Ok || pathIndex >= pathCount) return;
        i.path = paths[pathIndex];
        read.insert(i.id, i);
    }
    // QHash::insert of a hash replaces existing ids, which is how a later row overrides an earlier
    // one.
    into.insert(read);
}

// True when the journal has a table of that name; the statement is reset before it goes out of
// scope.
bool hasTable(Journal& j, const char* table) {
    Statement q = j.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bindText(1, table);
    const bool found = q.step();
    q.reset();
    return found;
}

bool hasColumn(Journal& j, const char* table, const char* column) {
    Statement q = j.prepare(QByteArray("PRAGMA table_info(") + table + ")");
    while (q.step()) {
        if (q.blob(1) == column) {
            q.reset();
            return true;
        }
    }
    return false;
}

// Paths go into the log in the platform's file-name encoding and come back through
// QFile::decodeName.
QByteArray nativeOf(const QString& path) { return QFile::encodeName(path); }

// The same working root, also when named through a link that leads to it.
bool sameRoot(const QString& named, const QString& root) {
    // An exact match needs no file system access.
    if (named == root) return true;
    const QString real = QDir(named).canonicalPath();
    // The root is compared with a trailing slash: named "/w/link" resolving to "/w/real" matches
    // root "/w/real/". A name that does not exist has an empty canonical path and never matches.
    return !real.isEmpty() && real + QLatin1Char('/') == root;
}

}  // namespace

// A core starts closed; `open` must succeed before it holds any state.
RecvStoreCore::RecvStoreCore(Journal& journal) : journal_(journal) {}

namespace {

// The open store of each arrival log in this process, by the log's path.
QHash<QString, std::weak_ptr<RecvStoreCore>>& openStores() {
    // Weak pointers, so this map never keeps a store open: once the last handle lets go, the
    // entry's lock() yields null.
    static QHash<QString, std::weak_ptr<RecvStoreCore>> stores;
    return stores;
}

}  // namespace

// Each handle starts with a core of its own, unopened, until `open` finds a shared one or opens
// this one.
RecvStore::RecvStore(Journal& journal) : journal_(journal), core_(std::make_shared<RecvStoreCore>(journal)) {}

RecvStore::~RecvStore() { release(); }

void RecvStore::release() {
    // This handle's predictor is taken off the core first, because the core may live on for other
    // handles.
    core_->dropPredictor(this);
    // The last handle closes the store (and lets go of the log's lock).
    if (core_.use_count() == 1) core_->close();
}

// A fresh unopened core replaces the old one, so this handle no longer shares state with the
// others.
void RecvStore::close() {
    release();
    core_ = std::make_shared<RecvStoreCore>(journal_);
}

void RecvStore::setPredictor(Predict predict) {
    predict_ = std::move(predict);
    core_->setPredictor(predict_, this);
}

// `close` runs first, so a reopened handle never keeps the old core.
bool RecvStore::open(const QString& root) {
    close();
    const QString path = ArrivalLog::pathFor(journal_.path());
    if (const std::shared_ptr<RecvStoreCore> shared = openStores().value(path).lock();
        shared && shared->isOpen() && &shared->journal() == &journal_) {
        // Another handle already has this log open on the same Journal object: share its core
        // rather than open the log twice.
        core_ = shared;
    } else if (!core_->open(root)) {
        return false;
    } else {
        openStores().insert(path, core_);
    }
    // The predictor is set again because `close` swapped the core.
    if (predict_) core_->setPredictor(predict_, this);
    return true;
}

QString RecvStoreCore::logPath() const { return ArrivalLog::pathFor(journal_.path()); }

// Marks an existing log as belonging to `root` by appending a Root record and syncing it. A
// missing file needs nothing, and a log that will not open reports why through `error`.
bool RecvStoreCore::adopt(const QString& logPath, const QString& root, QString* error) {
    if (!QFile::exists(logPath)) return true;
    ArrivalLog log;
    if (!log.open(logPath, true, nullptr, arrival::encodeBase({nativeOf(root), {}, 0}), error)) return false;
    log.add(ArrivalLog::Root, nativeOf(root));
    return log.sync(error);
}

// Closed either way if the journal under it has closed, even while `open_` is still set.
bool RecvStoreCore::isOpen() const { return open_ && journal_.isOpen(); }

bool RecvStoreCore::fail(const QString& why) {
    error_ = why;
    return false;
}

// The first record of every chain. It carries the root and today's whole count (synced and
// unsynced), so a new chain loses none of the count.
QByteArray RecvStoreCore::baseRecord() const {
    return arrival::encodeBase({nativeOf(root_), countDay_, countedSynced_ + countedUnsynced_});
}

// Drops all in-memory state and the log. The day counts, the error and the ids are left as they
// are; `open` resets those.
void RecvStoreCore::close() {
    log_.close();
    open_ = false;
    lists_.clear();
    handed_.clear();
    known_.clear();
    replied_.clear();
    unsynced_.clear();
    done_.clear();
    pathNumbers_.clear();
    paths_.clear();
    predictedPaths_.clear();
}

// Order matters: read the log, lift `nextId_` past the reply marks, migrate any old journal rows,
// then prune the reply marks below the durable floor.
bool RecvStoreCore::open(const QString& root) {
    close();
    error_.clear();
    otherRoot_.clear();
    root_ = root;
    // Ids start at 1; `readLog` moves them past every id the log holds.
    liveTotal_ = chainEntries_ = recoveredMax_ = 0;
    nextId_ = durableFloor_ = 1;
    lastVoidSeq_ = 0;
    predicting_ = true;
    replaceDue_ = false;
    countDay_.clear();
    countedSynced_ = countedUnsynced_ = 0;
    if (!journal_.isOpen()) return fail(QStringLiteral("journal not open"));
    {
        Statement q = journal_.prepare("PRAGMA synchronous");
        // The log syncs to disk unless the journal runs with synchronous = OFF (0). No answer
        // counts as durable.
        durable_ = !q.step() || q.int64(0) != 0;
        q.reset();
    }
    if (!journal_.exec("CREATE TABLE IF NOT EXISTS recv_replied(id INTEGER PRIMARY KEY)")) {
        return fail(journal_.lastError());
    }
    if (!readLog(root)) {
        log_.close();
        return false;
    }
    open_ = true;
    // No new entry takes the id of one whose reply is marked queued.
    Statement& last = journal_.cached("SELECT coalesce(max(id), 0) FROM recv_replied");
    // Ids of queued replies are never reused, even if the log that named them was replaced.
    if (last.step()) nextId_ = qMax(nextId_, last.int64(0) + 1);
    last.reset();
    // With nothing waiting, no id below `nextId_` can still need its reply mark.
    if (liveTotal_ == 0) durableFloor_ = nextId_;
    // On failure the core closes completely, so a half-migrated store is never used.
    if (!moveJournalRows()) {
        close();
        return false;
    }
    // The replies queued for entries still waiting; marks of entries long gone are let go.
    Statement& old = journal_.cached("DELETE FROM recv_replied WHERE id < ?");
    // Marks below the floor belong to entries long filed and can go.
    old.bind(1, durableFloor_).step();
    Statement& q = journal_.cached("SELECT id FROM recv_replied");
    while (q.step()) replied_.insert(q.int64(0));
    // Predicted places are offered only while nothing waits from before; otherwise they stay off
    // until `startChain` turns them back on.
    predicting_ = liveTotal_ == 0;
    return true;
}

// Two passes. The first, during open, collects roots, path numbers, counts, intents, done ids and
// the last Void. The second, once `done` is complete, builds each list's waiting entries.
bool RecvStoreCore::readLog(const QString& root) {
    // Where the journal's day count stops in the log: generation and sequence number.
    quint64 markGen = 0, markSeq = 0;
    {
        // The value is "generation:sequence"; a missing or malformed value leaves 0:0.
        Statement q = journal_.prepare("SELECT value FROM meta WHERE key = 'recv_counted'");
        if (q.step()) {
            // A blob of another form leaves the mark at 0:0.
            const QList<QByteArray> parts = q.blob(0).split(':');
            if (parts.size() == 2) {
                markGen = parts[0].toULongLong();
                markSeq = parts[1].toULongLong();
            }
            q.reset();
        }
    }
    QString chainRoot;
    QSet<qint64> done;
    QHash<QByteArray, qint64> countsAll, countsAfterMark;
    QByteArray lastDay;
    qint64 maxId = 0;
    // Undecodable records are skipped rather than failing the open.
    const ArrivalLog::Visit each = [&](const ArrivalLog::Record& r) {
        switch (r.type) {
        case ArrivalLog::Base: {
            arrival::Base b;
            if (!arrival::decodeBase(r.payload, &b)) break;
            chainRoot = QFile::decodeName(b.root);
            // A chain's base carries the count of its day; it is added like any Count record.
            if (!b.day.isEmpty()) {
                countsAll[b.day] += b.carried;
                lastDay = b.day;
            }
            break;
        }
        case ArrivalLog::Root: chainRoot = QFile::decodeName(r.payload); break;
        case ArrivalLog::PathName: {
            quint32 n = 0;
            QByteArray path;
            if (!arrival::decodePathName(r.payload, &n, &path)) break;
            paths_.insert(n, QFile::decodeName(path));
            pathNumbers_.insert(QFile::decodeName(path), n);
            break;
        }
        case ArrivalLog::Arrival: {
            qint64 id = 0;
            QByteArray list;
            if (!arrival::decodeEntryHead(r.payload, &id, &list)) break;
            maxId = qMax(maxId, id);
            ++chainEntries_;
            break;
        }
        case ArrivalLog::Count: {
            QByteArray day;
            qint64 n = 0;
            if (!arrival::decodeCount(r.payload, &day, &n)) break;
            countsAll[day] += n;
            // Counts past the mark are not yet in the journal. With mark 3:120 in generation 3,
            // Counts at seq 100 (5) and seq 130 (2) leave 2.
            if (r.seq > markSeq) countsAfterMark[day] += n;
            lastDay = day;
            break;
        }
        case ArrivalLog::Intents: {
            QByteArray path;
            QList<arrival::Place> places;
            if (!arrival::decodeIntents(r.payload, &path, &places)) break;
            const QString p = QFile::decodeName(path);
            // Places read from Intents records are in the log itself, so they count as written.
            for (const arrival::Place& pl : std::as_const(places)) known_.insert(pl.id, {p, pl.offset, true});
            break;
        }
        case ArrivalLog::Done: {
            QList<qint64> ids;
            // Done records may name the same id more than once; the set keeps one.
            if (arrival::decodeIds(r.payload, &ids)) done.unite(QSet<qint64>(ids.cbegin(), ids.cend()));
            break;
        }
        // Predictions in Arrival records older than this sequence number are no longer trusted.
        case ArrivalLog::Void: lastVoidSeq_ = r.seq; break;
        default: break;
        }
        return true;
    };
    QString why;
    // The visitor runs while the log opens; a new log starts with the base record.
    if (!log_.open(logPath(), durable_, each, baseRecord(), &why)) return fail(why);

    // The day count the chain holds beyond what the journal counted.
    const QHash<QByteArray, qint64>& counts = log_.generation() == markGen ? countsAfterMark : countsAll;
    // Only the last day's count is kept; counts of earlier days are not shown any more.
    countDay_ = lastDay;
    // A different generation means the mark belongs to an older chain, so every count in this
    // chain is still owed to the journal.
    countedSynced_ = counts.value(lastDay);

    // Which entries wait, list by list, in order.
    qint64 minLive = 0;
    // Ids only grow in the log, so the first live entry found is the smallest live id.
    const bool scanned = log_.scan(0, [&](const ArrivalLog::Record& r) {
        if (r.type != ArrivalLog::Arrival) return true;
        arrival::Entry e;
        if (!arrival::decodeEntry(r.payload, &e)) return true;
        // Done entries before a list's first live entry need no mark, because `scanFrom` starts
        // after them.
        if (done.contains(e.id)) {
            // Behind the list's first waiting entry: head() must step over it.
            if (const auto l = lists_.find(e.list); l != lists_.end() && l->live > 0) l->done.insert(e.id);
            return true;
        }
        ListState& l = lists_[e.list];
        // Each list's reading starts at its first waiting entry.
        if (l.live == 0) l.scanFrom = r.offset;
        ++l.live;
        ++liveTotal_;
        if (minLive == 0) minLive = e.id;
        // Only predictions written after the last Void still stand.
        if (e.path != 0 && r.seq > lastVoidSeq_) predictedPaths_.insert(e.path);
        return true;
    }, &why);
    if (!scanned) return fail(why);
    // Places of filed entries are not needed any more.
    for (auto it = known_.begin(); it != known_.end();) it = done.contains(it.key()) ? known_.erase(it) : std::next(it);
    // Ids up to here come from an earlier run; their predicted places may already have been used.
    recoveredMax_ = maxId;
    nextId_ = maxId + 1;
    // The smallest waiting id, or the next id when nothing waits.
    durableFloor_ = minLive > 0 ? minLive : nextId_;
    return checkRoot(root);
}

// Takes the root the log was last given by its last Base or Root record.
bool RecvStoreCore::checkRoot(const QString& root) {
    QString named;
    const bool read = log_.scan(0, [&](const ArrivalLog::Record& r) {
        arrival::Base b;
        if (r.type == ArrivalLog::Base && arrival::decodeBase(r.payload, &b)) named = QFile::decodeName(b.root);
        if (r.type == ArrivalLog::Root) named = QFile::decodeName(r.payload);
        return true;
    }, &error_);
    if (!read) return false;
    // An empty root on either side, or the same directory, is accepted as it is.
    if (root.isEmpty() || named.isEmpty() || sameRoot(named, root)) return true;
    // With entries waiting, a log from another root is refused, and `otherRoot_` records which
    // root it named.
    if (liveTotal_ > 0) {
        // Copied from another root: its messages would be filed from both.
        otherRoot_ = named;
        return fail(QStringLiteral("%1 belongs to the working root %2").arg(logPath(), named));
    }
    // Nothing of the other root's waits: the log is simply this root's from now on.
    log_.add(ArrivalLog::Root, nativeOf(root));
    // `fail` writes `error_` to itself here and returns false.
    return log_.sync(&error_) || fail(error_);
}

// Moves the rows of an older journal table into the log. The log is synced before the tables are
// dropped, so a crash between the two only repeats the move, and this step recognises rows already
// moved.
bool RecvStoreCore::moveJournalRows() {
    // No old table: nothing to migrate.
    if (!hasTable(journal_, "recv_list")) return true;
    // Rows an earlier attempt moved already (it stopped before the journal let go of them).
    QHash<qint64, QPair<qint64, QByteArray>> moved;
    QString why;
    // The `fromRow` field of an Arrival record maps the journal row to the id it was given.
    if (!log_.scan(0, [&](const ArrivalLog::Record& r) {
            arrival::Entry e;
            // Only records carrying a journal row number come from a migration.
            if (r.type == ArrivalLog::Arrival && arrival::decodeEntry(r.payload, &e) && e.fromRow != 0) {
                moved.insert(e.fromRow, {e.id, e.list});
            }
            return true;
        }, &why)) {
        return fail(why);
    }
    QHash<qint64, Intent> intents;
    // Older tables may lack the place or reply columns; the SELECT fills those slots with NULL or
    // 0 so the column indexes stay the same.
    const bool placed = hasColumn(journal_, "recv_list", "path") && hasColumn(journal_, "recv_list", "offset");
    const bool replied = hasColumn(journal_, "recv_list", "replied");
    if (hasTable(journal_, "recv_intent")) {
        Statement q = journal_.prepare("SELECT data FROM recv_intent ORDER BY seq");
        while (q.step()) decodeJournalIntents(q.blob(0), intents);
    }
    // Columns 3 and 4 are the place and column 5 is the reply flag, whichever schema the table
    // has.
    const QByteArray select = QByteArray("SELECT id, list, msg") + (placed ? ", path, offset" : ", NULL, NULL") +
                              (replied ? ", replied" : ", 0") + " FROM recv_list ORDER BY id";
    Statement rows = journal_.prepare(select.constData());
    QList<qint64> repliedIds;
    int count = 0;
    while (rows.step()) {
        const qint64 row = rows.int64(0);
        const QByteArray list = rows.blob(1);
        const auto was = moved.constFind(row);
        qint64 id = 0;
        // Already moved under the same list: reuse that id instead of appending the row twice.
        if (was != moved.cend() && was->second == list) {
            id = was->first;
        } else {
            // The row's own id where it can keep it (ids only ever grow in the log).
            id = qMax(row, nextId_);
            // Example: with `nextId_` 10, row 7 gets id 10 and `nextId_` becomes 11, while row 25
            // keeps 25 and `nextId_` becomes 26.
            nextId_ = id + 1;
            arrival::Entry e;
            e.id = id;
            e.list = list;
            e.message = rows.blob(2);
            e.fromRow = row;
            const qint64 at = log_.add(ArrivalLog::Arrival, arrival::encodeEntry(e));
            listed(e, at);
            ++chainEntries_;
        }
        Intent place;
        // The intents keep the row id as their id. An intent overrides the row's own place
        // columns, and an empty path means no place.
        if (const auto i = intents.constFind(row); i != intents.cend()) {
            place = *i;
        } else if (!rows.blob(3).isEmpty()) {
            // The Intent is built from the row id, the path and the offset.
            place = {row, QString::fromUtf8(rows.blob(3)), rows.int64(4)};
        }
        if (!place.path.isEmpty()) {
            log_.add(ArrivalLog::Intents, arrival::encodeIntents(nativeOf(place.path), {{id, place.offset}}));
            known_.insert(id, {place.path, place.offset, true});
        }
        // Reply marks are written to the journal only after the log is synced.
        if (rows.int64(5) != 0) repliedIds.append(id);
        ++count;
        // Every 512 rows the queued records are written out, so a large table does not pile up in
        // memory.
        if (log_.hasQueued() && count % 512 == 0 && !log_.write(&why)) return fail(why);
    }
    if (!rows.ok()) return fail(journal_.lastError());
    // The rows must be on disk before the journal drops them.
    if (!log_.sync(&why)) return fail(why);
    // In the log and on disk: the journal lets go of them, keeping which replies are queued.
    const bool ok = journal_.transaction([&] {
        Statement& ins = journal_.cached("INSERT OR IGNORE INTO recv_replied(id) VALUES(?)");
        for (qint64 id : std::as_const(repliedIds)) {
            ins.bind(1, id).step();
            if (!ins.ok()) return false;
        }
        // `recv_intent` may not exist, hence IF EXISTS.
        return journal_.exec("DROP TABLE recv_list") && journal_.exec("DROP TABLE IF EXISTS recv_intent");
    });
    if (!ok) return fail(journal_.lastError());
    predicting_ = false;
    return true;
}

// Counts one more waiting entry in its list. The list's first waiting entry sets where `head`
// starts reading, and done marks left from before are cleared because they all lie behind it.
void RecvStoreCore::listed(const arrival::Entry& e, qint64 offset) {
    ListState& l = lists_[e.list];
    if (l.live == 0) {
        l.scanFrom = offset;
        l.done.clear();
    }
    ++l.live;
    ++liveTotal_;
}

// Gives each path a number for the current chain.
quint32 RecvStoreCore::pathNumber(const QString& path) {
    const auto it = pathNumbers_.constFind(path);
    if (it != pathNumbers_.cend()) return *it;
    // Numbers start at 1 and follow the map's size, because 0 means "no place" in an Arrival
    // record.
    const quint32 n = static_cast<quint32>(pathNumbers_.size()) + 1;
    pathNumbers_.insert(path, n);
    paths_.insert(n, path);
    // The PathName record is only queued; it reaches the file with the next write, ahead of the
    // arrivals that use the number.
    log_.add(ArrivalLog::PathName, arrival::encodePathName(n, nativeOf(path)));
    return n;
}

// Returns 0 on failure. Otherwise it returns a ticket that grows with each batch; the entries are
// written to the log but not yet synced.
quint64 RecvStoreCore::add(const QList<NewEntry>& entries, const QByteArray& day, qint64 received) {
    if (!isOpen()) {
        fail(QStringLiteral("journal not open"));
        return 0;
    }
    // A log whose last sync failed is replaced before anything new goes in.
    if (replaceDue_ && !replaceLog()) return 0;
    struct Added {
        arrival::Entry e;
        qint64 offset;
    };
    QList<Added> added;
    added.reserve(entries.size());
    QList<QString> newPaths;
    for (const NewEntry& n : entries) {
        arrival::Entry e;
        // Ids are taken from `nextId_` here, but `nextId_` advances only after a successful write:
        // with `nextId_` 40, three entries get 40, 41 and 42, and `nextId_` becomes 43.
        e.id = nextId_ + added.size();
        e.list = n.list;
        e.message = n.message;
        // A prediction is asked only while predictions are on; the entry records the path number
        // and the offset.
        if (predicting_ && predict_) {
            if (const std::optional<Place> place = predict_(n.list, n.message)) {
                // Paths numbered in this batch, so a failed write can take back their numbers.
                if (!pathNumbers_.contains(place->path)) newPaths.append(place->path);
                e.path = pathNumber(place->path);
                e.offset = place->offset;
            }
        }
        // The offset of each record is kept so `listed` can set a list's starting point.
        const qint64 at = log_.add(ArrivalLog::Arrival, arrival::encodeEntry(e));
        added.append({std::move(e), at});
    }
    // The day's received count travels in the same write as the entries.
    if (received > 0) log_.add(ArrivalLog::Count, arrival::encodeCount(day, received));
    QString why;
    // On a failed write, none of the batch is listed and the ids are not used up.
    if (!log_.write(&why)) {
        // The places given are now ahead of what the files will get: no more until the log
        // starts a new chain (those of earlier entries still hold).
        for (const QString& p : std::as_const(newPaths)) paths_.remove(pathNumbers_.take(p));
        // Predictions stop, and the void counter is raised.
        if (predicting_) {
            predicting_ = false;
            ++voids_;
        }
        fail(why);
        return 0;
    }
    // Only now do the entries wait. They stay in `unsynced_` until `syncLog` settles them either
    // way.
    for (const Added& a : std::as_const(added)) {
        listed(a.e, a.offset);
        if (a.e.path != 0) predictedPaths_.insert(a.e.path);
        unsynced_.append(a.e.id);
    }
    chainEntries_ += added.size();
    nextId_ += added.size();
    if (received > 0) {
        // A batch for a new day restarts both counts: with the old day's counts nonzero and 3
        // received on a new day, synced becomes 0 and unsynced 3.
        if (day != countDay_) {
            countDay_ = day;
            countedSynced_ = countedUnsynced_ = 0;
        }
        countedUnsynced_ += received;
    }
    // `batch_` is compared with `syncedBatch_` and `lostBatch_`, which the sync steps set.
    return ++batch_;
}

// Moves the unsynced count into the synced count, once the records holding it are known to be on
// disk.
void RecvStoreCore::countSynced() {
    countedSynced_ += countedUnsynced_;
    countedUnsynced_ = 0;
}

// On success, every batch up to the current ticket is durable.
bool RecvStoreCore::syncLog() {
    QString why;
    if (log_.sync(&why)) {
        unsynced_.clear();
        countSynced();
        // All tickets up to this batch are on disk.
        syncedBatch_ = batch_;
        return true;
    }
    // Not known to be on disk: never acknowledged, so never filed either.
    for (qint64 id : std::as_const(unsynced_)) finish(id);
    unsynced_.clear();
    countedUnsynced_ = 0;
    // Tickets up to this batch are lost.
    lostBatch_ = batch_;
    // The next `add` or `settle` replaces the log, so records of unknown state do not stay in the
    // chain.
    replaceDue_ = true;
    return fail(why);
}

bool RecvStoreCore::syncArrivals() { return open_ ? syncLog() : fail(QStringLiteral("journal not open")); }

// Adds one entry with no count, then syncs. It succeeds only if `arrived` reports the ticket as
// Durable.
bool RecvStoreCore::append(const QByteArray& list, const QByteArray& message) {
    const quint64 ticket = add({{list, message}}, QByteArray(), 0);
    // A zero ticket means `add` failed, and the sync is skipped.
    return ticket != 0 && syncArrivals() && arrived(ticket) == Arrived::Durable;
}

// Returns up to `limit` waiting entries of `list` with ids above `after`, in log order. While
// reading, it moves the list's starting point past the leading records that no longer matter.
QList<RecvStoreCore::Entry> RecvStoreCore::head(const QByteArray& list, qint64 after, int limit) {
    QList<Entry> out;
    if (!open_) return out;
    const auto it = lists_.find(list);
    if (it == lists_.end() || it->live == 0) return out;
    ListState& l = *it;
    // True until the first waiting entry of the list is met; records skipped before it need never
    // be read again.
    bool leading = true;
    qint64 from = l.scanFrom;
    QString why;
    // The scan stops when the visitor returns false.
    log_.scan(l.scanFrom, [&](const ArrivalLog::Record& r) {
        const qint64 next = r.offset + r.size;
        qint64 id = 0;
        QByteArray of;
        if (r.type != ArrivalLog::Arrival || !arrival::decodeEntryHead(r.payload, &id, &of) || of != list) {
            // Records of other types or lists can be stepped over for good only before the first
            // waiting entry.
            if (leading) from = next;
            return true;
        }
        // A done mark is dropped once the starting point has moved past its record.
        if (l.done.contains(id)) {
            if (leading) {
                l.done.remove(id);
                from = next;
            }
            return true;
        }
        leading = false;
        // Entries at or below `after` still count as waiting; they stop the starting point from
        // moving but are not returned.
        if (id <= after) return true;
        arrival::Entry a;
        if (!arrival::decodeEntry(r.payload, &a)) return true;
        const Handed h{list, r.offset, a.path, a.offset, r.seq};
        Entry e;
        e.id = a.id;
        e.message = std::move(a.message);
        // A place recorded by an Intents record, or confirmed by `writePlaces`, comes first.
        if (const auto k = known_.constFind(id); k != known_.cend()) {
            e.path = k->path;
            e.offset = k->offset;
        } else if (id <= recoveredMax_ && placeValid(h)) {
            // A previous run may have written it there.
            e.path = pathOf(h.path);
            e.offset = h.offset;
        }
        e.replied = replied_.contains(id);
        // The planned place is reported separately from `path`, whether or not it was ever used.
        if (placeValid(h)) {
            e.plannedPath = pathOf(h.path);
            e.plannedOffset = h.offset;
        }
        // Handed-out entries are cached so that `locate` and `finish` need not read the log again.
        handed_.insert(id, h);
        out.append(std::move(e));
        // Scanning stops once `limit` entries are collected.
        return out.size() < limit;
    }, &why);
    // A later call starts here; the records passed over are not read again.
    l.scanFrom = from;
    return out;
}

int RecvStoreCore::count(const QByteArray& list) const {
    if (!open_) return 0;
    // An empty list name asks for the total over all lists.
    if (list.isEmpty()) return static_cast<int>(liveTotal_);
    return static_cast<int>(lists_.value(list).live);
}

// Finds where a waiting entry's record is. Returns nothing for ids that are filed, unknown or not
// waiting.
std::optional<RecvStoreCore::Handed> RecvStoreCore::locate(qint64 id) {
    if (const auto it = handed_.constFind(id); it != handed_.cend()) return *it;
    // Not handed out by head(): found the slow way, by reading the log.
    std::optional<Handed> found;
    QString why;
    // The scan stops at the first record with this id, whether or not it still waits.
    log_.scan(0, [&](const ArrivalLog::Record& r) {
        arrival::Entry a;
        if (r.type != ArrivalLog::Arrival || !arrival::decodeEntry(r.payload, &a) || a.id != id) return true;
        const auto l = lists_.constFind(a.list);
        // Still waiting only if its list has entries live, its record is at or after the list's
        // starting point, and it is not marked done.
        if (l != lists_.cend() && l->live > 0 && r.offset >= l->scanFrom && !l->done.contains(id)) {
            found = Handed{a.list, r.offset, a.path, a.offset, r.seq};
        }
        return false;
    }, &why);
    return found;
}

// Buffered until `commit`, which clears the buffer before running its steps, so only calls made
// inside those steps take effect.
bool RecvStoreCore::setIntents(const QList<Intent>& intents) {
    pendingIntents_ += intents;
    return true;
}

// Buffered like the intents; the marks reach the journal in `commit`.
bool RecvStoreCore::setReplied(qint64 id) {
    pendingReplied_.append(id);
    return true;
}

// Records where entries are to be filed. It writes only what the log does not already say, and
// voids older predictions that the new places could contradict.
bool RecvStoreCore::writePlaces(const QList<Intent>& intents) {
    QList<Intent> toWrite;
    bool voidNeeded = false;
    for (const Intent& i : intents) {
        const std::optional<Handed> h = locate(i.id);
        // A filed or unknown id needs no place.
        if (!h) continue;  // no such entry: nothing to protect
        const bool placed = placeValid(*h);
        // The arrival record's valid prediction already matches, so `known_` records it as not
        // written: it still depends on that record.
        if (placed && h->offset == i.offset && pathOf(h->path) == i.path) {
            // The arrival record says it already.
            if (!known_.contains(i.id)) known_.insert(i.id, {i.path, i.offset, false});
            continue;
        }
        // The same place is already in an Intents record.
        const auto k = known_.constFind(i.id);
        if (k != known_.cend() && k->written && k->path == i.path && k->offset == i.offset) continue;
        toWrite.append(i);
        // Its own place was wrong, or it lands in a file other entries were given places in:
        // those places may now name its bytes.
        if (placed || predictedPaths_.contains(pathNumbers_.value(i.path, 0))) voidNeeded = true;
    }
    // Nothing new: nothing to write or sync.
    if (toWrite.isEmpty()) return true;
    // The Void goes first, so the new Intents records follow it in the log.
    if (voidNeeded && !voidPlaces()) return false;
    QHash<QString, QList<arrival::Place>> byPath;
    for (const Intent& i : std::as_const(toWrite)) byPath[i.path].append({i.id, i.offset});
    for (auto it = byPath.cbegin(); it != byPath.cend(); ++it) {
        log_.add(ArrivalLog::Intents, arrival::encodeIntents(nativeOf(it.key()), it.value()));
    }
    // The places count as known only once they are on disk.
    if (!syncLog()) return false;
    // From here on these places are in Intents records of their own.
    for (const Intent& i : std::as_const(toWrite)) known_.insert(i.id, {i.path, i.offset, true});
    return true;
}

// Puts a Void record in the log so that later readers ignore every earlier prediction. Predictions
// that may already have been used are first written as Intents records after it; the records are
// queued but not synced here.
bool RecvStoreCore::voidPlaces() {
    // Places that a record may already be at are written out first, then declared void.
    QHash<QString, QList<arrival::Place>> byPath;
    QList<qint64> ids;
    // Not-written places still depend on their arrival records, which the Void is about to
    // discount.
    for (auto it = known_.begin(); it != known_.end(); ++it) {
        if (it->written) continue;
        byPath[it->path].append({it.key(), it->offset});
        ids.append(it.key());
    }
    // Only entries from an earlier run can have used a prediction that this run has not seen.
    if (recoveredMax_ > 0) {
        // Entries of a previous run that this run has not looked at yet.
        qint64 from = log_.end();
        for (const ListState& l : std::as_const(lists_)) {
            if (l.live > 0) from = qMin(from, l.scanFrom);
        }
        QString why;
        const bool read = log_.scan(from, [&](const ArrivalLog::Record& r) {
            arrival::Entry a;
            // Entries of this run never count here; their predictions are covered by `known_`.
            if (r.type != ArrivalLog::Arrival || !arrival::decodeEntry(r.payload, &a) || a.id > recoveredMax_) return true;
            const ListState& l = lists_[a.list];
            const Handed h{a.list, r.offset, a.path, a.offset, r.seq};
            // Skips entries no longer waiting, those already placed, and those whose prediction
            // does not hold.
            if (l.live == 0 || r.offset < l.scanFrom || l.done.contains(a.id) || known_.contains(a.id) || !placeValid(h)) {
                return true;
            }
            // Recorded as written, since its Intents record follows the Void in this same batch.
            byPath[pathOf(a.path)].append({a.id, a.offset});
            known_.insert(a.id, {pathOf(a.path), a.offset, true});
            return true;
        }, &why);
        if (!read) return fail(why);
    }
    // The Void takes the next sequence number, and `lastVoidSeq_` is set to it.
    lastVoidSeq_ = log_.nextSeq();
    log_.add(ArrivalLog::Void, QByteArray());
    for (auto it = byPath.cbegin(); it != byPath.cend(); ++it) {
        log_.add(ArrivalLog::Intents, arrival::encodeIntents(nativeOf(it.key()), it.value()));
    }
    // These places are now in Intents records after the Void.
    for (qint64 id : std::as_const(ids)) known_[id].written = true;
    // No new predictions until `startChain` begins a new chain.
    predicting_ = false;
    predictedPaths_.clear();
    ++voids_;
    return true;
}

// Takes one waiting entry out of its list and drops what is cached for it. Returns false for an
// entry that is not waiting or already done. It writes no Done record itself.
bool RecvStoreCore::finish(qint64 id) {
    const std::optional<Handed> h = locate(id);
    if (!h) return false;
    ListState& l = lists_[h->list];
    // Guards against counting an entry down twice.
    if (l.done.contains(id)) return false;
    l.done.insert(id);
    --l.live;
    --liveTotal_;
    handed_.remove(id);
    known_.remove(id);
    replied_.remove(id);
    return true;
}

// Runs the caller's `steps`, then records reply marks in the journal, writes the places, and
// retires the entries in `done_`. A false from `steps` discards everything they buffered.
bool RecvStoreCore::commit(const std::function<bool()>& steps, SendQueue* queue, const QList<QByteArray>& replies) {
    // Anything buffered before this commit is dropped, so only the steps' own calls count.
    pendingIntents_.clear();
    pendingReplied_.clear();
    if (!isOpen()) return fail(QStringLiteral("journal not open"));
    // The places and reply marks buffered by the failed steps are thrown away.
    if (!steps()) {
        pendingIntents_.clear();
        pendingReplied_.clear();
        return false;
    }
    // Which replies are queued, committed with them.
    if (!pendingReplied_.isEmpty() || (queue && !replies.isEmpty())) {
        // Inserts the reply marks and prunes those below the durable floor, both in the journal's
        // open transaction.
        const auto marks = [&] {
            Statement& ins = journal_.cached("INSERT OR IGNORE INTO recv_replied(id) VALUES(?)");
            for (qint64 id : std::as_const(pendingReplied_)) {
                ins.bind(1, id).step();
                if (!ins.ok()) return false;
            }
            Statement& old = journal_.cached("DELETE FROM recv_replied WHERE id < ?");
            old.bind(1, durableFloor_).step();
            return old.ok();
        };
        // With replies to send, the marks run inside the send queue's append, so the queued
        // replies and their marks commit together.
        const bool ok = queue && !replies.isEmpty() ? queue->append(replies, [&](Journal&) { return marks(); })
                                                    : journal_.transaction(marks);
        if (!ok) {
            pendingIntents_.clear();
            pendingReplied_.clear();
            return fail(journal_.lastError());
        }
        // The in-memory marks follow the journal only after its commit.
        for (qint64 id : std::as_const(pendingReplied_)) replied_.insert(id);
        pendingReplied_.clear();
    }
    // The buffer is emptied before writing, so a failed write does not carry these intents into
    // the next commit.
    const QList<Intent> intents = std::exchange(pendingIntents_, {});
    // Places must be on disk before entries are retired.
    if (!intents.isEmpty() && !writePlaces(intents)) return false;

    // No retired entries: the log is left as it is.
    if (done_.isEmpty()) return true;
    QList<qint64> ids;
    for (qint64 id : std::as_const(done_)) {
        if (finish(id)) ids.append(id);
    }
    done_.clear();
    // All filed, nothing pending a sync, and no replacement due: the chain can start over.
    if (liveTotal_ == 0 && !replaceDue_ && unsynced_.isEmpty()) {
        // Everything the chain holds is filed: a new chain over it, synced, so that none of
        // it can come back.
        startChain();
        // `startChain` sets `replaceDue_` itself on failure, so commit still reports success.
        return true;
    }
    // Only entries that were actually waiting get a Done record.
    if (!ids.isEmpty()) log_.add(ArrivalLog::Done, arrival::encodeIds(ids));
    QString why;
    // A failed write leaves the Done record in doubt, so the log is marked for replacement.
    if (!log_.write(&why)) replaceDue_ = true;
    // Retired entries stay out of the lists whether or not the Done record reached the file.
    return true;
}

// Begins a new chain holding only the base record. Everything kept per chain is dropped, but ids
// keep growing across chains.
bool RecvStoreCore::startChain() {
    QString why;
    if (!log_.restart(baseRecord(), &why)) {
        replaceDue_ = true;
        return fail(why);
    }
    // The new base carries the whole count, so all of it counts as synced.
    countSynced();
    lists_.clear();
    handed_.clear();
    known_.clear();
    replied_.clear();
    pathNumbers_.clear();
    paths_.clear();
    predictedPaths_.clear();
    chainEntries_ = 0;
    recoveredMax_ = 0;
    lastVoidSeq_ = 0;
    // Nothing waits, so every earlier id is filed.
    durableFloor_ = nextId_;
    // An empty chain makes predictions trustworthy again.
    predicting_ = true;
    return true;
}

// Housekeeping between batches: replace a log whose sync failed, sync what is pending, and compact
// when it pays.
bool RecvStoreCore::settle() {
    if (!open_) return true;
    if (replaceDue_ && !replaceLog()) return false;
    if (log_.unsynced() && !syncLog()) return false;
    // Compacts when the chain is long and mostly filed: 5000 entries with 2000 live gives 4000 <
    // 5000, so the log is replaced.
    if (chainEntries_ > kCompactEntries && liveTotal_ * 2 < chainEntries_) return replaceLog();
    return true;
}

// Writes a new chain that holds only the waiting entries and the places that were written, then
// moves the in-memory positions onto it.
bool RecvStoreCore::replaceLog() {
    // Nothing to keep: an empty new chain is enough.
    if (liveTotal_ == 0 && unsynced_.isEmpty()) {
        if (!startChain()) return false;
        replaceDue_ = false;
        return true;
    }
    // Nothing before the earliest starting point of a waiting list can still be live.
    qint64 from = log_.end();
    for (const ListState& l : std::as_const(lists_)) {
        if (l.live > 0) from = qMin(from, l.scanFrom);
    }
    QHash<QByteArray, qint64> newFrom;
    QHash<QString, quint32> newNumbers;
    QHash<quint32, QString> newPaths;
    QSet<quint32> newPredicted;
    qint64 minLive = 0;
    QString why;
    // The callback's `add` returns the offset each record gets in the new chain.
    const bool ok = log_.rewrite(baseRecord(), [&](const ArrivalLog::Add& add) {
        bool read = log_.scan(from, [&](const ArrivalLog::Record& r) {
            arrival::Entry a;
            if (r.type != ArrivalLog::Arrival || !arrival::decodeEntry(r.payload, &a)) return true;
            const auto l = lists_.constFind(a.list);
            // Skips records that are not waiting, by the same test as `locate`.
            if (l == lists_.cend() || l->live == 0 || r.offset < l->scanFrom || l->done.contains(a.id)) return true;
            const Handed h{a.list, r.offset, a.path, a.offset, r.seq};
            if (placeValid(h)) {
                const QString path = pathOf(a.path);
                // Paths are numbered anew from 1 in the order first met, and only for predictions
                // that still hold.
                quint32 n = newNumbers.value(path);
                if (n == 0) {
                    n = static_cast<quint32>(newNumbers.size()) + 1;
                    newNumbers.insert(path, n);
                    newPaths.insert(n, path);
                    add(ArrivalLog::PathName, arrival::encodePathName(n, nativeOf(path)));
                }
                a.path = n;
                newPredicted.insert(n);
            } else {
                // A prediction that no longer holds is dropped, so no Void is needed in the new
                // chain.
                a.path = 0;
                a.offset = -1;
            }
            const qint64 at = add(ArrivalLog::Arrival, arrival::encodeEntry(a));
            // The first copied record of each list becomes its new starting point.
            if (!newFrom.contains(a.list)) newFrom.insert(a.list, at);
            if (minLive == 0) minLive = a.id;
            return true;
        }, &why);
        QHash<QString, QList<arrival::Place>> byPath;
        // Only written places are copied; the others live in the copied arrival records.
        for (auto it = known_.cbegin(); it != known_.cend(); ++it) {
            if (it->written) byPath[it->path].append({it.key(), it->offset});
        }
        for (auto it = byPath.cbegin(); it != byPath.cend(); ++it) {
            add(ArrivalLog::Intents, arrival::encodeIntents(nativeOf(it.key()), it.value()));
        }
        return read;
    }, &why);
    if (!ok) return fail(why);
    // The rewritten chain is treated as on disk, counts included.
    countSynced();
    syncedBatch_ = batch_;
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
        // A list with no copied entries points at the log's end.
        it->scanFrom = newFrom.value(it.key(), log_.end());
        it->done.clear();
    }
    // Records of entries handed out moved: they are found again by reading.
    handed_.clear();
    // The old path numbers mean nothing in the new chain.
    pathNumbers_ = newNumbers;
    paths_ = newPaths;
    predictedPaths_ = newPredicted;
    // The new chain has no Void record.
    lastVoidSeq_ = 0;
    // Only the waiting entries were copied.
    chainEntries_ = liveTotal_;
    durableFloor_ = minLive > 0 ? minLive : nextId_;
    replaceDue_ = false;
    return true;
}

// The count still outside the journal for `day`; any other day gives 0.
qint64 RecvStoreCore::uncounted(const QByteArray& day) const {
    return day == countDay_ ? countedSynced_ + countedUnsynced_ : 0;
}

// Moves the synced part of today's count into the journal. The mark stored with it keeps a reopen
// from counting those records again.
bool RecvStoreCore::moveCounts(const QByteArray& day) {
    if (!isOpen()) return false;
    if (day != countDay_) {
        // Another day's count is no longer shown anywhere.
        countDay_ = day;
        countedSynced_ = countedUnsynced_ = 0;
        return true;
    }
    // Nothing synced to move.
    if (countedSynced_ == 0) return true;
    // Records up to the last synced sequence of this generation are covered by what moves now.
    const QByteArray mark = QByteArray::number(log_.generation()) + ':' + QByteArray::number(log_.lastSyncedSeq());
    // The count and the mark commit together; `readLog` relies on them agreeing.
    const bool ok = journal_.transaction([&] {
        if (!addDayCounts(journal_, day, {.received = countedSynced_})) return false;
        Statement& m = journal_.cached("INSERT OR REPLACE INTO meta(key, value) VALUES('recv_counted', ?)");
        m.bindText(1, mark).step();
        return m.ok();
    });
    if (!ok) return fail(journal_.lastError());
    // Unsynced counts stay behind; they move on a later call, once synced.
    countedSynced_ = 0;
    return true;
}

}  // namespace karvent
