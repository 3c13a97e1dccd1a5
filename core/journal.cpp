#include "core/journal.h"

#include <QFile>

#include <sqlite3.h>

namespace karvent {

Statement::Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        ok_ = false;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), ok_(o.ok_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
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
    const QByteArray native = QFile::encodeName(path);
    if (sqlite3_open_v2(native.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db_)));
        close();
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    // No automatic checkpoint inside a commit (see checkpoint()); the log file is cut back
    // to a few megabytes once it has been copied.
    const bool ok = exec("PRAGMA journal_mode=WAL") &&
                    exec(synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF") &&
                    exec("PRAGMA wal_autocheckpoint=0") && exec("PRAGMA journal_size_limit=4194304");
    if (!ok) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, lastError());
        close();
        return false;
    }
    return true;
}

void Journal::close() {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Journal::exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement Journal::prepare(const char* sql) { return db_ ? Statement(db_, sql) : Statement(); }

Statement& Journal::cached(const char* sql) {
    // A statement that does not prepare is not kept (its table may exist at the next call);
    // the one handed out instead fails at its first step.
    static Statement none;
    none = Statement();
    if (!db_) return none;
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
    if (!it->second->valid()) {
        cache_.erase(it);
        return none;
    }
    it->second->reset();
    return *it->second;
}

bool Journal::checkpoint() {
    return db_ && sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

bool Journal::transaction(const std::function<bool()>& fn) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    if (fn() && exec("COMMIT")) return true;
    exec("ROLLBACK");
    return false;
}

QString Journal::lastError() const {
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("journal not open");
}

}  // namespace karvent

namespace karvent {
qint64 Journal::lastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Journal::lastErrorCode() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }
}  // namespace karvent
