#include "inbound/recv_store.h"

#include "core/journal.h"
#include "core/send_queue.h"

namespace karvent {

RecvStore::RecvStore(Journal& journal) : journal_(journal) {}

bool RecvStore::open() {
    open_ = journal_.isOpen() &&
            journal_.exec("CREATE TABLE IF NOT EXISTS recv_list("
                          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                          " list TEXT NOT NULL,"
                          " msg BLOB NOT NULL,"
                          " path TEXT,"
                          " offset INTEGER,"
                          " replied INTEGER NOT NULL DEFAULT 0)") &&
            journal_.exec("CREATE INDEX IF NOT EXISTS recv_list_order ON recv_list(list, id)");
    if (open_) {
        Statement q = journal_.prepare("PRAGMA synchronous");
        durable_ = !q.step() || q.int64(0) != 0;
    }
    done_.clear();
    return open_;
}

bool RecvStore::append(const QByteArray& list, const QByteArray& message) {
    if (!open_) return false;
    Statement ins = journal_.prepare("INSERT INTO recv_list(list, msg) VALUES(?, ?)");
    ins.bindText(1, list).bind(2, message);
    ins.step();
    return ins.ok();
}

QList<RecvStore::Entry> RecvStore::head(const QByteArray& list, qint64 after, int limit) {
    QList<Entry> out;
    if (!open_) return out;
    Statement q = journal_.prepare(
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
        out.append(std::move(e));
    }
    return out;
}

int RecvStore::count(const QByteArray& list) {
    if (!open_) return 0;
    Statement q = list.isEmpty() ? journal_.prepare("SELECT count(*) FROM recv_list")
                                 : journal_.prepare("SELECT count(*) FROM recv_list WHERE list = ?");
    if (!list.isEmpty()) q.bindText(1, list);
    return q.step() ? static_cast<int>(q.int64(0)) : 0;
}

bool RecvStore::setIntent(qint64 id, const QString& path, qint64 offset) {
    Statement u = journal_.prepare("UPDATE recv_list SET path = ?, offset = ? WHERE id = ?");
    u.bindText(1, path.toUtf8()).bind(2, offset).bind(3, id);
    u.step();
    return u.ok();
}

bool RecvStore::setReplied(qint64 id) {
    Statement u = journal_.prepare("UPDATE recv_list SET replied = 1 WHERE id = ?");
    u.bind(1, id);
    u.step();
    return u.ok();
}

bool RecvStore::deleteDone() {
    Statement del = journal_.prepare("DELETE FROM recv_list WHERE id = ?");
    for (qint64 id : std::as_const(done_)) {
        del.reset();
        del.bind(1, id);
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
    if (ok) done_.clear();
    return ok;
}

QString RecvStore::lastError() const { return journal_.lastError(); }

}  // namespace karvent
