#pragma once
// Where a request file goes once its records are queued: into Sent under its own name, "_"
// and the 17-digit moment of the move (across file systems: a whole copy first, then the
// original removed), or, for the kinds that delete, nowhere. What goes is the file that was
// read: a name that meanwhile stands for another file is left for that file to be read in
// its turn, and the file read is archived from the descriptor that read it.
//
// The journal holds a note for every file whose records are queued and whose disposal is
// owed (the send_files rows, committed with the records). A note goes only once its file's
// disposal is durable: the moves and deletions of one tick are made durable together, the
// Sent folder synced and then Send, before their notes are dropped in one commit. Until then
// the file is never read again; later ticks (and a restarted relay) retry or confirm only its
// disposal.
//
// A file renamed into Sent is followed there for a while (a minute after its last change):
// a process that had looked its name up just as it was taken opens it in Sent and may write
// into it there, unseen by any watch on Send, and whatever it writes is read from Sent then.
// Its note stays, under its Sent name, until the following ends.
//
// Every move links the file into Sent, syncs Sent and only then takes it out of Send, so a power
// cut never leaves it in neither folder.
//
// Failures: a folder sync that fails is logged once and shown by status (the run's
// SyncFailures); otherwise nothing here writes a log line: every call says what happened and
// why, and the scan tick logs it.
#include "outbound/send_kinds.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

#include <sys/stat.h>

namespace karvent {

class DirWatch;
class Journal;
struct RelayContext;

// Which file a name stood for when its records were queued: a file written anew under the
// same name is another request.
struct FileIdentity {
    qint64 dev = 0, ino = 0, size = 0, mtimeNs = 0;
    static FileIdentity of(const struct stat& st);
    bool sameFile(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
    bool operator==(const FileIdentity&) const = default;
};

// What of a file is queued: its first `bytes`, and their FNV-1a hash, by which a file
// rewritten after it was taken is told from one appended to.
struct TakenBytes {
    qint64 bytes = 0;
    quint64 hash = 0xcbf29ce484222325ULL;
    void add(const char* data, qint64 n) {
        for (qint64 i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
        bytes += n;
    }
};

class SentMove {
public:
    explicit SentMove(RelayContext& ctx);

    // Our renames and deletions in Send are told apart from the back office's by this watch.
    void setWatch(DirWatch* watch) { watch_ = watch; }

    // The notes of a previous run loaded (their table made first); false while the journal
    // is not open.
    bool ready();
    bool owes(const QByteArray& name) const { return owed_.contains(name); }
    // The files whose disposal is owed, in name order.
    QList<QByteArray> owedFiles();
    // Inside the transaction that queues the file's records; taken: its bytes read into them.
    bool note(Journal& j, const QByteArray& name, const QByteArray& prefix, const FileIdentity& id,
              const TakenBytes& taken);
    // After that transaction committed.
    void noted(const QByteArray& name) { owed_.insert(name); }
    // Inside the transaction that takes the records of a file given back; then forgotten().
    bool unnote(Journal& j, const QByteArray& name);
    void forgotten(const QByteArray& name) { owed_.remove(name); }

    struct Disposal {
        enum class How {
            Failed,    // still in Send (why says what failed)
            Moved,     // moved into Sent
            Copied,    // copied whole into Sent; the original is still in Send (see finish)
            Archived,  // copied into Sent, and nothing of it is left in Send (the name stands for another
                       // file, for none, or the original of a copy was removed)
            Deleted,   // a kind that deletes: removed from Send
        };
        How how = How::Failed;
        FileIdentity original;  // the file read
        QByteArray sentPath;    // Moved, Copied, Archived
        QString why;          // of Failed, or of a copy that failed before it
        bool copyFailed = false;
        bool done() const { return how != How::Failed && how != How::Copied; }
    };
    // Moves (or deletes) the file heldFd has open; without a descriptor, the file `expected`
    // names (an owed move retried).
    Disposal dispose(const SendKind& kind, const QByteArray& name, int heldFd, const FileIdentity& expected);
    // The original of a whole copy is removed now that the file is kept (by name, only while
    // the name still stands for it); when that fails the copy goes instead. True when the
    // disposal is done.
    bool finish(const QByteArray& name, Disposal& d);
    // Undoes a disposal of a file that turned out not to be finished: back into Send, durably
    // (Send and Sent synced) before this returns true, so the queue may take its records back.
    bool giveBack(const QByteArray& name, Disposal& d, QString* why);

    // This tick disposed of the file: its note goes with the tick's batch (a file renamed
    // into Sent is followed there from then on).
    void disposed(const QByteArray& name, const Disposal& d);
    void disposed(const QByteArray& name) { batch_.append({name, {}}); }
    struct Confirmed {
        int notes = 0;     // notes dropped
        QString syncFail;  // a folder sync failed: the notes stay for the next sweep
    };
    // End of a tick: the batch's disposals made durable (Sent synced once, then Send), then
    // their notes dropped in one commit.
    Confirmed confirm();

    struct Owed {
        QByteArray name;
        const SendKind* kind = nullptr;
        enum class State { Done, Gone, Changed, Failing } state = State::Failing;
        Disposal disposal;  // of Done and Failing
    };
    // Start of a sweep: every owed disposal tried again, or found done (the file no longer
    // in Send, or another file under its name). Those settled go with the tick's batch.
    QList<Owed> retryOwedMoves();

    // A file followed in Sent that someone wrote into after it was taken, unchanged since the
    // last sweep: what lies beyond `taken` is to be read and queued (all of it, if what was
    // taken is no longer its beginning).
    struct Late {
        QByteArray sentName;
        const SendKind* kind = nullptr;
        TakenBytes taken;
    };
    // At each sweep: the files followed in Sent looked at again; those written into and
    // quiet since are returned, and those left alone for a minute (or gone) are no longer
    // followed.
    QList<Late> followMovedFiles();
    // Inside the transaction that queues what was read of a followed file beyond `taken`.
    bool noteTaken(Journal& j, const QByteArray& sentName, const TakenBytes& taken);

    // For tests: how a folder is synced (true when durable).
    void setFolderSync(std::function<bool(const QByteArray& dir, QString* why)> sync) { sync_ = std::move(sync); }

private:
    Disposal moveToSent(const QByteArray& name, int heldFd, const FileIdentity& expected);
    // Where no second name can be made: a rename, checked after it by inode.
    void renameToSent(const QByteArray& name, const FileIdentity& held, const QByteArray& target, int heldFd,
                      Disposal& d);
    // Takes the name out of Send once the file read has its name in Sent, only while the name
    // still stands for that file. False (why) when the name cannot be taken out.
    bool leaveSend(const QByteArray& name, const FileIdentity& held, QString* why);
    // The file read kept in Sent from its descriptor, as target.
    void archiveHeld(int heldFd, const QByteArray& target, Disposal& d);
    bool copyToSent(const QByteArray& source, int heldFd, const QByteArray& target, QString* why);
    bool removeInSend(const QByteArray& name, const FileIdentity& expected, QString* why);
    bool syncFolder(const QByteArray& dir, QString* why);
    QByteArray sendPath(const QByteArray& name) const;
    // A rename or unlink of ours in Send: errno as the call left it.
    int ownCall(const QByteArray& name, const std::function<int()>& call);

    static const SendKind& kindOf(const QByteArray& prefix);
    qint64 nowMs() const;

    RelayContext& ctx_;
    DirWatch* watch_ = nullptr;
    bool loaded_ = false;
    QByteArray sendDir_, sentDir_;
    QSet<QByteArray> owed_;  // mirror of the journal's owed send_files rows
    struct Done {
        QByteArray name;
        QByteArray sentName;  // renamed into Sent: followed there
    };
    QList<Done> batch_;
    std::function<bool(const QByteArray&, QString*)> sync_;
};

}  // namespace karvent
