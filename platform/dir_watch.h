#pragma once
// What inotify tells of the files of one folder (Send): who else has a file open, whether it
// was written and not closed since, when it last changed, and whether the watch has seen it
// from its making, so that no open of it escaped. Names are the folder's bytes.
//
// The relay's own opens, closes and moves of a file are told apart from everyone else's:
// they are made between beginOwn() and endOwn(), which read the events waiting before and
// after, so an event of ours is never taken for another process's (inotify merges two
// identical events that follow each other unread; the window where that can hide someone
// else's open is the few microseconds of our own system call).
//
// Failures: none are reported; a watch that cannot start or that lost its folder is simply
// inactive, and every name is then unknown.
#include <QByteArray>
#include <QHash>
#include <QList>

namespace karvent {

class DirWatch {
public:
    struct Seen {
        // Seen since it was made in the folder (created there, or renamed from a name that
        // was): every open of it went through the watch. A file that was there before the
        // watch began, that was moved in from elsewhere, or whose events were lost to an
        // overflow is not vouched for.
        bool vouched = false;
        // Another process opened it and has not closed it, or wrote to it and has not closed
        // it after the last write. Two closes at the same moment can reach us as one (inotify
        // merges identical events that follow each other unread), so an open with nothing
        // else happening for kOpenTrustMs is no longer taken on trust.
        bool held = false;
        // Monotonic milliseconds of its last change seen (made, written, closed after
        // writing, moved in); -1 when none was seen.
        qint64 lastChangeMs = -1;
    };

    static constexpr qint64 kOpenTrustMs = 10 * 60 * 1000;

    DirWatch() = default;
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Starts watching dir (again, if it was): everything known is forgotten. False when
    // inotify refuses.
    bool start(const QByteArray& dirNative);
    bool active() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void stop();

    // Reads every event waiting, without blocking.
    void drain();
    // The names another process has finished with (closed, or moved in) since the last call,
    // each once, in byte order.
    QList<QByteArray> takeFinished();
    // What is known of a name (after a drain).
    Seen seen(const QByteArray& name);
    // The count of events read so far, and whether another process opened or wrote the file
    // after that moment.
    quint64 mark();
    bool touchedSince(const QByteArray& name, quint64 mark);
    // How many times events were lost to an overflow of the kernel's queue.
    quint64 overflows() const { return overflows_; }

    // Our own open, close, rename or unlink of `name` happens between these two; its events
    // change nothing. A file we move out and back keeps what was known of it.
    void beginOwn(const QByteArray& name);
    void endOwn();
    // The name's file is gone for good (taken by us): a new file under it starts afresh.
    void forget(const QByteArray& name) { names_.remove(name); }

    // Monotonic milliseconds, the clock of lastChangeMs.
    static qint64 nowMs();

private:
    struct State {
        bool vouched = false;
        bool dirty = false;   // written and not closed after the write
        int openers = 0;      // opens by others not yet closed
        qint64 lastChangeMs = -1;
        qint64 lastEventMs = -1;
        quint64 lastOpen = 0;    // event number of the latest open by another process
        quint64 lastModify = 0;  // event number of the latest write
    };
    void apply(quint32 mask, quint32 cookie, const QByteArray& name);
    State& stateOf(const QByteArray& name);
    void finished(const QByteArray& name);
    static constexpr qsizetype kMaxNames = 8192;

    int fd_ = -1;
    int wd_ = -1;
    quint64 seq_ = 0;
    quint64 overflows_ = 0;
    QHash<QByteArray, State> names_;
    QHash<quint32, State> moving_;  // renamed away within the folder, by cookie, until it lands
    QList<QByteArray> finished_;
    QByteArray own_;                // the name of our own system call in progress
    bool inOwn_ = false;
    quint32 ownLeft_ = 0;           // the events of ours not yet met in that call
};

}  // namespace karvent
