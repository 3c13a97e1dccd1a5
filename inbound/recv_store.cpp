#include "inbound/recv_store.h"

#include "core/journal.h"
#include "core/send_queue.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>

#include <sqlite3.h>

namespace karvent {
namespace {

// An intent row's data: the paths once each, then (id, offset, path index) per entry.
QByteArray encodeIntents(const QList<RecvStore::Intent>& intents) {
    QList<QByteArray> paths;
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    QList<quint32> index;
    for (const RecvStore::Intent& i : intents) {
        const QByteArray path = i.path.toUtf8();
        qsizetype at = paths.lastIndexOf(path);
        if (at < 0) {
            at = paths.size();
            paths.append(path);
        }
        index.append(static_cast<quint32>(at));
    }
    out << static_cast<quint32>(paths.size());
    for (const QByteArray& p : std::as_const(paths)) out << p;
    out << static_cast<quint32>(intents.size());
    for (qsizetype k = 0; k < intents.size(); ++k) out << intents[k].id << intents[k].offset << index[k];
    return data;
}

// False for data that does not decode (its entries then keep what their rows say).
bool decodeIntents(const QByteArray& data, QHash<qint64, RecvStore::Intent>& into) {
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 pathCount = 0;
    in >> pathCount;
    if (in.status() != QDataStream::Ok || pathCount > static_cast<quint32>(data.size())) return false;
    QList<QString> paths;
    for (quint32 k = 0; k < pathCount; ++k) {
        QByteArray p;
        in >> p;
        paths.append(QString::fromUtf8(p));
    }
    quint32 n = 0;
    in >> n;
    if (in.status() != QDataStream::Ok || n > static_cast<quint32>(data.size())) return false;
    QHash<qint64, RecvStore::Intent> read;
    for (quint32 k = 0; k < n; ++k) {
        RecvStore::Intent i;
        quint32 pathIndex = 0;
        in >> i.id >> i.offset >> pathIndex;
        if (in.status() != QDataStream::Ok || pathIndex >= pathCount) return false;
        i.path = paths[pathIndex];
        read.insert(i.id, i);
    }
    into.insert(read);
    return true;
}

}  // namespace

RecvStore::RecvStore(Journal& journal) : journal_(journal) {}

bool RecvStore::createTable() {
    static const char* const kCreate =
        "CREATE TABLE IF NOT EXISTS recv_list("
        " list TEXT NOT NULL,"
        " id INTEGER NOT NULL,"
        " msg BLOB NOT NULL,"
        " path TEXT,"
        " offset INTEGER,"
        " replied INTEGER NOT NULL DEFAULT 0,"
        " PRIMARY KEY(list, id)) WITHOUT ROWID";
    Statement q = journal_.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'recv_list'");
    const bool exists = q.step();
    const bool current = exists && q.blob(0).contains("WITHOUT ROWID");
    q.reset();
    // Intents of the entries above: see recv_store.h.
    if (!journal_.exec("CREATE TABLE IF NOT EXISTS recv_intent("
                       " seq INTEGER PRIMARY KEY, list TEXT NOT NULL, last INTEGER NOT NULL, data BLOB NOT NULL)")) {
        return false;
    }
    if (!exists) return journal_.exec(kCreate);
    if (current) return true;
    // A journal of an older version: its entries move over, ids and intents kept.
    return journal_.transaction([&] {
        return journal_.exec("ALTER TABLE recv_list RENAME TO recv_list_old") && journal_.exec(kCreate) &&
               journal_.exec("INSERT INTO recv_list(list, id, msg, path, offset, replied)"
                             " SELECT list, id, msg, path, offset, replied FROM recv_list_old") &&
               journal_.exec("DROP TABLE recv_list_old");
    });
}

bool RecvStore::open() {
    open_ = journal_.isOpen() && createTable();
    if (open_) {
        Statement q = journal_.prepare("PRAGMA synchronous");
        durable_ = !q.step() || q.int64(0) != 0;
        nextId_ = lastId() + 1;
    }
    done_.clear();
    lists_.clear();
    return open_;
}

qint64 RecvStore::lastId() {
    // An id is never given again while an intent row may still name it.
    Statement& last = journal_.cached(
        "SELECT max(coalesce((SELECT max(id) FROM recv_list), 0), coalesce((SELECT max(last) FROM recv_intent), 0))");
    const qint64 id = last.step() ? last.int64(0) : 0;
    last.reset();
    return id;
}

bool RecvStore::insert(const QByteArray& list, const QByteArray& message) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Statement& ins = journal_.cached("INSERT INTO recv_list(list, id, msg) VALUES(?, ?, ?)");
        ins.bindText(1, list).bind(2, nextId_).bindStatic(3, message);
        ins.step();
        if (ins.ok()) {
            ++nextId_;
            return true;
        }
        // Another store on the same journal took the id (only tests and tools open two).
        if (journal_.lastErrorCode() != SQLITE_CONSTRAINT_PRIMARYKEY) return false;
        nextId_ = lastId() + 1;
    }
    return false;
}

bool RecvStore::append(const QByteArray& list, const QByteArray& message) {
    return open_ && insert(list, message);
}

bool RecvStore::append(const QList<NewEntry>& entries, const std::function<bool()>& alsoCommit) {
    if (!open_) return false;
    auto all = [&] {
        for (const NewEntry& e : entries) {
            if (!insert(e.list, e.message)) return false;
        }
        return true;
    };
    if (alsoCommit && journal_.transaction([&] { return all() && alsoCommit(); })) return true;
    if (entries.size() == 1) return insert(entries.front().list, entries.front().message);
    return journal_.transaction(all);
}

QList<RecvStore::Entry> RecvStore::head(const QByteArray& list, qint64 after, int limit) {
    QList<Entry> out;
    if (!open_) return out;
    Statement& q = journal_.cached(
        "SELECT id, msg, path, offset, replied FROM recv_list WHERE list = ? AND id > ? ORDER BY id LIMIT ?");
    q.bindText(1, list).bind(2, after).bind(3, limit);
    while (q.step()) {
        Entry e;
        e.id = q.int64(0);
        e.message = q.blob(1);
        const QByteArray path = q.blob(2);
        if (!path.isEmpty()) {
            e.path = QString::fromUtf8(path);
            e.offset = q.int64(3);
        }
        e.replied = q.int64(4) != 0;
        lists_.insert(e.id, list);
        out.append(std::move(e));
    }
    if (!out.isEmpty()) applyIntents(list, out);
    return out;
}

void RecvStore::applyIntents(const QByteArray& list, QList<Entry>& entries) {
    // Rows in the order they were written: a later intent for an entry replaces an earlier
    // one. Normally there is none: a batch's row goes with the batch.
    Statement& q = journal_.cached("SELECT data FROM recv_intent WHERE list = ? AND last >= ? ORDER BY seq");
    q.bindText(1, list).bind(2, entries.front().id);
    QHash<qint64, Intent> intents;
    while (q.step()) decodeIntents(q.blob(0), intents);
    if (intents.isEmpty()) return;
    for (Entry& e : entries) {
        const auto i = intents.constFind(e.id);
        if (i == intents.cend()) continue;
        e.path = i->path;
        e.offset = i->offset;
    }
}

int RecvStore::count(const QByteArray& list) {
    if (!open_) return 0;
    Statement& q = list.isEmpty() ? journal_.cached("SELECT count(*) FROM recv_list")
                                  : journal_.cached("SELECT count(*) FROM recv_list WHERE list = ?");
    if (!list.isEmpty()) q.bindText(1, list);
    const int n = q.step() ? static_cast<int>(q.int64(0)) : 0;
    q.reset();
    return n;
}

Statement& RecvStore::byId(const char* withList, const char* withoutList, qint64 id, int listParam) {
    // An id that head() did not hand out is found the slow way, by a scan.
    const auto list = lists_.constFind(id);
    if (list == lists_.cend()) return journal_.cached(withoutList).bind(listParam, id);
    return journal_.cached(withList).bindText(listParam, *list).bind(listParam + 1, id);
}

std::optional<QByteArray> RecvStore::listOf(qint64 id) {
    const auto known = lists_.constFind(id);
    if (known != lists_.cend()) return *known;
    Statement& q = journal_.cached("SELECT list FROM recv_list WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    const QByteArray list = q.blob(0);
    q.reset();
    return list;
}

bool RecvStore::setIntents(const QList<Intent>& intents) {
    QHash<QByteArray, QList<Intent>> byList;
    for (const Intent& i : intents) {
        const std::optional<QByteArray> list = listOf(i.id);
        if (!list) continue;  // no such entry: nothing to protect
        byList[*list].append(i);
    }
    for (auto it = byList.cbegin(); it != byList.cend(); ++it) {
        qint64 last = 0;
        for (const Intent& i : it.value()) last = qMax(last, i.id);
        Statement& ins = journal_.cached("INSERT INTO recv_intent(list, last, data) VALUES(?, ?, ?)");
        ins.bindText(1, it.key()).bind(2, last).bind(3, encodeIntents(it.value()));
        ins.step();
        if (!ins.ok()) return false;
    }
    return true;
}

bool RecvStore::setReplied(qint64 id) {
    Statement& u =
        byId("UPDATE recv_list SET replied = 1 WHERE list = ? AND id = ?", "UPDATE recv_list SET replied = 1 WHERE id = ?", id, 1);
    u.step();
    return u.ok();
}

bool RecvStore::deleteEntries(const QByteArray& list, QList<qint64> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A batch is normally every entry of the list between its first and last id: one
    // range, once a count shows no other entry lies in it.
    Statement& count = journal_.cached("SELECT count(*) FROM recv_list WHERE list = ? AND id BETWEEN ? AND ?");
    count.bindText(1, list).bind(2, ids.front()).bind(3, ids.back());
    const qint64 inRange = count.step() ? count.int64(0) : -1;
    count.reset();
    if (!count.ok()) return false;
    if (inRange == ids.size()) {
        Statement& del = journal_.cached("DELETE FROM recv_list WHERE list = ? AND id BETWEEN ? AND ?");
        del.bindText(1, list).bind(2, ids.front()).bind(3, ids.back());
        del.step();
        if (!del.ok()) return false;
    } else {
        for (qint64 id : std::as_const(ids)) {
            Statement& del = journal_.cached("DELETE FROM recv_list WHERE list = ? AND id = ?");
            del.bindText(1, list).bind(2, id);
            del.step();
            if (!del.ok()) return false;
        }
    }
    // Intent rows that name only entries gone now: the list's entries leave oldest first.
    Statement& intents = journal_.cached(
        "DELETE FROM recv_intent WHERE list = ?1 AND last < coalesce((SELECT min(id) FROM recv_list WHERE list = ?1),"
        " 9223372036854775807)");
    intents.bindText(1, list);
    intents.step();
    return intents.ok();
}

bool RecvStore::deleteDone() {
    QHash<QByteArray, QList<qint64>> byList;
    for (qint64 id : std::as_const(done_)) {
        const std::optional<QByteArray> list = listOf(id);
        if (list) byList[*list].append(id);
    }
    for (auto it = byList.cbegin(); it != byList.cend(); ++it) {
        if (!deleteEntries(it.key(), it.value())) return false;
    }
    return true;
}

bool RecvStore::commit(const std::function<bool()>& steps, SendQueue* queue, const QList<QByteArray>& replies) {
    if (!open_) return false;
    const auto all = [&] { return steps() && deleteDone(); };
    const bool ok = queue && !replies.isEmpty() ? queue->append(replies, [&](Journal&) { return all(); })
                                                : journal_.transaction(all);
    if (ok) {
        for (qint64 id : std::as_const(done_)) lists_.remove(id);
        done_.clear();
    }
    return ok;
}

QString RecvStore::lastError() const { return journal_.lastError(); }

}  // namespace karvent
