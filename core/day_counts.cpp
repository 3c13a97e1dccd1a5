/*
 * Keeps one row of counts per day in the journal. Restoring drops every other day and reads the
 * current one, and adding adds to that row.
 */
#include "core/day_counts.h"

#include "core/journal.h"

namespace karvent {

DayCounts restoreDayCounts(Journal& journal, const QByteArray& day) {
    DayCounts c;
    if (!journal.exec("CREATE TABLE IF NOT EXISTS day_counts(day TEXT PRIMARY KEY,"
                      " sent INTEGER NOT NULL DEFAULT 0, received INTEGER NOT NULL DEFAULT 0,"
                      " send_failures INTEGER NOT NULL DEFAULT 0)")) {
        return c;
    }
    // Deleting every other day's rows leaves at most the row of `day`, so a new day starts from
    // zeros.
    Statement old = journal.prepare("DELETE FROM day_counts WHERE day <> ?");
    old.bindText(1, day).step();
    Statement q = journal.prepare("SELECT sent, received, send_failures FROM day_counts WHERE day = ?");
    if (q.bindText(1, day).step()) {
        c.sent = q.int64(0);
        c.received = q.int64(1);
        c.sendFailures = q.int64(2);
        q.reset();
    }
    return c;
}

bool addDayCounts(Journal& journal, const QByteArray& day, const DayCounts& add) {
    // Upsert: a day with no row starts at the added values, and an existing row adds them; for
    // example, a stored sent of 5 plus 2 gives 7.
    Statement& up = journal.cached(
        "INSERT INTO day_counts(day, sent, received, send_failures) VALUES(?, ?, ?, ?)"
        " ON CONFLICT(day) DO UPDATE SET sent = sent + excluded.sent, received = received + excluded.received,"
        " send_failures = send_failures + excluded.send_failures");
    up.bindText(1, day).bind(2, add.sent).bind(3, add.received).bind(4, add.sendFailures);
    up.step();
    // ok() turns false only when step reported an error, including a statement that failed to
    // prepare.
    return up.ok();
}

}  // namespace karvent
