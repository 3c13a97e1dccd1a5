#include "relay/engine.h"

#include "core/day_counts.h"
#include "core/journal_takeover.h"
#include "relay/service_report.h"
#include "inbound/inbound_gate.h"
#include "inbound/inbound_road.h"
#include "outbound/outbound_road.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/ini.h"

#include <QDir>
#include <QLocale>

namespace karvent {

Engine::Engine(const Paths& paths, const Clock& clock, QObject* parent)
    : QObject(parent), ctx_(paths, clock) {
    outbound_ = std::make_unique<OutboundRoad>(ctx_);
    inbound_ = std::make_unique<InboundRoad>(ctx_);
    report_ = std::make_unique<ServiceReport>(ctx_);
    scanTimer_.setInterval(kScanIntervalMs);
    connect(&scanTimer_, &QTimer::timeout, this, &Engine::onScanTick);
}

Engine::~Engine() = default;

bool Engine::prepare(QString* error) {
    ctx_.bankRows = 0;
    ctx_.sentToday = 0;
    ctx_.receivedToday = 0;
    ctx_.sendFailuresToday = 0;
    ctx_.today = ctx_.clock.today();

    StatusSink& s = ctx_.status;
    s.setField(StatusField::LastSendKind, K("   내역없음"));
    s.setField(StatusField::LastSendState, K("   송신내역없음"));
    s.setField(StatusField::LastReceiveKind, K("   내역없음"));
    s.setField(StatusField::LastReceiveState, K("   수신내역없음"));
    s.setField(StatusField::Caption, toCp949(kAppTitleUtf8) + K(" - 상태보기"));

    // Rotation first: a missing settings file is reported in the new log.
    ctx_.logs.rotate();

    // A misread ini would open the port to anyone, name the wrong settings folder or take
    // request files early (a misread settle time): refuse to start.
    IniFile ini;
    if (!ini.load(ctx_.paths.iniPath, error) || !readInboundSettings(ini, &inboundSettings_, error) ||
        !readOutboundSettings(ini, &outboundSettings_, error)) {
        ctx_.logs.writeMain(toCp949(*error));
        return false;
    }
    bool failed = false;
    loadSettings(error, &failed);
    if (failed) return false;

    s.setField(StatusField::StartMoment,
               toCp949(QLocale::c().toString(ctx_.clock.now(), QStringLiteral("yyyy'년'MM'월'dd'일'  hh:mm:ss AP"))));

    ConfigRecord& c = ctx_.settings.config;
    if (c.sendDelayTime() == 0) c.setSendDelayTime(400);
    ctx_.pacingIntervalMs = c.sendDelayTime();
    outbound_->configure();
    outbound_->setSettleMs(outboundSettings_.settleMs);
    return true;
}

void Engine::loadSettings(QString* error, bool* failed) {
    Settings& st = ctx_.settings;
    const Paths& p = ctx_.paths;
    struct File {
        const QString& path;
        char* record;
        int size;
        bool required;  // the settings and the bank's address; the others only give names and texts
    };
    const File files[] = {
        {p.configFile, st.config.bytes.data(), ConfigRecord::kSize, true},
        {p.serverFile, st.server.bytes.data(), ServerRecord::kSize, true},
        {p.errorCodeFile, st.errorCodes.bytes.data(), ErrorCodeTable::kSize, false},
        {p.bankFile, st.banks.bytes.data(), BankTable::kSize, false},
    };
    for (const File& f : files) {
        QString why;
        if (loadRecordFile(f.path, f.record, f.size, &ctx_.logs, &why) != LoadResult::Failed) continue;
        if (!f.required) {
            ctx_.logs.writeMain("File Read Fail : " + toCp949(why) + " : read as empty");
            continue;
        }
        ctx_.logs.writeMain("File Read Fail : " + toCp949(why));
        if (error) *error = why;
        *failed = true;
        return;
    }
}

bool Engine::start(QString* error) {
    const ConfigRecord& c = ctx_.settings.config;
    // The journal before the start line: a relay that cannot keep what it acknowledges does
    // not start, and the log says why without claiming a start first.
    QString openError;
    if (!ctx_.journal.open(journalPath(), qgetenv("KARVENT_JOURNAL_SYNC") != "off", &openError)) {  // "off": for measuring only
        ctx_.logs.writeMain("Journal Open Fail : " + toCp949(openError));
        if (error) *error = QStringLiteral("cannot open the journal: ") + openError;
        return false;
    }
    const QString root = journalRoot(ctx_.paths);
    QString other;
    if (stampJournalRoot(ctx_.journal, root, ctx_.logs, &other) == JournalOwner::Other) {
        // Copied from a live root (a template, a restored backup), its waiting messages would
        // reach the bank from both roots: it is used only once someone says the root moved.
        ctx_.logs.writeMain("Journal Root Refused : [" + toCp949(journalPath()) + "] belongs to [" + toCp949(other) +
                           "], not to [" + toCp949(root) + "]");
        if (error) {
            *error = QStringLiteral(
                         "the journal %1 belongs to the working root %2, not to %3, so its waiting messages "
                         "would be sent from both roots. If this root was moved here from %2, adopt the journal "
                         "with: karvent config --app-dir %3 --adopt-journal. If it is a copy of a root that "
                         "still runs, remove the journal (with its -wal and -shm files, and the arrival log %4 "
                         "beside it) before starting.")
                         .arg(journalPath(), other, root, ArrivalLog::pathFor(journalPath()));
        }
        ctx_.journal.close();
        return false;
    }
    // Where an earlier version kept it; a failure there leaves the relay on its own journal.
    takeOverJournal(ctx_.journal, ctx_.paths.dataDir + QLatin1String("karvent-journal.sqlite"), root, ctx_.logs);
    // Send is watched from before the start is announced: a file made after it is seen whole.
    outbound_->watchSend();

    // A restart on the same day goes on counting from where the last run stopped.
    const DayCounts today = restoreDayCounts(ctx_.journal, ctx_.today);
    ctx_.sentToday = today.sent;
    ctx_.receivedToday = today.received;
    ctx_.sendFailuresToday = today.sendFailures;
    if (today.sent > 0) ctx_.status.setField(StatusField::SentToday, QByteArray::number(today.sent));
    // The received messages not yet filed: a log that cannot be used stops the start, as the
    // journal does.
    QString arrivalError;
    if (!inbound_->restore(&arrivalError)) {
        const QString other = inbound_->store().belongsTo();
        if (!other.isEmpty()) {
            ctx_.logs.writeMain("Recv Journal Root Refused : [" + toCp949(inbound_->store().logPath()) + "] belongs to [" +
                               toCp949(other) + "], not to [" + toCp949(root) + "]");
        }
        if (error) {
            *error = other.isEmpty()
                         ? QStringLiteral("cannot open the arrival log: ") + arrivalError
                         : QStringLiteral(
                               "the arrival log %1 belongs to the working root %2, not to %3, so its messages would "
                               "be filed from both roots. If this root was moved here from %2, adopt it with: "
                               "karvent config --app-dir %3 --adopt-journal. If it is a copy of a root that still "
                               "runs, remove it before starting.")
                               .arg(inbound_->store().logPath(), other, root);
        }
        ctx_.journal.close();
        return false;
    }
    // Messages received today that the journal's count does not hold yet.
    ctx_.receivedToday += inbound_->store().uncounted(ctx_.today);
    if (ctx_.receivedToday > 0) ctx_.status.setField(StatusField::ReceivedToday, QByteArray::number(ctx_.receivedToday));

    const QByteArray caption = K("송수신모듈 V2.12 - 송수신 포트 : ") + QByteArray::number(c.sendPort());
    ctx_.status.setField(StatusField::Caption, caption);

    ctx_.logs.writeMain(K("프로그램 시작"));
    const QByteArray serverLine = "Server IP Address = " + getServerAddress(ctx_.settings.server) + ", " +
                                  QByteArray::number(c.sendPort());
    ctx_.logs.writeMain(serverLine);
    ctx_.status.addEventLine(K("프로그램시작   ") + ctx_.clock.format("yyyy-MM-dd HH:mm:ss"));
    ctx_.status.addEventLine(serverLine);

    // What a previous run left goes first: the queue ahead of any new scan.
    ctx_.sendQueue.restore();

    outbound_->announcePickUp();
    scanTimer_.start();
    // The first sweep at once, so that files waiting at the start do not wait a tick.
    QTimer::singleShot(0, this, &Engine::onScanTick);

    gate_ = new InboundGate(ctx_, inboundSettings_, this);
    inbound_->attach(gate_);
    QString why;
    if (!gate_->listen(inboundSettings_.listenAddress, static_cast<quint16>(c.recvPort()))) {
        why = QStringLiteral("Listen Fail : port %1 : %2").arg(c.recvPort()).arg(gate_->errorString());
        ctx_.logs.writeMain(toCp949(why));
        Q_EMIT listenFailed(why);
    } else {
        inbound_->afterListen();
    }
    if (!ctx_.sendQueue.isEmpty()) ctx_.enablePacing(false);
    report_->ready(why.isEmpty(), why);
    return true;
}

QString Engine::journalPath() const { return ctx_.paths.journalFile; }

bool Engine::listening() const { return gate_ && gate_->isListening(); }

void Engine::startNewDayIfDue() {
    const QByteArray today = ctx_.clock.today();
    if (today == ctx_.today) return;
    ctx_.today = today;
    // The journal forgets the day that ended; the new one starts at 0.
    const DayCounts counts = restoreDayCounts(ctx_.journal, today);
    ctx_.sentToday = counts.sent;
    ctx_.receivedToday = counts.received + inbound_->store().uncounted(today);
    ctx_.sendFailuresToday = counts.sendFailures;
}

void Engine::onScanTick() {
    startNewDayIfDue();
    outbound_->scanTick();
    // The day's count of received messages goes from the arrival log into the journal now
    // and then, not with every message.
    inbound_->store().moveCounts(ctx_.today);
    // Off the acknowledgement path: commits never copy the journal's log themselves.
    ctx_.journal.checkpoint();
}

void Engine::close() {
    report_->stopping();
    scanTimer_.stop();
    outbound_->stop();
    if (gate_) gate_->close();
    inbound_->stop();
    inbound_->store().moveCounts(ctx_.today);
    inbound_->store().close();
    // The journal keeps what is still queued or not yet filed; memory is simply let go.
    ctx_.sendQueue.clearMemory();
    ctx_.logs.writeMain(K("프로그램 종료"));
    ctx_.journal.close();
}

}  // namespace karvent
