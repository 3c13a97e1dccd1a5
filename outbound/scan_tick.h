#pragma once
// The scan of Send, in two shapes: the sweep of every scan tick (4000 ms), and the pick-up of
// the files a writer has just finished, as soon as they have been quiet for the settle time.
// Either way the names go through the 36 kinds in table order (each kind: today's request
// names, in name order), each file through the pick-up; the tick decides what the pick-up's
// verdict means, writes the log lines, applies the kind's settings effect and starts the
// pacing. A tick runs in slices of a few milliseconds with the event loop turning between
// them, so a folder of thousands of files never holds up the bank's acknowledgements. A sweep
// first retries the disposals still owed; every tick ends by making its disposals durable
// before their notes leave the journal.
//
// Names are the bytes the directory holds, from the listing to the move: a name written in
// CP949 (or any bytes that are not UTF-8) is read and moved like any other.
//
// Failures: logged here; what repeats (an open that fails, a name too long, a failed copy, a
// failing folder sync) once, the lease fallback once per start and once per file. A file not
// taken stays in Send and is tried again.
#include "outbound/pickup.h"
#include "outbound/send_kinds.h"
#include "outbound/sent_move.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <optional>

namespace karvent {

struct RelayContext;

class ScanTick {
public:
    explicit ScanTick(RelayContext& ctx);

    void setSettleMs(int ms) { pickUp_.setSettleMs(ms); }
    // With the relay, before anything is logged as started: the watch on Send, so that no
    // file made after the start escapes it.
    void watch() { pickUp_.watch(); }
    // Then, before the first listing, the main log's line that says how files are taken (by
    // lease, or by the fallback and what it risks).
    void announce();
    // A sweep, in slices. A sweep due while another runs lets it pass.
    void start();
    // The same sweep at once (tests, benchmarks).
    void sweepNow();
    // The pick-up of these names, in slices; asked while a tick runs, it follows that one.
    void pickUpNames(const QList<QByteArray>& names);
    bool running() const { return tick_.has_value(); }
    void stop();

    // For tests: how long a slice may run before the event loop gets its turn (0: one file).
    void setSliceBudget(int ms) { sliceBudgetMs_ = ms; }
    // Names of files whose records are queued and whose disposal is still owed.
    QList<QByteArray> pendingFiles() { return sent_.owedFiles(); }
    PickUp& pickUp() { return pickUp_; }
    SentMove& sentMove() { return sent_; }

private:
    struct Tick {
        // Declared, so that std::optional<Tick> sees it constructible inside this class (clang).
        Tick() {}
        bool sweep = false;
        QList<QByteArray> listing;  // in name order
        QByteArray today;
        size_t kind = 0;  // index of the kind being scanned
        bool kindStarted = false;
        QList<QByteArray> names;  // that kind's names in the listing
        qsizetype next = 0;
        QByteArray buffer;
        int filesThisSlice = 0;
        long sentNameMax = 0;  // looked up once per tick
    };
    void begin(bool sweep, QList<QByteArray> names);
    void runSlice(int budgetMs);
    // The files of one kind, until the budget is spent (no timer: all). True when done.
    bool scanKind(const SendKind& kind, Tick& t, const QElapsedTimer* elapsed, int budgetMs);
    void finish();
    void confirmDisposals();
    void startWaiting();
    void report(const SendKind& kind, const QByteArray& name, const PickUp::Result& r);
    void reportOwed(const QList<SentMove::Owed>& owed);
    // Records written into files after they were moved to Sent.
    void takeLateWrites();
    void reportDisposalFailure(const SendKind& kind, const QByteArray& name, const SentMove::Disposal& d);
    void noteFallback(const QByteArray& name, const QByteArray& shownPath, const QString& why);
    // Once per name until it has gone from Send and come back.
    void logOnce(const QByteArray& name, const QByteArray& line);
    void applyEffect(const SendKind& kind);
    void monthLog(const QByteArray& text);
    QByteArray shown(const QByteArray& name) const;
    long sentNameMax() const;

    RelayContext& ctx_;
    SentMove sent_;
    PickUp pickUp_;
    std::optional<Tick> tick_;
    bool inSlice_ = false;
    bool sweepWaiting_ = false;
    QList<QByteArray> waitingNames_;
    QTimer sliceTimer_;
    QTimer nextTimer_;
    int sliceBudgetMs_ = 4;
    bool fallbackLogged_ = false;
    QSet<QByteArray> fallbackNoticed_;
    QSet<QByteArray> reportedErrors_;  // names whose failure is logged already
    QSet<QByteArray> lateFailures_;    // files in Sent whose late records could not be read
};

}  // namespace karvent
