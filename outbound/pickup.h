#pragma once
// The pick-up of one request file from Send. One question: is this file finished, and ours?
// Then its records are read into the queue, it is asked once more whether anyone opened or
// changed it meanwhile (if so it is given back whole, to be read again later), and it is
// disposed of (moved to Sent, or deleted).
//
// Finished and ours:
// - quiet: no change seen for the settle time (SettleMs, 250 ms by default);
// - with a lease (the file's owner, or CAP_LEASE): nobody else has it open; a process that
//   opens it while it is read breaks the lease, and the file is given back;
// - without a lease: a record lock, and the watch on Send: no other process has it open or
//   has written it without closing it since. What the watch cannot vouch for (a file there
//   before the watch began, one moved in from elsewhere or with other names, events lost to
//   an overflow, a network file system) must look the same twice, a settle time apart
//   (inode, size, modification and change time); an empty file must stay so for a minute.
//   A writer that opened such a file before the watch began and then writes nothing for
//   longer than that cannot be seen by any means an unprivileged process has.
// The relay's own descriptors never count as another process's.
//
// The watch also says when a writer has finished a file: such names are handed to the scan
// once they have been quiet for the settle time, so a file goes as soon as it is finished
// rather than at the next sweep.
//
// Failures: nothing here writes a log line; pickUp() returns a verdict and its reason, and
// the scan tick logs.
#include "outbound/send_kinds.h"
#include "outbound/sent_move.h"
#include "platform/dir_watch.h"
#include "settings/outbound_settings.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace karvent {

struct RelayContext;

// How long an empty file must stay unchanged before the fallback takes it.
inline constexpr int kEmptyQuietMs = 60000;

class PickUp {
public:
    enum class Verdict {
        Taken,      // read, queued and disposed of (or its disposal owed: see disposal)
        Busy,       // not finished, or another process has it: tried again later, silently
        GivenBack,  // opened or changed by another process while it was read: nothing of it
                    // stays queued; it is read again once it is finished
        Failed,     // not taken (see failure); tried again later
    };
    enum class Failure { None, NameTooLong, Open, Journal, Read, Queue, GiveBack };
    struct Result {
        Verdict verdict = Verdict::Busy;
        Failure failure = Failure::None;
        QString reason;
        bool opened = false;  // opened and read: the monthly log's Open and Close lines
        QString noLease;      // the kernel's reason when the fallback was used
        int records = 0;      // queued
        SentMove::Disposal disposal;  // of a taken file
    };

    PickUp(RelayContext& ctx, SentMove& sent);
    ~PickUp();
    PickUp(const PickUp&) = delete;
    PickUp& operator=(const PickUp&) = delete;

    void setSettleMs(int ms) { settleMs_ = ms; }
    int settleMs() const { return settleMs_; }
    // For tests: how long an empty file must stay unchanged without a lease (a minute).
    void setEmptyQuietMs(int ms) { emptyQuietMs_ = ms; }

    // Starts watching Send if it is not watched (at start, before the first listing, and
    // again at each sweep after the folder went away). False while it cannot.
    bool watch();
    bool watching() const { return watch_.active(); }
    // Whether the watch can vouch for files at all (not on a network file system).
    bool watchVouches() const { return watchVouches_; }
    // Called with names that may be finished now; and when events were lost, so that the
    // whole folder is looked at again.
    void setOnReady(std::function<void(const QList<QByteArray>&)> ready) { onReady_ = std::move(ready); }
    void setOnEventsLost(std::function<void()> lost) { onLost_ = std::move(lost); }
    void stop();

    // The whole pick-up of one file of this kind. sentNameMax: the longest name Sent takes.
    Result pickUp(const SendKind& kind, const QByteArray& name, QByteArray& buffer, long sentNameMax);
    // What was written into a file after it was taken: its records beyond `taken`, read
    // from its place in Sent (the sweep has seen it unchanged since the sweep before); all
    // of them when what was taken is no longer its beginning (reason "rewritten").
    Result pickUpLate(const SendKind& kind, const QByteArray& sentName, const TakenBytes& taken, QByteArray& buffer);

    // For tests: called with the file's name and descriptor after its records are read and
    // queued, before its disposal; a test holds the pick-up there and lets a writer in.
    void setPauseAfterRead(std::function<void(const QByteArray& name, int fd)> pause) {
        pauseAfterRead_ = std::move(pause);
    }
    // The same after its move to Sent, before the last look at whether anyone opened it.
    void setPauseAfterMove(std::function<void(const QByteArray& name, int fd)> pause) {
        pauseAfterMove_ = std::move(pause);
    }

private:
    struct Look {
        qint64 dev = 0, ino = 0, size = 0, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Look&) const = default;
    };
    struct Looked {
        Look look;
        qint64 atMs = 0;  // when this look was first seen
    };
    // The fallback's decision on an open, locked file.
    bool judge(const QByteArray& name, const struct stat& st, QString* why);
    static Look lookOf(const struct stat& st);
    // Asks for the name again at dueMs (monotonic).
    void later(const QByteArray& name, qint64 dueMs);
    void onWatchEvents();
    void dropLostWatch();
    void onDue();
    void takeBack(const QByteArray& name, int count, Result& r, const QString& why, SentMove::Disposal& d);
    void closeOwn(const QByteArray& name, class ExclusiveFile& file);

    RelayContext& ctx_;
    SentMove& sent_;
    DirWatch watch_;
    std::unique_ptr<QSocketNotifier> notifier_;
    quint64 overflowsSeen_ = 0;
    bool watchVouches_ = true;
    int settleMs_ = kDefaultSettleMs;
    int emptyQuietMs_ = kEmptyQuietMs;
    QHash<QByteArray, Looked> looks_;
    QHash<QByteArray, qint64> due_;  // names asked for again, and when
    QTimer dueTimer_;
    qint64 nextDueMs_ = 0;  // when dueTimer_ fires
    std::function<void(const QList<QByteArray>&)> onReady_;
    std::function<void()> onLost_;
    std::function<void(const QByteArray&, int)> pauseAfterRead_;
    std::function<void(const QByteArray&, int)> pauseAfterMove_;
};

}  // namespace karvent
