#include "outbound/scan_tick.h"

#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/dir_list.h"
#include "platform/exclusive_file.h"

#include <QFile>

#include <algorithm>

#include <climits>
#include <unistd.h>

namespace karvent {
namespace {

const QByteArray kOpenLine = "#==============> Send_File Open: [";
const QByteArray kCloseLine = "#==============> Send_File Close: [";
const QByteArray kMoveFailLine = "#==============> Move Fail: [";
const QByteArray kDeleteFailLine = "#==============> DeleteFile Fail: [";

// What a writer that opened a file unseen can do where no lease is taken.
const char* const kFallbackRisk =
    "a writer that opened a request file before the relay started (or before events on Send were lost) and then "
    "writes nothing for longer than the settle time can have its later records moved to Sent unsent";

}  // namespace

ScanTick::ScanTick(RelayContext& ctx) : ctx_(ctx), sent_(ctx), pickUp_(ctx, sent_) {
    sliceTimer_.setSingleShot(true);
    QObject::connect(&sliceTimer_, &QTimer::timeout, [this] { runSlice(sliceBudgetMs_); });
    nextTimer_.setSingleShot(true);
    QObject::connect(&nextTimer_, &QTimer::timeout, [this] { startWaiting(); });
    pickUp_.setOnReady([this](const QList<QByteArray>& names) { pickUpNames(names); });
    pickUp_.setOnEventsLost([this] { start(); });
}

QByteArray ScanTick::shown(const QByteArray& name) const {
    return nameForLog(QFile::encodeName(ctx_.paths.sendDir) + name);
}

void ScanTick::announce() {
    const bool watching = pickUp_.watch();
    const QByteArray settle = QByteArray::number(pickUp_.settleMs());
    QByteArray line = "Send Pick-Up : ";
    if (ExclusiveFile::leaseOnAnyFile()) {
        line += "by lease (CAP_LEASE): a request file is taken when nobody has it open and it has been quiet for " +
                settle + " ms";
    } else {
        line += "no CAP_LEASE: request files of other owners are taken without a lease, by the watch on Send and "
                "two looks; " + QByteArray(kFallbackRisk) + " (" + settle +
                " ms). Run the relay with CAP_LEASE to avoid this";
    }
    if (!watching) {
        line += "; Send cannot be watched now, so files are found by the sweep every 4 s";
    } else if (!pickUp_.watchVouches()) {
        line += "; Send is on a network file system, so every file is looked at twice";
    }
    ctx_.logs.writeMain(line);
}

void ScanTick::start() {
    if (tick_) {
        // A sweep still running lets the next pass; one behind a pick-up follows it.
        if (!tick_->sweep) sweepWaiting_ = true;
        return;
    }
    begin(true, {});
    runSlice(sliceBudgetMs_);
}

void ScanTick::sweepNow() {
    // A scan never runs inside another (a file wait elsewhere may dispatch this tick).
    if (tick_) return;
    begin(true, {});
    runSlice(-1);
}

void ScanTick::pickUpNames(const QList<QByteArray>& names) {
    waitingNames_ += names;
    if (!tick_ && !nextTimer_.isActive()) startWaiting();
}

void ScanTick::startWaiting() {
    if (tick_) return;
    if (sweepWaiting_) {
        sweepWaiting_ = false;
        begin(true, {});
    } else if (!waitingNames_.isEmpty()) {
        QList<QByteArray> names;
        names.swap(waitingNames_);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        begin(false, names);
    } else {
        return;
    }
    runSlice(sliceBudgetMs_);
}

void ScanTick::stop() {
    sliceTimer_.stop();
    nextTimer_.stop();
    pickUp_.stop();
    tick_.reset();
    waitingNames_.clear();
    sweepWaiting_ = false;
}

void ScanTick::begin(bool sweep, QList<QByteArray> names) {
    tick_.emplace();
    tick_->sweep = sweep;
    if (sweep) {
        if (sent_.ready()) {
            // Settled before the listing, so a file written anew under an owed name is read
            // in this sweep.
            reportOwed(sent_.retryOwedMoves());
            confirmDisposals();
            takeLateWrites();
        } else {
            ctx_.logs.writeMain("Send scan : journal not open : " + toCp949(ctx_.journal.lastError()));
        }
        // Watched again if the folder went away; files there before are looked at twice.
        pickUp_.watch();
        tick_->listing = listDirectoryBytes(QFile::encodeName(ctx_.paths.sendDir));
        // A name reported once is reported again only after it has gone and come back.
        if (!reportedErrors_.isEmpty()) {
            const QSet<QByteArray> present(tick_->listing.begin(), tick_->listing.end());
            reportedErrors_.intersect(present);
        }
    } else {
        tick_->listing = std::move(names);
    }
    tick_->today = ctx_.clock.today();
    tick_->sentNameMax = sentNameMax();
}

void ScanTick::runSlice(int budgetMs) {
    if (!tick_) return;
    if (inSlice_) {
        // Dispatched from a file wait inside the running slice: that slice goes on.
        sliceTimer_.start(1);
        return;
    }
    inSlice_ = true;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto kinds = sendKinds();
    bool finished = true;
    tick_->filesThisSlice = 0;
    while (tick_->kind < kinds.size()) {
        const SendKind& kind = kinds[tick_->kind];
        if (!scanKind(kind, *tick_, budgetMs < 0 ? nullptr : &elapsed, budgetMs)) {
            finished = false;
            break;
        }
        ++tick_->kind;
        tick_->names.clear();
        tick_->kindStarted = false;
    }
    inSlice_ = false;
    if (!finished && tick_) {
        // The rest after the event loop has turned: the bank's messages wait for their
        // "1111" while a slice runs, so a slice stays a few milliseconds long.
        sliceTimer_.start(0);
        return;
    }
    finish();
}

void ScanTick::finish() {
    if (!tick_) return;
    confirmDisposals();
    tick_.reset();
    if (sweepWaiting_ || !waitingNames_.isEmpty()) nextTimer_.start(0);
}

void ScanTick::confirmDisposals() {
    // The disposals made durable, then their notes dropped; a failing folder sync is logged
    // once by the move and keeps the notes for the next tick.
    sent_.confirm();
}

bool ScanTick::scanKind(const SendKind& kind, Tick& t, const QElapsedTimer* elapsed, int budgetMs) {
    if (!t.kindStarted) {
        // One buffer per kind and tick, zeroed once: a short last record keeps the tail
        // bytes of the record before it, as the back office's files have always been read.
        t.buffer = QByteArray(kind.recordSize, '\0');
        t.names = matchDated(t.listing, QByteArray(kind.prefix), t.today);
        t.next = 0;
        t.kindStarted = true;
    }
    while (t.next < t.names.size()) {
        // At least one file per slice, so a slow file still moves the tick on.
        if (elapsed && t.filesThisSlice > 0 && elapsed->elapsed() >= budgetMs) return false;
        const QByteArray name = t.names[t.next++];
        if (sent_.owes(name)) continue;  // queued already; only its disposal is owed
        report(kind, name, pickUp_.pickUp(kind, name, t.buffer, t.sentNameMax));
        ++t.filesThisSlice;
    }
    if (!ctx_.sendQueue.isEmpty()) {
        ctx_.enablePacing(kind.pacing == SendKind::Pacing::QueueNonEmptyNotConnected);
    }
    return true;
}

void ScanTick::report(const SendKind& kind, const QByteArray& name, const PickUp::Result& r) {
    const QByteArray path = shown(name);
    if (!r.noLease.isEmpty()) noteFallback(name, path, r.noLease);
    const QByteArray reason = toCp949(r.reason);
    switch (r.failure) {
    case PickUp::Failure::NameTooLong:
        logOnce(name, "Send_File Name Too Long : [" + path + "] " + reason);
        return;
    case PickUp::Failure::Open:
        logOnce(name, "Send_File Open Fail : [" + path + "] " + reason);
        return;
    default:
        break;
    }
    if (!r.opened) return;  // busy: the back office is still at it; tried again, silently
    reportedErrors_.remove(name);
    monthLog(kOpenLine + path + "]");
    switch (r.failure) {
    case PickUp::Failure::Journal:
    case PickUp::Failure::Queue:
        ctx_.logs.writeMain("Send_File Queue Fail : [" + path + "] " + reason);
        break;
    case PickUp::Failure::Read:
        ctx_.logs.writeMain("Send_File Read Fail : [" + path + "] " + reason);
        break;
    case PickUp::Failure::GiveBack:
        ctx_.logs.writeMain("Send_File Give Back Fail : [" + path + "] " + reason);
        break;
    default:
        break;
    }
    if (r.verdict == PickUp::Verdict::GivenBack) {
        ctx_.logs.writeMain("Send_File Given Back : [" + path + "] " + reason);
    }
    if (r.verdict == PickUp::Verdict::Taken) applyEffect(kind);
    monthLog(kCloseLine + path + "]");
    if (r.verdict == PickUp::Verdict::Taken) reportDisposalFailure(kind, name, r.disposal);
}

void ScanTick::reportDisposalFailure(const SendKind& kind, const QByteArray& name, const SentMove::Disposal& d) {
    if (d.done()) {
        // Archived because another file took the name during the move and could not be put back.
        if (!d.why.isEmpty()) ctx_.logs.writeMain("Send_File Move : [" + shown(name) + "] " + toCp949(d.why));
        return;
    }
    monthLog((kind.disposal == SendKind::Disposal::Delete ? kDeleteFailLine : kMoveFailLine) + shown(name) + "]");
    // Once per name: the monthly log's "Move Fail" already marks every try.
    if (d.copyFailed) logOnce(name, "Send_File Copy Fail : [" + shown(name) + "] " + toCp949(d.why));
}

void ScanTick::takeLateWrites() {
    for (const SentMove::Late& late : sent_.followMovedFiles()) {
        QByteArray buffer(late.kind->recordSize, '\0');
        const PickUp::Result r = pickUp_.pickUpLate(*late.kind, late.sentName, late.taken, buffer);
        const QByteArray path = nameForLog(QFile::encodeName(ctx_.paths.sentDir) + late.sentName);
        if (r.verdict == PickUp::Verdict::Taken && r.records > 0) {
            ctx_.logs.writeMain("Send_File Late Write : [" + path + "] " + QByteArray::number(r.records) + " records " +
                               (r.reason.isEmpty() ? "written into it" : "of it rewritten") +
                               " after it was taken from Send; queued now");
        } else if (r.verdict == PickUp::Verdict::Failed && !lateFailures_.contains(late.sentName)) {
            // Once per file: it is tried at every sweep while it is followed.
            if (lateFailures_.size() >= 4096) lateFailures_.clear();
            lateFailures_.insert(late.sentName);
            ctx_.logs.writeMain("Send_File Late Write Fail : [" + path + "] " + toCp949(r.reason));
        }
    }
}

void ScanTick::reportOwed(const QList<SentMove::Owed>& owed) {
    for (const SentMove::Owed& o : owed) {
        switch (o.state) {
        case SentMove::Owed::State::Changed:
            ctx_.logs.writeMain("Send_File Changed : [" + shown(o.name) + "] read as a new file");
            break;
        case SentMove::Owed::State::Failing:
            reportDisposalFailure(*o.kind, o.name, o.disposal);
            break;
        case SentMove::Owed::State::Done:
        case SentMove::Owed::State::Gone:
            break;
        }
    }
}

void ScanTick::noteFallback(const QByteArray& name, const QByteArray& shownPath, const QString& why) {
    if (!fallbackLogged_) {
        fallbackLogged_ = true;
        ctx_.logs.writeMain("Send scan : no lease on request files (" + toCp949(why) +
                           "): another process's open cannot be refused, so a file is taken only once no other "
                           "process has it open and it has been quiet for the settle time, and one the watch on "
                           "Send has not seen from its making once it looks unchanged twice; " +
                           QByteArray(kFallbackRisk) +
                           ". Run the relay with CAP_LEASE or as the files' owner to avoid this");
    }
    if (fallbackNoticed_.size() >= 4096) fallbackNoticed_.clear();
    if (!fallbackNoticed_.contains(name)) {
        fallbackNoticed_.insert(name);
        ctx_.logs.writeMain("Send_File No Lease : [" + shownPath + "] " + toCp949(why) +
                           "; taken once no other process has it open and it has been quiet for the settle time");
    }
}

void ScanTick::logOnce(const QByteArray& name, const QByteArray& line) {
    if (reportedErrors_.contains(name)) return;
    reportedErrors_.insert(name);
    ctx_.logs.writeMain(line);
}

long ScanTick::sentNameMax() const {
    const long limit = ::pathconf(QFile::encodeName(ctx_.paths.sentDir).constData(), _PC_NAME_MAX);
    return limit > 0 ? limit : NAME_MAX;
}

void ScanTick::applyEffect(const SendKind& kind) {
    ConfigRecord& c = ctx_.settings.config;
    switch (kind.effect) {
    case SendKind::Effect::None:
        break;
    case SendKind::Effect::SetCheckAtStart:
        c.setCheckAtStart(true);
        ctx_.saveConfig();
        break;
    case SendKind::Effect::ClearCheckAtStart:
        c.setCheckAtStart(false);
        ctx_.saveServer();
        // Saved now as well, so a restart before the next send does not bring the flag back.
        ctx_.saveConfig();
        break;
    }
}

void ScanTick::monthLog(const QByteArray& text) {
    if (!ctx_.logs.writeMonth(text)) {
        ctx_.logs.writeMain("Month Log Fail : [" + toCp949(ctx_.logs.monthLogPath()) + "] " + text);
    }
}

}  // namespace karvent
