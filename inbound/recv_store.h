#pragma once
// The receive lists, kept in the journal: a message is committed before its "1111" goes out
// and leaves only when it is in its receive file or rejected. Nothing of a message is held
// in memory between its arrival and its writing.
//
// Writing a record is made crash-safe in two committed steps: before the append, the target
// path and the file's size (the offset the record will start at) are committed with the
// entry ("intent"); the entry is deleted after the append. An entry found with an intent
// at start-up is checked against the file: if the record's bytes are at that offset, it was
// written and is not written again.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace karvent {

class Journal;
class SendQueue;

class RecvStore {
public:
    explicit RecvStore(Journal& journal);

    // Creates the table if needed. False when the journal cannot hold it.
    bool open();
    bool isOpen() const { return open_; }
    // Whether commits reach the disk before they return (the journal's sync setting); the
    // writer then also syncs each receive file before its entry is deleted.
    bool durable() const { return durable_; }

    // Appends a message to the list, committed before it returns.
    bool append(const QByteArray& list, const QByteArray& message);

    struct Entry {
        qint64 id = 0;
        QByteArray message;
        QString path;       // intent: the file the record went or goes to (empty: none)
        qint64 offset = -1; // intent: its size before the append
        bool replied = false;  // the auto reply is in the send queue
    };
    // The oldest entry of the list with an id above `after` (entries already handled in this
    // run wait there for their deletion to be committed).
    std::optional<Entry> head(const QByteArray& list, qint64 after = 0);
    // Entries of a list, or of all lists with an empty name (for tests and the tools).
    int count(const QByteArray& list = QByteArray());

    // Steps that run inside commit() or commitWithReply(); each false on a journal error.
    bool setIntent(qint64 id, const QString& path, qint64 offset);
    bool clearIntent(qint64 id);
    bool setReplied(qint64 id);

    // Deletions are collected and committed with the next transaction, so a record costs one
    // commit; until then head() skips them through `after`, and a crash leaves them with an
    // intent that proves them written (or, rejected, they are simply rejected again).
    void markDone(qint64 id) { done_.append(id); }
    void unmarkDone(qint64 id) { done_.removeAll(id); }
    int doneCount() const { return static_cast<int>(done_.size()); }
    bool hasDone() const { return !done_.isEmpty(); }
    // Runs steps and the collected deletions in one transaction.
    bool commit(const std::function<bool()>& steps = [] { return true; });
    // The same, in the transaction that appends reply to the send queue: the reply is queued
    // exactly when the steps (which mark the entry replied) are committed.
    bool commitWithReply(SendQueue& queue, const QByteArray& reply, const std::function<bool()>& steps);

    QString lastError() const;

private:
    Journal& journal_;
    bool open_ = false;
    bool durable_ = true;
    bool deleteDone();

    QList<qint64> done_;
};

}  // namespace karvent
