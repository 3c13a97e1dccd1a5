/*
 * Moves a journal left at an older path into this root's journal, and tags journals in their meta
 * table with the root folder that owns them. stampJournalRoot checks that tag on the open journal,
 * and adoptJournalRoot overwrites it. takeOverJournal first claims the old file for this root
 * inside the old file's own transaction. It then copies send_queue, recv_list and send_files into
 * ours in one commit, which also stores a marker holding the highest ids copied. Only afterwards
 * does it delete those rows from the old file. Because the marker is read first, a run stopped
 * between the copy and the delete repeats only the delete.
 */
#include "core/journal_takeover.h"

#include "core/journal.h"
#include "log/logs.h"
#include "platform/codec.h"
#include "settings/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>

namespace karvent {
namespace {

// What a journal may hold that belongs to its root, oldest first within each.
constexpr const char* kTables[] = {"send_queue", "recv_list", "send_files"};

// The connection's current message and extended code, in the same form as Journal::noteError.
QString errorOf(sqlite3* db) {
    return QStringLiteral("%1 (SQLite code %2)")
        .arg(QString::fromUtf8(sqlite3_errmsg(db)))
        .arg(sqlite3_extended_errcode(db));
}

bool run(sqlite3* db, const QByteArray& sql) { return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// A prepared statement finalized on scope exit; s stays null when preparing fails, and callers
// test q.s before stepping.
struct Stmt {
    Stmt(sqlite3* db, const QByteArray& sql) { sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* s = nullptr;
};

// The column's bytes, copied with their length; an SQL NULL gives a null QByteArray, which
// metaValue depends on.
QByteArray text(sqlite3_stmt* s, int col) {
    return QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, col)), sqlite3_column_bytes(s, col));
}

// Also false when the query cannot be prepared or stepped.
bool hasTable(sqlite3* db, const char* table) {
    Stmt q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    sqlite3_bind_text(q.s, 1, table, -1, SQLITE_STATIC);
    return q.s && sqlite3_step(q.s) == SQLITE_ROW;
}

QList<QByteArray> columnsOf(sqlite3* db, const char* table) {
    QList<QByteArray> cols;
    Stmt q(db, QByteArray("PRAGMA table_info(") + table + ")");
    while (q.s && sqlite3_step(q.s) == SQLITE_ROW) cols << text(q.s, 1);
    return cols;
}

// A null value when the key (or the whole meta table) is not there.
QByteArray metaValue(sqlite3* db, const QByteArray& key) {
    if (!hasTable(db, "meta")) return {};
    Stmt q(db, "SELECT value FROM meta WHERE key = ?");
    sqlite3_bind_text(q.s, 1, key.constData(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return {};
    const QByteArray v = text(q.s, 0);
    // A stored NULL becomes an empty but non-null array, so "present" stays distinct from
    // "absent".
    return v.isNull() ? QByteArray("") : v;
}

// Creates meta first, since the old file may predate it.
bool setMeta(sqlite3* db, const QByteArray& key, const QByteArray& value) {
    if (!run(db, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)")) return false;
    Stmt q(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    sqlite3_bind_text(q.s, 1, key.constData(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(q.s, 2, value.constData(), static_cast<int>(value.size()), SQLITE_STATIC);
    return q.s && sqlite3_step(q.s) == SQLITE_DONE;
}

bool isEmpty(sqlite3* db, const char* table) {
    Stmt q(db, QByteArray("SELECT 1 FROM ") + table + " LIMIT 1");
    // True only when the first step finds no row; a prepare or step error counts as not empty.
    return q.s && sqlite3_step(q.s) == SQLITE_DONE;
}

// Copies the rows of `table` from `from` into `to`, columns both have. Ids are kept while
// `to` has none of its own (the order stays exactly), otherwise the rows are appended in
// their order. Returns the row count, -1 on an error; *maxId gets the highest id copied.
int copyRows(sqlite3* from, sqlite3* to, const char* table, qint64* maxId) {
    // The table is made in ours from the old file's own CREATE statement; a failure gives -1.
    if (!hasTable(to, table)) {
        // The old journal's own definition: the tables' owners add what a newer version needs.
        Stmt def(from, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
        sqlite3_bind_text(def.s, 1, table, -1, SQLITE_STATIC);
        if (!def.s || sqlite3_step(def.s) != SQLITE_ROW || !run(to, text(def.s, 0))) return -1;
    }
    const QList<QByteArray> theirs = columnsOf(from, table);
    const QList<QByteArray> mine = columnsOf(to, table);
    // Received entries' ids may still be named by intents of ours (see recv_store.h): new
    // rows go above those too.
    const bool intents = QByteArrayView(table) == "recv_list" && hasTable(to, "recv_intent");
    // Ids are copied only when our table is empty and no recv_intent row could name an id.
    const bool keepIds = isEmpty(to, table) && (!intents || isEmpty(to, "recv_intent"));
    QList<QByteArray> cols;
    for (const QByteArray& c : theirs) {
        // When ids are not kept, "id" is left out of cols, so the destination assigns ids or
        // newIds supplies them.
        if (mine.contains(c) && (keepIds || c != "id")) cols << c;
    }
    if (cols.isEmpty()) return 0;
    const bool hasId = theirs.contains("id");
    // The source id is always selected last, at column cols.size(), even when cols also holds it;
    // for example, cols [id, body] gives "SELECT id, body, id".
    QByteArray select = "SELECT " + cols.join(", ") + (hasId ? ", id" : "") + " FROM " + table;
    if (hasId) select += " ORDER BY id";
    // Appended rows get ids above ours in their order: a table keyed by list and id makes
    // none by itself (the row would be dropped).
    const bool newIds = !keepIds && hasId && mine.contains("id");
    qint64 nextId = 0;
    if (newIds) {
        Stmt last(to, QByteArray("SELECT coalesce(max(id), 0) FROM ") + table);
        if (!last.s || sqlite3_step(last.s) != SQLITE_ROW) return -1;
        nextId = sqlite3_column_int64(last.s, 0);
        if (intents) {
            Stmt named(to, "SELECT coalesce(max(last), 0) FROM recv_intent");
            if (!named.s || sqlite3_step(named.s) != SQLITE_ROW) return -1;
            nextId = qMax(nextId, static_cast<qint64>(sqlite3_column_int64(named.s, 0)));
        }
    }
    Stmt sel(from, select);
    // Placeholders: cols.size() minus one "?, " plus a final "?"; three columns give "?, ?, ?", or
    // four with newIds. A row ignored on a key conflict is still counted.
    Stmt ins(to, QByteArray("INSERT OR IGNORE INTO ") + table + "(" + cols.join(", ") + (newIds ? ", id" : "") +
                     ") VALUES(" + QByteArray("?, ").repeated(cols.size() - (newIds ? 0 : 1)) + "?)");
    if (!sel.s || !ins.s) return -1;
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(sel.s)) == SQLITE_ROW) {
        for (int i = 0; i < cols.size(); ++i) sqlite3_bind_value(ins.s, i + 1, sqlite3_column_value(sel.s, i));
        if (newIds) sqlite3_bind_int64(ins.s, static_cast<int>(cols.size()) + 1, ++nextId);
        if (sqlite3_step(ins.s) != SQLITE_DONE) return -1;
        sqlite3_reset(ins.s);
        // maxId records source ids, which later bound the delete in the old file.
        if (hasId) *maxId = qMax(*maxId, static_cast<qint64>(sqlite3_column_int64(sel.s, static_cast<int>(cols.size()))));
        ++rows;
    }
    return rc == SQLITE_DONE ? rows : -1;
}

// Compares canonical paths, so links to one file match; false when either file is missing.
bool sameFile(const QString& a, const QString& b) {
    const QFileInfo fa(a), fb(b);
    return fa.exists() && fb.exists() && fa.canonicalFilePath() == fb.canonicalFilePath();
}

}  // namespace

// The canonical folder with a trailing slash, or appDir unchanged when it cannot be resolved.
QString journalRoot(const Paths& paths) {
    const QString canonical = QDir(paths.appDir).canonicalPath();
    return canonical.isEmpty() ? paths.appDir : canonical + QLatin1Char('/');
}

JournalOwner stampJournalRoot(Journal& journal, const QString& root, Logs& logs, QString* other) {
    sqlite3* db = journal.handle();
    if (!db) return JournalOwner::Ours;
    const QByteArray want = root.toUtf8();
    const QByteArray had = metaValue(db, "root");
    // An exact match needs no write.
    if (had == want) return JournalOwner::Ours;
    if (!had.isNull()) {
        // The same folder under another spelling (a link that still leads here) is this root.
        const QString named = QString::fromUtf8(had);
        const QString real = QDir(named).canonicalPath();
        // An empty canonical path (the named folder is gone) counts as another root.
        if (real.isEmpty() || real + QLatin1Char('/') != root) {
            if (other) *other = named;
            return JournalOwner::Other;
        }
    }
    // A failed write is only logged; the journal is still treated as ours.
    if (!setMeta(db, "root", want)) logs.writeMain("Journal Root Fail : " + toCp949(errorOf(db)));
    return JournalOwner::Ours;
}

// Overwrites whatever tag is there; previous gets the old tag, empty when none.
bool adoptJournalRoot(Journal& journal, const QString& root, QString* previous, QString* error) {
    sqlite3* db = journal.handle();
    if (!db) {
        *error = journal.lastError();
        return false;
    }
    *previous = QString::fromUtf8(metaValue(db, "root"));
    if (setMeta(db, "root", root.toUtf8())) return true;
    *error = errorOf(db);
    return false;
}

bool takeOverJournal(Journal& ours, const QString& legacyPath, const QString& root, Logs& logs) {
    sqlite3* mine = ours.handle();
    // No journal handle, no old file, or the old path being our own journal file: nothing to take
    // over.
    if (!mine || !QFileInfo::exists(legacyPath) || sameFile(legacyPath, root + QLatin1String("karvent-journal.sqlite"))) {
        return true;
    }
    const QByteArray shown = toCp949(legacyPath);
    sqlite3* old = nullptr;
    // Logs the cause, rolls back any transaction open on the old file and closes it; on an open
    // failure old may already hold a handle.
    auto fail = [&](const QString& why) {
        logs.writeMain("Journal Take Over Fail : [" + shown + "] " + toCp949(why));
        if (old) run(old, "ROLLBACK");
        sqlite3_close_v2(old);
        return false;
    };
    if (sqlite3_open_v2(QFile::encodeName(legacyPath).constData(), &old, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return fail(errorOf(old));
    }
    sqlite3_extended_result_codes(old, 1);
    sqlite3_busy_timeout(old, 2000);
    if (sqlite3_db_readonly(old, "main") == 1) return fail(QStringLiteral("the file can be read but not written"));

    // Whose is it: claimed in the old journal itself, so no second root ever takes it.
    const QByteArray me = root.toUtf8();
    // Reading and writing the tag under a write lock lets only one root claim an untagged file.
    if (!run(old, "BEGIN IMMEDIATE")) return fail(errorOf(old));
    QByteArray owner = metaValue(old, "root");
    if (owner.isNull()) {
        if (!setMeta(old, "root", me)) return fail(errorOf(old));
        owner = me;
    }
    if (!run(old, "COMMIT")) return fail(errorOf(old));
    // A file claimed by another root is left untouched, and true lets startup go on.
    if (owner != me) {
        logs.writeMain("Journal Not Taken : [" + shown + "] belongs to [" + toCp949(QString::fromUtf8(owner)) + "]");
        sqlite3_close_v2(old);
        return true;
    }

    // Copy once: the copy and the note that it was made are one commit of our journal.
    const QByteArray marker = "taken_over:" + legacyPath.toUtf8();
    QByteArray copied = metaValue(mine, marker);
    if (copied.isNull()) {
        if (!run(mine, "BEGIN IMMEDIATE")) return fail(errorOf(mine));
        QList<QByteArray> parts;
        QList<int> counts;
        for (const char* table : kTables) {
            qint64 maxId = 0;
            const int rows = hasTable(old, table) ? copyRows(old, mine, table, &maxId) : 0;
            if (rows < 0) {
                const QString why = errorOf(mine) + QStringLiteral(" / ") + errorOf(old);
                run(mine, "ROLLBACK");
                return fail(why);
            }
            counts << rows;
            // Each part reads like "recv_list=57", the highest source id copied, 0 when none.
            parts << QByteArray(table) + "=" + QByteArray::number(maxId);
        }
        copied = parts.join(';');
        if (!setMeta(mine, marker, copied) || !run(mine, "COMMIT")) {
            const QString why = errorOf(mine);
            run(mine, "ROLLBACK");
            return fail(why);
        }
        // counts follows the order of kTables.
        logs.writeMain("Journal Take Over : [" + shown + "] send " + QByteArray::number(counts[0]) + ", recv " +
                      QByteArray::number(counts[1]) + ", files " + QByteArray::number(counts[2]));
    }

    // Then out of the old journal: only what was copied (by id; files by name).
    if (!run(old, "BEGIN IMMEDIATE")) return fail(errorOf(old));
    for (const QByteArray& part : copied.split(';')) {
        const QList<QByteArray> kv = part.split('=');
        // send_files is skipped here and removed by name below; malformed parts and tables the old
        // file lacks are skipped too.
        if (kv.size() != 2 || kv[0] == "send_files" || !hasTable(old, kv[0].constData())) continue;
        // With "recv_list=57", rows with ids up to 57 are deleted, so rows added to the old file
        // after the copy stay.
        if (!run(old, "DELETE FROM " + kv[0] + " WHERE id <= " + QByteArray::number(kv[1].toLongLong()))) {
            return fail(errorOf(old));
        }
    }
    // Every name in our send_files, including names that were ours before the copy, is deleted
    // from the old file.
    if (hasTable(old, "send_files") && hasTable(mine, "send_files")) {
        Stmt names(mine, "SELECT name FROM send_files");
        Stmt del(old, "DELETE FROM send_files WHERE name = ?");
        while (names.s && del.s && sqlite3_step(names.s) == SQLITE_ROW) {
            sqlite3_bind_value(del.s, 1, sqlite3_column_value(names.s, 0));
            if (sqlite3_step(del.s) != SQLITE_DONE) return fail(errorOf(old));
            sqlite3_reset(del.s);
        }
    }
    // The old file is closed only after its deletes are committed.
    if (!run(old, "COMMIT")) return fail(errorOf(old));
    sqlite3_close_v2(old);
    return true;
}

}  // namespace karvent
