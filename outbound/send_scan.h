#pragma once
// The Send-folder scan of every UpdateTimer tick: today's request files of the 36 kinds,
// read record by record into SendQueue, then moved to Sent (BOK: deleted).
//
// A file's records and the note "this file is queued" are committed in one transaction
// before the file is closed and moved. Until its move succeeds the file is never read
// again: later ticks (and a restarted relay) retry only the move.
#include "outbound/send_kinds.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

namespace karvent {

class ExclusiveFile;
struct RelayContext;

class SendScanner {
public:
    explicit SendScanner(RelayContext& ctx);

    // One tick: the moves still owed are retried, then one listing of the Send folder
    // serves the 36 scans, in table order.
    void scanAll();
    // One kind against this tick's listing (names in the Send folder, in name order).
    void ScanSendFiles(const SendKind& kind, const QStringList& listing);

    // Names of files whose records are queued and whose move (or deletion) is still owed.
    QStringList pendingFiles();

private:
    bool ensureJournal();
    void retryPendingDisposals();
    void scanFile(const SendKind& kind, const QString& name, QByteArray& buffer);
    // One read of the record size into buffer; accepted under the kind's rule. failed is
    // set when the read itself failed (not the same as the end of the file).
    bool ReadSendRecord(const SendKind& kind, ExclusiveFile& file, QByteArray& buffer, bool* failed);
    void applyEffect(const SendKind& kind);
    // Move to Sent (or delete); logs the failure line. True when the file is gone.
    bool dispose(const SendKind& kind, const QString& name);
    void forgetPending(const QString& name);
    void monthLog(const QByteArray& text);

    RelayContext& ctx_;
    bool journalReady_ = false;
    bool scanning_ = false;
    QSet<QString> pending_;         // mirror of the journal's send_files table
    QSet<QString> reportedErrors_;  // files whose open failed for a reason other than busy
};

}  // namespace karvent
