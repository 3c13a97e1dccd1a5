#include "core/journal.h"

#include <QFile>

#include <sqlite3.h>

namespace karvent {
namespace {

// About 2 MB of log at 4 KB pages: well inside the size the log is cut back to, and a
// checkpoint (two syncs) for every few hundred acknowledged messages.
constexpr int kLongWalFrames = 512;

}  // namespace

Statement::Statement(sqlite3* db, const char* sql, Journal* owner) : owner_(owner) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        if (owner_) owner_->noteError(rc);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        ok_ = false;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), owner_(o.owner_), ok_(o.ok_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        owner_ = o.owner_;
        ok_ = o.ok_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::bind(int i, qint64 v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

Statement& Statement::bind(int i, const QByteArray& blob) {
    if (stmt_) sqlite3_bind_blob(stmt_, i, blob.constData(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindText(int i, const QByteArray& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindStatic(int i, const QByteArray& blob) {
    if (stmt_) sqlite3_bind_blob(stmt_, i, blob.constData(), static_cast<int>(blob.size()), SQLITE_STATIC);
    return *this;
}

bool Statement::step() {
    if (!stmt_) {
        ok_ = false;
        return false;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    ok_ = rc == SQLITE_DONE;
    if (!ok_ && owner_) owner_->noteError(rc);
    sqlite3_reset(stmt_);
    return false;
}

qint64 Statement::int64(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }

QByteArray Statement::blob(int col) const {
    if (!stmt_) return {};
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return QByteArray(static_cast<const char*>(p), n);
}

void Statement::reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    ok_ = true;
}

Journal::~Journal() { close(); }

bool Journal::open(const QString& path, bool synchronous, QString* error) {
    close();
    error_.clear();
    path_ = path;
    const QByteArray native = QFile::encodeName(path);
    const int rc = sqlite3_open_v2(native.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        noteError(rc);
        if (error) *error = QStringLiteral("%1: %2").arg(path, lastError());
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 2000);
    // SQLite falls back to reading a file it may not write; the relay cannot run on that.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        if (error) *error = QStringLiteral("%1: the journal can be read but not written").arg(path);
        close();
        return false;
    }
    // One real write: a folder where the WAL file cannot be made, or a read-only file
    // system, shows here.
    // No automatic checkpoint inside a commit (see checkpoint()); the log file is cut back
    // to a few megabytes once it has been copied.
    const bool ok = exec("PRAGMA journal_mode=WAL") &&
                    exec(synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF") &&
                    exec("PRAGMA wal_autocheckpoint=0") && exec("PRAGMA journal_size_limit=4194304") &&
                    exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)") &&
                    exec("INSERT OR REPLACE INTO meta(key, value) VALUES('opened', datetime('now'))");
    if (!ok) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, lastError());
        close();
        return false;
    }
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
            static_cast<Journal*>(self)->walFrames_ = frames;
            return SQLITE_OK;
        },
        this);
    return true;
}

void Journal::close() {
    cache_.clear();
    walFrames_ = 0;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Journal::exec(const char* sql) {
    if (!db_) {
        error_ = QStringLiteral("journal not open");
        return false;
    }
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) noteError(rc);
    return rc == SQLITE_OK;
}

Statement Journal::prepare(const char* sql) {
    if (!db_) {
        error_ = QStringLiteral("journal not open");
        return Statement();
    }
    return Statement(db_, sql, this);
}

Statement& Journal::cached(const char* sql) {
    // A statement that does not prepare is not kept (its table may exist at the next call);
    // the one handed out instead fails at its first step.
    static Statement none;
    none = Statement();
    if (!db_) {
        error_ = QStringLiteral("journal not open");
        return none;
    }
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql, this)).first;
    if (!it->second->valid()) {
        cache_.erase(it);
        return none;
    }
    it->second->reset();
    return *it->second;
}

bool Journal::checkpoint() {
    walFrames_ = 0;
    return db_ && sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

void Journal::checkpointIfLong() {
    if (walFrames_ >= kLongWalFrames) checkpoint();
}

bool Journal::transaction(const std::function<bool()>& fn) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    if (fn() && exec("COMMIT")) return true;
    // Not through exec(): the rollback's outcome must not replace the cause.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

void Journal::noteError(int rc) {
    // The connection's message belongs to this failure only when its code is the same
    // kind; otherwise (a reset or rollback came between) SQLite's text for the code itself,
    // which never reads "not an error".
    const int extended = db_ ? sqlite3_extended_errcode(db_) : SQLITE_OK;
    const bool same = extended != SQLITE_OK && (extended & 0xFF) == (rc & 0xFF);
    const int code = same ? extended : rc;
    const QString text = QString::fromUtf8(same ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    error_ = QStringLiteral("%1 (SQLite code %2)").arg(text).arg(code);
}

QString Journal::lastError() const {
    if (!error_.isEmpty()) return error_;
    return db_ ? QStringLiteral("no error recorded") : QStringLiteral("journal not open");
}

}  // namespace karvent

namespace karvent {
qint64 Journal::lastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Journal::lastErrorCode() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }
}  // namespace karvent
