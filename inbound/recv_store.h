#pragma once
// The receive lists, kept in the journal: a message is committed before its "1111" goes out
// and leaves only when it is in its receive file or rejected. Nothing of a message is held
// in memory between its arrival and its writing.
//
// Writing records is made crash-safe by an "intent" committed for each entry before its
// record is appended: the target path and the offset the record will start at. The intents
// of a batch share one row (one write instead of one per entry); a later row overrides an
// earlier one for the same entry. The entry is deleted once the record is on disk, and an
// intent row goes with the last entry it names. An entry found with an intent is checked
// against the file: if the record's bytes are at that offset, it was written and is not
// written again.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace karvent {

class Journal;
class SendQueue;
class Statement;

class RecvStore {
public:
    explicit RecvStore(Journal& journal);

    // Creates the table if needed. False when the journal cannot hold it.
    bool open();
    bool isOpen() const { return open_; }
    // Whether commits reach the disk before they return (the journal's sync setting); the
    // writer then also syncs the receive files before their entries are deleted.
    bool durable() const { return durable_; }

    // Appends a message to the list, committed before it returns.
    bool append(const QByteArray& list, const QByteArray& message);
    // Appends messages to their lists in one commit: all of them are durable, or none is.
    struct NewEntry {
        QByteArray list;
        QByteArray message;
    };
    // alsoCommit, when given, runs inside that commit (to count the messages); if it fails,
    // the messages are committed without it: a count never holds up an acknowledgement.
    bool append(const QList<NewEntry>& entries, const std::function<bool()>& alsoCommit = {});

    struct Entry {
        qint64 id = 0;
        QByteArray message;
        QString path;       // intent: the file the record went or goes to (empty: none)
        qint64 offset = -1; // intent: its size before the append
        bool replied = false;  // the auto reply is in the send queue
    };
    // The oldest entries of the list with an id above `after` (entries already handled in
    // this run wait there for their deletion to be committed), at most `limit`.
    QList<Entry> head(const QByteArray& list, qint64 after = 0, int limit = 1);
    // Entries of a list, or of all lists with an empty name (for tests and the tools).
    int count(const QByteArray& list = QByteArray());

    // Steps that run inside commit(); each false on a journal error.
    struct Intent {
        qint64 id = 0;
        QString path;
        qint64 offset = -1;
    };
    bool setIntents(const QList<Intent>& intents);
    bool setIntent(qint64 id, const QString& path, qint64 offset) { return setIntents({{id, path, offset}}); }
    bool setReplied(qint64 id);

    // Entries to delete, committed with the next commit(); until then head() skips them
    // through `after`. Only entries whose records are on disk, or rejected ones, go here.
    void markDone(qint64 id) { done_.append(id); }
    void unmarkDone(qint64 id) { done_.removeAll(id); }
    int doneCount() const { return static_cast<int>(done_.size()); }
    bool hasDone() const { return !done_.isEmpty(); }
    // Runs steps and the collected deletions in one transaction; with replies, the same
    // transaction appends them to the send queue, so a reply is queued exactly when the
    // steps (which mark its entry replied) are committed.
    bool commit(const std::function<bool()>& steps = [] { return true; }, SendQueue* queue = nullptr,
                const QList<QByteArray>& replies = {});

    QString lastError() const;

private:
    Journal& journal_;
    bool open_ = false;
    bool durable_ = true;
    bool deleteDone();
    // Rows are keyed by list and id (one b-tree, one page written per message); the list of
    // an entry handed out by head() is remembered until the entry is deleted.
    bool createTable();
    Statement& byId(const char* withList, const char* withoutList, qint64 id, int listParam);
    std::optional<QByteArray> listOf(qint64 id);
    bool insert(const QByteArray& list, const QByteArray& message);
    bool deleteEntries(const QByteArray& list, QList<qint64> ids);
    void applyIntents(const QByteArray& list, QList<Entry>& entries);
    qint64 lastId();

    QList<qint64> done_;
    QHash<qint64, QByteArray> lists_;
    qint64 nextId_ = 1;
};

}  // namespace karvent
