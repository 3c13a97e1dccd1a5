#pragma once
// What inotify tells of the files of one folder: which ones a writer has modified and not
// yet closed, and whether a file was opened or written since a given moment. Used where
// the exclusive open cannot take a lease; names are the folder's bytes.
#include <QByteArray>
#include <QHash>

namespace karvent {

class DirWatch {
public:
    enum class Verdict {
        Unknown,  // nothing seen since the watch began (open before it, perhaps)
        Held,     // modified (or created) and not closed by its writer since
        Closed,   // its last writer closed it after its last change
    };

    DirWatch() = default;
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Starts watching dir (again, if it was). False when inotify refuses.
    bool start(const QByteArray& dirNative);
    bool active() const { return fd_ >= 0; }
    void stop();

    // Open counts are not kept: inotify merges identical events that follow each other, so
    // two closes can arrive as one and a file would look open for ever.
    Verdict verdict(const QByteArray& name);
    // The count of events read so far; with touchedSince, tells whether anyone wrote to or
    // opened a file after that moment (opens: more than `ownOpens` of them).
    quint64 mark();
    bool touchedSince(const QByteArray& name, quint64 mark, int ownOpens = 1);

private:
    // Reads every event waiting, without blocking.
    void drain();
    // Forgets the names no longer in the folder.
    void prune();
    static constexpr qsizetype kMaxNames = 8192;

    struct State {
        bool known = false;
        bool dirty = false;
        quint64 lastModify = 0;
        quint64 opens[2] = {0, 0};  // the two latest opens, newest first
    };
    int fd_ = -1;
    int wd_ = -1;
    quint64 seq_ = 0;
    QHash<QByteArray, State> names_;
};

}  // namespace karvent
