#include "inbound/recv_store.h"

#include "core/journal.h"
#include "core/send_queue.h"

#include <sqlite3.h>

namespace karvent {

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
    Statement& last = journal_.cached("SELECT max(id) FROM recv_list");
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

bool RecvStore::append(const QList<NewEntry>& entries) {
    if (!open_) return false;
    if (entries.size() == 1) return insert(entries.front().list, entries.front().message);
    return journal_.transaction([&] {
        for (const NewEntry& e : entries) {
            if (!insert(e.list, e.message)) return false;
        }
        return true;
    });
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
    return out;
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

bool RecvStore::setIntent(qint64 id, const QString& path, qint64 offset) {
    Statement& u = byId("UPDATE recv_list SET path = ?, offset = ? WHERE list = ? AND id = ?",
                        "UPDATE recv_list SET path = ?, offset = ? WHERE id = ?", id, 3);
    u.bindText(1, path.toUtf8()).bind(2, offset);
    u.step();
    return u.ok();
}

bool RecvStore::setReplied(qint64 id) {
    Statement& u =
        byId("UPDATE recv_list SET replied = 1 WHERE list = ? AND id = ?", "UPDATE recv_list SET replied = 1 WHERE id = ?", id, 1);
    u.step();
    return u.ok();
}

bool RecvStore::deleteDone() {
    for (qint64 id : std::as_const(done_)) {
        Statement& del = byId("DELETE FROM recv_list WHERE list = ? AND id = ?", "DELETE FROM recv_list WHERE id = ?", id, 1);
        del.step();
        if (!del.ok()) return false;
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
