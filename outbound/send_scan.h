#pragma once
// The Send-folder scan of every scan tick: today's request files of the 36 kinds,
// read record by record into SendQueue, then moved to Sent (BOK: deleted).
//
// A file's records and the note "this file is queued" are committed in one transaction
// before the file is closed and moved. Until its move succeeds the file is never read
// again: later ticks (and a restarted relay) retry only the move. The move links the file
// into Sent, syncs Sent and only then unlinks it from Send, so it is never in neither
// folder; the note goes once Send is synced too, so a power cut never leaves the file in
// Send without it.
//
// Names are the bytes the directory holds, from the listing to the move: a name written
// in CP949 (or any bytes that are not UTF-8) is read and moved like any other.
#include "outbound/send_kinds.h"
#include "platform/dir_watch.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <optional>

namespace karvent {

class ExclusiveFile;
struct RelayContext;

class SendScanner {
public:
    explicit SendScanner(RelayContext& ctx);

    // One tick at once: the moves still owed are retried, then one listing of the Send
    // folder serves the 36 scans, in table order.
    void scanAll();
    // The same tick in slices of a few milliseconds, the event loop turning between them
    // (the scan tick's way: a folder of thousands of files must not hold up the bank's
    // acknowledgements). A tick still running when the next is due lets that one pass.
    void startTick();
    bool tickRunning() const { return scanning_; }
    void stop();
    // One kind against this tick's listing (names in the Send folder, in name order).
    void ScanSendFiles(const SendKind& kind, const QList<QByteArray>& listing);

    // For tests: how long a slice of a tick may run before the event loop gets its turn
    // (0: one file per slice).
    void setSliceBudget(int ms) { sliceBudgetMs_ = ms; }

    // Names of files whose records are queued and whose move (or deletion) is still owed.
    QList<QByteArray> pendingFiles();

    // For tests: called with the file's name and descriptor after its records are read and
    // queued, before its move; a test holds the scan there and lets a writer in.
    void setPauseAfterRead(std::function<void(const QByteArray& name, int fd)> pause) {
        pauseAfterRead_ = std::move(pause);
    }

private:
    struct Tick {
        // Declared, so that std::optional<Tick> sees it constructible inside this class (clang).
        Tick() {}
        QList<QByteArray> listing;
        QByteArray today;
        size_t kind = 0;  // index of the kind being scanned
        bool kindStarted = false;
        QList<QByteArray> names;  // that kind's names in the listing
        qsizetype next = 0;
        QByteArray buffer;
        int filesThisSlice = 0;
        long sentNameMax = 0;  // looked up once per tick
    };
    void beginTick();
    void runSlice(int budgetMs);
    // The files of one kind, until the budget is spent (no timer: all). True when done.
    bool ScanSendFiles(const SendKind& kind, Tick& t, const QElapsedTimer* elapsed, int budgetMs);
    bool ensureJournal();
    void retryPendingDisposals();
    void scanFile(const SendKind& kind, const QByteArray& name, QByteArray& buffer);
    // One read of the record size into buffer; accepted under the kind's rule. failed is
    // set when the read itself failed (not the same as the end of the file).
    bool ReadSendRecord(const SendKind& kind, ExclusiveFile& file, QByteArray& buffer, bool* failed);
    void applyEffect(const SendKind& kind);
    struct Disposal {
        bool gone = false;
        QByteArray movedTo;   // the Sent path, when moved
        QByteArray copiedTo;  // the Sent path of a whole copy, while the source is still there
    };
    // Move to Sent (or delete), without a log line. Across file systems the file is copied
    // (from heldFd when given) and the source is left for finishCopy.
    Disposal moveOut(const SendKind& kind, const QByteArray& name, int heldFd = -1);
    bool copyInto(const QByteArray& source, int heldFd, const QByteArray& sentDir, const QByteArray& target,
                  QString* why);
    // Removes the source of a finished copy (or, when that fails, the copy). True when gone.
    bool finishCopy(const QByteArray& name, Disposal& d);
    void logDisposalFailure(const SendKind& kind, const QByteArray& name);
    // Move to Sent (or delete); logs the failure line. True when the file is gone.
    bool dispose(const SendKind& kind, const QByteArray& name);
    // Undoes the taking of a file another process opened while we read it: moved back into
    // Send, and its messages and note taken out of the queue in one transaction.
    // Main-log lines for the lock fallback: once per start, once per file.
    void noteFallback(const QByteArray& name, const QByteArray& shownPath, const QString& why);
    void giveBack(const QByteArray& name, int count, const QByteArray& movedTo, const QByteArray& shownPath);
    // afterSync false: at once (the name is another file's now, nothing of ours to sync).
    void forgetPending(const QByteArray& name, bool afterSync = true);
    // Syncs Sent and then Send, once at the end of a tick for every file moved in it, and
    // only then drops their notes; a failed sync keeps them (logged once).
    void forgetDisposed();
    QByteArray sendPath(const QByteArray& name) const;
    // The longest file name the Sent folder takes.
    long sentNameMax() const;
    void monthLog(const QByteArray& text);

    RelayContext& ctx_;
    std::function<void(const QByteArray&, int)> pauseAfterRead_;
    bool journalReady_ = false;
    bool scanning_ = false;
    bool inSlice_ = false;
    std::optional<Tick> tick_;
    QTimer sliceTimer_;
    int sliceBudgetMs_ = 4;
    DirWatch watch_;
    bool fallbackLogged_ = false;
    QSet<QByteArray> fallbackNoticed_;
    QByteArray sendDir_, sentDir_;     // as the file system takes them
    QSet<QByteArray> pending_;         // mirror of the journal's send_files table
    QList<QByteArray> forgetting_;     // moved out; their notes go once the folders are synced
    QSet<QByteArray> reportedErrors_;  // files whose open failed for a reason other than busy
};

}  // namespace karvent
