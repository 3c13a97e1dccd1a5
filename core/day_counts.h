#pragma once
// The day's counts (messages sent to the bank, messages received, failed sends) kept in the
// journal, so that a restart on the same day (the watchdog, a crash, an update) goes on from
// them instead of from 0. Each count is committed with the work it counts: a send with the
// removal of its message from the queue, a receipt with its journal entries.
#include <QByteArray>
#include <QtGlobal>

namespace karvent {

class Journal;

struct DayCounts {
    qint64 sent = 0;
    qint64 received = 0;
    qint64 sendFailures = 0;
};

// Creates the table when needed, forgets every other day and returns the counts of `day`
// (zeros when it has none, or when the journal cannot be read).
DayCounts restoreDayCounts(Journal& journal, const QByteArray& day);
// Adds to the counts of `day`: inside the caller's transaction, or committed on its own.
bool addDayCounts(Journal& journal, const QByteArray& day, const DayCounts& add);

}  // namespace karvent
