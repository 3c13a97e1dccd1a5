/*
 * Keeps the outgoing queue in the journal's send_queue table and a window of its oldest rows in
 * memory. restore() rebuilds count_ and the window; refill() tops the window up from the row after
 * lastLoaded_ when it runs dry; appends insert rows in one transaction and add them to the window
 * only when no unread rows wait behind it; removeHead() drops the head at once and keeps its id in
 * stale_ until the journal deletes the row. Without a journal, entries live only in memory with
 * ids from nextMemoryId_.
 */
#include "core/send_queue.h"

#include "core/journal.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace karvent {

SendQueue::SendQueue(Journal* journal) : journal_(journal) {}

// Resets all in-memory state first, so a second call rereads the journal instead of adding to the
// window.
int SendQueue::restore() {
    entries_.clear();
    stale_.clear();
    count_ = 0;
    lastLoaded_ = 0;
    if (!journal_) return 0;
    journal_->exec("CREATE TABLE IF NOT EXISTS send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL,"
                   " queued_at INTEGER, source TEXT)");
    // A journal of an older version has neither column; its rows keep NULL there.
    QSet<QByteArray> columns;
    Statement info = journal_->prepare("PRAGMA table_info(send_queue)");
    while (info.step()) columns.insert(info.blob(1));
    if (!columns.contains("queued_at")) journal_->exec("ALTER TABLE send_queue ADD COLUMN queued_at INTEGER");
    if (!columns.contains("source")) journal_->exec("ALTER TABLE send_queue ADD COLUMN source TEXT");
    Statement c = journal_->prepare("SELECT count(*) FROM send_queue");
    count_ = c.step() ? c.int64(0) : 0;
    c.reset();
    refill();
    return size();
}

void SendQueue::refill() const {
    // Reads only when the window is used up. For example, with 600 rows and kWindow 256, the reads
    // fetch 256, then 256, then 88.
    if (!journal_ || !entries_.empty() || count_ == 0) return;
    Statement& q = journal_->cached("SELECT id, msg FROM send_queue WHERE id > ? ORDER BY id LIMIT ?");
    q.bind(1, lastLoaded_).bind(2, kWindow);
    while (q.step()) {
        entries_.push_back({q.int64(0), q.blob(1)});
        lastLoaded_ = entries_.back().id;
    }
}

bool SendQueue::isEmpty() const {
    refill();
    return entries_.empty();
}

const QByteArray& SendQueue::head() const {
    // Static, so the reference returned for an empty queue stays valid after the call.
    static const QByteArray none;
    refill();
    return entries_.empty() ? none : entries_.front().message;
}

bool SendQueue::append(const QList<QByteArray>& messages) {
    // An empty list returns without a transaction, unlike the overload with alsoCommit.
    if (messages.isEmpty()) return true;
    return append(messages, nullptr);
}

bool SendQueue::append(const QList<QByteArray>& messages, const std::function<bool(Journal&)>& alsoCommit,
                       const QString& source) {
    // i counts the messages handed out; this source never sets failed.
    qsizetype i = 0;
    return appendStream(
        [&](QByteArray* m, bool*) {
            if (i == messages.size()) return false;
            *m = messages[i++];
            return true;
        },
        alsoCommit, source);
}

bool SendQueue::appendStream(const std::function<bool(QByteArray*, bool*)>& next,
                             const std::function<bool(Journal&)>& alsoCommit, const QString& source) {
    QByteArray m;
    bool failed = false;
    // In memory every message joins the window, and alsoCommit and source go unused.
    if (!journal_) {
        while (next(&m, &failed)) {
            entries_.push_back({nextMemoryId_++, m});
            ++count_;
        }
        return !failed;
    }
    // Retries earlier refused deletions outside the transaction; a refusal here is not fatal, its
    // id just stays in stale_.
    removeStale();
    // The window takes new entries only while nothing waits behind it in the journal.
    const bool toWindow = static_cast<qint64>(entries_.size()) == count_;
    // Kept apart so that a rolled-back transaction leaves entries_ untouched.
    std::deque<Entry> added;
    qint64 n = 0, last = 0;
    const bool ok = journal_->transaction([&] {
        Statement& ins = journal_->cached("INSERT INTO send_queue(msg, queued_at, source) VALUES(?, ?, ?)");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QByteArray from = source.toUtf8();
        while (next(&m, &failed)) {
            ins.reset();
            ins.bindStatic(1, m).bind(2, now);
            // A source is bound only when given.
            if (!source.isEmpty()) ins.bindText(3, from);
            ins.step();
            if (!ins.ok()) return false;
            last = journal_->lastInsertId();
            if (toWindow && entries_.size() + added.size() < static_cast<std::size_t>(kWindow)) {
                added.push_back({last, m});
            }
            ++n;
        }
        // A broken source or a failing alsoCommit returns false here, so the batch is not
        // committed.
        return !failed && (!alsoCommit || alsoCommit(*journal_));
    });
    if (!ok) return false;
    // Memory and count_ change only after the commit succeeded.
    for (Entry& e : added) entries_.push_back(std::move(e));
    if (!added.empty()) lastLoaded_ = entries_.back().id;
    count_ += n;
    return true;
}

bool SendQueue::takeBack(int count, const std::function<bool(Journal&)>& alsoCommit) {
    // Clamped to the queue size, so count_ cannot go below zero.
    count = std::min(count, size());
    if (!journal_) {
        for (int i = 0; i < count && !entries_.empty(); ++i) entries_.pop_back();
        count_ -= count;
        return true;
    }
    // The rows just appended are the newest ones; those from the window's first id on
    // leave memory too, and the window reads on from before them.
    qint64 first = 0;
    const bool ok = journal_->transaction([&] {
        if (count > 0) {
            Statement from = journal_->prepare(
                "SELECT min(id) FROM (SELECT id FROM send_queue ORDER BY id DESC LIMIT ?)");
            from.bind(1, qint64(count));
            if (!from.step()) return false;
            first = from.int64(0);
            Statement del = journal_->prepare("DELETE FROM send_queue WHERE id >= ?");
            del.bind(1, first);
            del.step();
            if (!del.ok()) return false;
        }
        return !alsoCommit || alsoCommit(*journal_);
    });
    if (!ok) return false;
    if (count > 0) {
        while (!entries_.empty() && entries_.back().id >= first) entries_.pop_back();
        lastLoaded_ = std::min(lastLoaded_, first - 1);
        count_ -= count;
    }
    return true;
}

bool SendQueue::removeStale() {
    // Deletes from the back of stale_ one id at a time. A refused deletion stops the loop and
    // leaves that id and the ones before it for the next call.
    while (journal_ && !stale_.empty()) {
        Statement& del = journal_->cached("DELETE FROM send_queue WHERE id = ?");
        del.bind(1, stale_.back());
        del.step();
        if (!del.ok()) return false;
        stale_.pop_back();
    }
    return true;
}

bool SendQueue::removeHead(const std::function<bool(Journal&)>& alsoCommit) {
    refill();
    // An empty queue returns false before anything changes.
    if (entries_.empty()) return false;
    const qint64 id = entries_.front().id;
    entries_.pop_front();
    --count_;
    if (!journal_) return true;
    stale_.push_back(id);
    if (alsoCommit) {
        // removeStale pops ids inside the transaction. If it rolls back, those rows are back in
        // the journal, so the snapshot restores their ids.
        const std::vector<qint64> before = stale_;
        if (journal_->transaction([&] { return removeStale() && alsoCommit(*journal_); })) return true;
        // Rolled back: the removals are still to do, and must not wait for what came with them.
        stale_ = before;
    }
    // Runs when there is no alsoCommit, or after the rollback, with the deletions on their own.
    return removeStale();
}

}  // namespace karvent
