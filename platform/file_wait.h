#pragma once
// waitFileOpen: opens an existing file exclusively, retrying while another process holds
// it, for up to 3000 ms. Between attempts a short nested event loop runs, so timers and
// sockets keep being served during the wait; it never spins on processEvents().
// FileOpenWait: the same wait without blocking the caller at all, for handlers that must
// return to the event loop: the attempts are timer events and the result a callback.
#include "platform/exclusive_file.h"

#include <QTimer>

#include <functional>

namespace karvent {

class Clock;

constexpr int kFileWaitMs = 3000;

// Returns an open file, or a closed one when the file stayed busy longer than timeoutMs
// (or could not be opened for another reason, which is not retried).
ExclusiveFile waitFileOpen(const QString& path, const Clock& clock, int timeoutMs = kFileWaitMs);

// True while some waitFileOpen is running (its nested loop may be dispatching events).
bool fileWaitActive();

class FileOpenWait {
public:
    using Done = std::function<void(ExclusiveFile file)>;

    FileOpenWait();
    // Tries at once; while the file is busy, again every few milliseconds from the event
    // loop until timeoutMs have passed. done gets the open file, or a closed one that says
    // why, exactly once: before start returns when the first attempt decides.
    void start(const QString& path, const Clock& clock, int timeoutMs, Done done);
    // Ends a running wait now with one last attempt (the relay is closing).
    void finishNow();
    bool active() const { return static_cast<bool>(done_); }

private:
    void attempt(bool last);

    QTimer retry_;
    QString path_;
    const Clock* clock_ = nullptr;
    qint64 start_ = 0;
    int timeoutMs_ = 0;
    Done done_;
};

}  // namespace karvent
