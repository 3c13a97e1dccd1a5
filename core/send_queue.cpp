#include "core/send_queue.h"

#include "core/journal.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace karvent {

SendQueue::SendQueue(Journal* journal) : journal_(journal) {}

int SendQueue::restore() {
    entries_.clear();
    stale_.clear();
    if (!journal_) return 0;
    journal_->exec("CREATE TABLE IF NOT EXISTS send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL,"
                   " queued_at INTEGER, source TEXT)");
    // A journal of an older version has neither column; its rows keep NULL there.
    QSet<QByteArray> columns;
    Statement info = journal_->prepare("PRAGMA table_info(send_queue)");
    while (info.step()) columns.insert(info.blob(1));
    if (!columns.contains("queued_at")) journal_->exec("ALTER TABLE send_queue ADD COLUMN queued_at INTEGER");
    if (!columns.contains("source")) journal_->exec("ALTER TABLE send_queue ADD COLUMN source TEXT");
    Statement q = journal_->prepare("SELECT id, msg FROM send_queue ORDER BY id");
    while (q.step()) entries_.push_back({q.int64(0), q.blob(1)});
    return size();
}

bool SendQueue::append(const QList<QByteArray>& messages) {
    if (messages.isEmpty()) return true;
    return append(messages, nullptr);
}

bool SendQueue::append(const QList<QByteArray>& messages, const std::function<bool(Journal&)>& alsoCommit,
                       const QString& source) {
    if (!journal_) {
        for (const QByteArray& m : messages) entries_.push_back({nextMemoryId_++, m});
        return true;
    }
    removeStale();
    std::deque<Entry> added;
    const bool ok = journal_->transaction([&] {
        Statement ins = journal_->prepare("INSERT INTO send_queue(msg, queued_at, source) VALUES(?, ?, ?)");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QByteArray from = source.toUtf8();
        for (const QByteArray& m : messages) {
            ins.reset();
            ins.bind(1, m).bind(2, now);
            if (!source.isEmpty()) ins.bindText(3, from);
            ins.step();
            if (!ins.ok()) return false;
            added.push_back({journal_->lastInsertId(), m});
        }
        return !alsoCommit || alsoCommit(*journal_);
    });
    if (!ok) return false;
    for (Entry& e : added) entries_.push_back(std::move(e));
    return true;
}

bool SendQueue::takeBack(int count, const std::function<bool(Journal&)>& alsoCommit) {
    count = std::min(count, size());
    if (journal_) {
        const bool ok = journal_->transaction([&] {
            if (count > 0) {
                Statement del = journal_->prepare(
                    "DELETE FROM send_queue WHERE id IN (SELECT id FROM send_queue ORDER BY id DESC LIMIT ?)");
                del.bind(1, qint64(count));
                del.step();
                if (!del.ok()) return false;
            }
            return !alsoCommit || alsoCommit(*journal_);
        });
        if (!ok) return false;
    }
    for (int i = 0; i < count; ++i) entries_.pop_back();
    return true;
}

bool SendQueue::removeStale() {
    while (journal_ && !stale_.empty()) {
        Statement del = journal_->prepare("DELETE FROM send_queue WHERE id = ?");
        del.bind(1, stale_.back());
        del.step();
        if (!del.ok()) return false;
        stale_.pop_back();
    }
    return true;
}

bool SendQueue::removeHead() {
    if (entries_.empty()) return false;
    const qint64 id = entries_.front().id;
    entries_.pop_front();
    if (!journal_) return true;
    stale_.push_back(id);
    return removeStale();
}

}  // namespace karvent
