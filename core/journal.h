#pragma once
// The durable store of the relay: the send queue and the received messages that are not
// yet in their files. SQLite in WAL mode behind a small RAII wrapper; one file under the
// working root.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace karvent {

class Journal;

class Statement {
public:
    Statement() = default;
    // owner, when given, keeps SQLite's text of a failed prepare or step (lastError()).
    Statement(sqlite3* db, const char* sql, Journal* owner = nullptr);
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return stmt_ != nullptr; }
    Statement& bind(int i, qint64 v);
    Statement& bind(int i, const QByteArray& blob);
    Statement& bindText(int i, const QByteArray& text);
    // The bytes are not copied: blob must stay unchanged until the statement is stepped.
    Statement& bindStatic(int i, const QByteArray& blob);
    // SQLITE_ROW -> true; SQLITE_DONE -> false (and reset on the next bind/step cycle).
    bool step();
    bool ok() const { return ok_; }  // false after an error in step
    qint64 int64(int col) const;
    QByteArray blob(int col) const;
    void reset();

private:
    sqlite3_stmt* stmt_ = nullptr;
    Journal* owner_ = nullptr;
    bool ok_ = true;
};

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating) the database; `synchronous` FULL keeps every commit on disk before
    // the call returns, OFF is for measuring only. A journal that can be read but not
    // written (file, folder or file system read-only) fails here, not at the first message.
    bool open(const QString& path, bool synchronous = true, QString* error = nullptr);
    bool isOpen() const { return db_ != nullptr; }
    // The file it was opened on (kept after close()).
    const QString& path() const { return path_; }
    void close();

    bool exec(const char* sql);
    Statement prepare(const char* sql);
    // A statement prepared once for the journal's life, handed out reset and unbound. A
    // query left before its end must be reset by the caller (it would hold a read
    // transaction open).
    Statement& cached(const char* sql);
    // Copies what the write-ahead log holds into the database, without waiting for readers.
    // Commits never do it themselves: it runs after a flush and from the scan timer, not
    // while a message waits for its acknowledgement.
    bool checkpoint();
    // The same once the write-ahead log has grown past a few hundred frames, so that commits
    // keep overwriting the log's first megabytes in place instead of lengthening the file (a
    // sync that must also record a new file size costs a metadata commit of the file system).
    // Called once the acknowledgements of a read are out.
    void checkpointIfLong();
    // Runs fn inside one transaction; commits when fn returns true, rolls back otherwise.
    bool transaction(const std::function<bool()>& fn);
    // SQLite's text and extended code of the last call that failed. Kept at the failure:
    // what SQLite reports after a rollback is no longer the cause.
    QString lastError() const;
    int lastErrorCode() const;  // extended result code of the last failed call
    qint64 lastInsertId() const;
    sqlite3* handle() const { return db_; }

    // Records the failure `rc` of the last call on this connection.
    void noteError(int rc);

private:
    sqlite3* db_ = nullptr;
    QString path_;
    int walFrames_ = 0;  // frames in the write-ahead log after the last commit
    QString error_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace karvent
