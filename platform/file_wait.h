#pragma once
// WaitFileOpen: opens an existing file exclusively, retrying while another process holds
// it, for up to 3000 ms. Between attempts a short nested event loop runs, so timers and
// sockets keep being served during the wait; it never spins on processEvents().
#include "platform/exclusive_file.h"

namespace karvent {

class Clock;

constexpr int kFileWaitMs = 3000;

// Returns an open file, or a closed one when the file stayed busy longer than timeoutMs
// (or could not be opened for another reason, which is not retried).
ExclusiveFile WaitFileOpen(const QString& path, const Clock& clock, int timeoutMs = kFileWaitMs);

// True while some WaitFileOpen is running (its nested loop may be dispatching events).
bool fileWaitActive();

}  // namespace karvent
