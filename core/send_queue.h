#pragma once
// SendQueue: the one ordered list of outgoing messages. Every entry is committed to the
// journal before append() returns and leaves it only with removeHead(), after its complete
// write to the bank; a restart restores the queue in order, ahead of anything new.
// Only a window at the head is held in memory; the rest waits in the journal and is read
// back as the head is sent, so memory stays flat however much is queued.
#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

namespace karvent {

class Journal;

class SendQueue {
public:
    // journal may be null (tests of code that only needs the ordering).
    explicit SendQueue(Journal* journal);

    // Creates the table if needed and loads what a previous run left. Returns the count.
    int restore();
    // Appends messages as one transaction: all of them are durable, or none is queued. Each
    // row also keeps when it was queued and, when given, the name of the file it came from
    // (for `karvent status --queue`).
    bool append(const QList<QByteArray>& messages);
    bool append(const QByteArray& message) { return append(QList<QByteArray>{message}); }
    // The same, with alsoCommit run inside that transaction (to record, for instance, which
    // file the messages came from): it commits with them or not at all. Runs even when
    // messages is empty. Without a journal alsoCommit is not run.
    bool append(const QList<QByteArray>& messages, const std::function<bool(Journal&)>& alsoCommit,
                const QString& source = QString());
    // The same for messages read one by one: next fills its argument and returns true for
    // each message, false at the end; *failed set means the source broke off and nothing of
    // it is queued. Only the head window's messages are kept in memory.
    bool appendStream(const std::function<bool(QByteArray*, bool*)>& next,
                      const std::function<bool(Journal&)>& alsoCommit, const QString& source = QString());

    // Undoes the append just made: its `count` messages (the last ones) leave memory and the
    // journal, together with whatever alsoCommit does, in one transaction. For a source
    // that turned out not to be finished after all; nothing may be appended in between.
    bool takeBack(int count, const std::function<bool(Journal&)>& alsoCommit);

    // Whether nothing waits (reads the next window from the journal when the one in memory
    // is used up; a journal that cannot be read leaves the queue looking empty until then).
    bool isEmpty() const;
    int size() const { return static_cast<int>(count_); }
    const QByteArray& head() const;
    // Removes the head from memory and from the journal; false if the journal refused. The
    // entry is sent, so it leaves memory all the same (sending it again every tick would
    // repeat it to the bank); its removal from the journal is retried with the next
    // removal or append. alsoCommit, when given, commits with the removal (to count the send);
    // if it fails, the removal is committed without it.
    bool removeHead(const std::function<bool(Journal&)>& alsoCommit = {});
    void clearMemory() {
        entries_.clear();
        count_ = 0;
    }

    // Messages held in memory now.
    int held() const { return static_cast<int>(entries_.size()); }
    // Messages held in memory at the head at most.
    static constexpr int kWindow = 256;

private:
    struct Entry {
        qint64 id;
        QByteArray message;
    };
    // Retries removals the journal refused earlier; false while one is still refused.
    bool removeStale();
    // Reads the entries after lastLoaded_ into the window.
    void refill() const;

    Journal* journal_;
    mutable std::deque<Entry> entries_;  // the head window, in order
    mutable qint64 lastLoaded_ = 0;      // id of the last entry ever read into the window
    qint64 count_ = 0;                   // in the window and behind it in the journal
    std::vector<qint64> stale_;          // sent, still in the journal
    qint64 nextMemoryId_ = 1;
};

}  // namespace karvent
