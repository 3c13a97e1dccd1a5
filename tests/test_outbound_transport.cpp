// The pacing tick and the connection per message: what reaches the bank, what the window
// and the logs show, the pacing intervals, and the failures that must not count as sends.
#include "message/catalogue.h"
#include "platform/codec.h"
#include "support/bank_hosts.h"
#include "support/file_holder.h"
#include "test_outbound_fixture.h"

#include <QTest>

#include <QElapsedTimer>
#include <QTimer>

#include <cerrno>

using namespace karvent;
using namespace karvent::test;

namespace {

// What the engine reported for the window, in order.
struct Shown {
    explicit Shown(StatusSink& s) {
        QObject::connect(&s, &StatusSink::fieldChanged, [this](StatusField f, const QByteArray& t) {
            fields.append({f, t});
        });
        QObject::connect(&s, &StatusSink::eventLine, [this](const QByteArray& l, bool) { lines.append(l); });
    }
    QList<QByteArray> of(StatusField f) const {
        QList<QByteArray> out;
        for (const auto& [field, text] : fields) {
            if (field == f) out.append(text);
        }
        return out;
    }
    QList<std::pair<StatusField, QByteArray>> fields;
    QList<QByteArray> lines;
};

// One pacing tick and everything it sets off, up to the send's outcome.
bool sendOne(OutboundRig& rig, int ms = 15000) {
    rig.road->sendNext();
    return waitFor([&] { return !rig.road->sending(); }, ms);
}

void writeErrorCodes(const QString& path, const QByteArray& bank, const QByteArray& resp, const QByteArray& text) {
    ErrorCodeTable t;
    writeCounted(&t.bytes[0], 2, bank);
    writeCounted(&t.bytes[3], 4, resp);
    writeCounted(&t.bytes[8], 32, text);
    QVERIFY(writeFile(path, QByteArray(t.bytes.data(), ErrorCodeTable::kSize)));
}

}  // namespace

class TestOutboundTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eachMessageGoesWholeOnItsOwnConnection();
    void pacingIntervalHasAFloor_data();
    void pacingIntervalHasAFloor();
    void firstMessageAfterAnIdleQueueGoesAtOnce();
    void bankDownKeepsTheQueueAndRetriesAfter7000();
    void aHangingConnectIsGivenUpAfter5000WhileEventsRun();
    void incompleteWriteIsNotASend_data();
    void incompleteWriteIsNotASend();
    void individualCountersWrapAbove999();
    void noSecondSendWhileAResponseFileIsAwaited();
    void sentMessageGoesOnceWhenTheJournalRefusesItsRemoval();
    void closingDuringASendWaitsForNothingAndLosesNothing_data();
    void closingDuringASendWaitsForNothingAndLosesNothing();
};

void TestOutboundTransport::eachMessageGoesWholeOnItsOwnConnection() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    writeErrorCodes(rig.paths.errorCodeFile, "03", "0000", K("정상처리"));
    rig.restart();
    Shown shown(rig.ctx->status);

    QByteArray a = makeMessage(350, "0100100", 121);
    a[200] = '\0';  // bytes after a zero byte go out as they are
    const QByteArray b = makeMessage(350, "0200100", 122, 'y', "0000");
    const QByteArray c = makeMessage(2070, "0300100", 123, 'z');
    QVERIFY(rig.ctx->sendQueue.append({a, b, c}));
    rig.road->scanAll();  // starts the pacing
    QVERIFY(rig.road->pacingTimer().isActive());

    QVERIFY(waitFor([&] { return bank.messages.size() == 3; }, 10000));
    QCOMPARE(bank.messages, (QList<QByteArray>{a, b, c}));
    QCOMPARE(bank.connections, 3);
    QVERIFY(rig.queued().isEmpty());
    QVERIFY(!rig.road->pacingTimer().isActive());

    QCOMPARE(shown.of(StatusField::QueuedCount), (QList<QByteArray>{"2", "1", "0"}));
    QCOMPARE(shown.of(StatusField::SentToday), (QList<QByteArray>{"1", "2", "3"}));
    QCOMPARE(shown.of(StatusField::LastSendTime).last(), QByteArray("2024-01-05 09:30:15"));
    QCOMPARE(rig.ctx->sentToday, 3);
    QCOMPARE(rig.root.readConfig().seqNo(), 123);

    QCOMPARE(shown.lines.size(), 3);
    QCOMPARE(shown.lines[0], messageTypeName("0100100") + " 000121 " + K("정상 송신"));
    QCOMPARE(shown.lines[1], messageTypeName("0200100") + " 000122 " + K("정상 송신 - 정상처리"));
    QCOMPARE(shown.of(StatusField::LastSendState).last(), "    " + K("정상 송신"));

    const QList<QByteArray> sendLog = readAll(rig.root.path("ZezOradedSend.log")).split('\n');
    QCOMPARE(sendLog.size(), 4);
    QVERIFY(sendLog[0].startsWith("01-05 09:30:15 S 0100100 [" + a.left(200) + "^"));
    QVERIFY(sendLog[2].endsWith(c + "]\r"));  // longer messages are logged whole
}

void TestOutboundTransport::pacingIntervalHasAFloor_data() {
    QTest::addColumn<int>("configured");
    QTest::addColumn<int>("interval");
    QTest::newRow("0") << 0 << 100;
    QTest::newRow("50") << 50 << 100;
    QTest::newRow("100") << 100 << 100;
    QTest::newRow("400") << 400 << 400;
    QTest::newRow("2500") << 2500 << 2500;
}

void TestOutboundTransport::pacingIntervalHasAFloor() {
    QFETCH(int, configured);
    QFETCH(int, interval);
    LocalBank bank;
    OutboundRig rig(bank.port(), configured);
    QCOMPARE(rig.road->pacingTimer().interval(), interval);  // at start-up

    // The settings dialog changes the interval at once: the next tick takes it.
    rig.ctx->pacingIntervalMs = configured + 1;
    QVERIFY(rig.ctx->sendQueue.append({makeMessage(350, "0100100", 1), makeMessage(350, "0100100", 2)}));
    rig.road->sendNext();
    QCOMPARE(rig.road->pacingTimer().interval(), std::max(100, configured + 1));
    QVERIFY(waitFor([&] { return !rig.road->sending(); }, 10000));
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QVERIFY(rig.road->pacingTimer().isActive());  // the close re-enabled it: one more waits
}

// A message queued while nothing is under way goes at once when the last connection began a
// pacing interval ago or more; the spacing between messages stays the pacing interval.
void TestOutboundTransport::firstMessageAfterAnIdleQueueGoesAtOnce() {
    LocalBank bank;
    OutboundRig rig(bank.port(), 3000);
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 1)));
    rig.road->scanAll();  // the scan enables the pacing
    QVERIFY(waitFor([&] { return bank.messages.size() == 1; }, 2000));

    // Queued again right after: this one keeps its distance from the first.
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 2)));
    rig.road->scanAll();
    QVERIFY(rig.road->pacingTimer().isActive());
    QVERIFY(rig.road->pacingTimer().remainingTime() > 1500);
    QVERIFY(!waitFor([&] { return bank.messages.size() == 2; }, 1000));
    QVERIFY(waitFor([&] { return bank.messages.size() == 2; }, 5000));
}

void TestOutboundTransport::bankDownKeepsTheQueueAndRetriesAfter7000() {
    const quint16 port = freePort();
    OutboundRig rig(port, 400);
    Shown shown(rig.ctx->status);
    const QByteArray m = makeMessage(350, "0100100", 7);
    QVERIFY(rig.ctx->sendQueue.append(m));

    QVERIFY(sendOne(rig));
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QCOMPARE(rig.ctx->sentToday, 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 7000);
    QVERIFY(!rig.road->pacingTimer().isActive());  // until something enables it again

    const QByteArray refused = socketErrorText(SocketConnectError, 111);
    QCOMPARE(refused, K("접속 실패 (111)"));
    QCOMPARE(shown.lines, QList<QByteArray>{"CLIENT - " + refused});
    QCOMPARE(shown.of(StatusField::LastSendState), QList<QByteArray>{refused});
    QVERIFY(shown.of(StatusField::LastSendKind).value(0).startsWith(refused + " - 127.0.0.1:" + QByteArray::number(port)));
    QVERIFY(rig.root.mainLog().contains("CLIENT - " + refused + "\r\n"));
    QVERIFY(!QFile::exists(rig.root.path("ZezOradedSend.log")));

    // The next scan tick enables it; it then waits 7000 ms, not the pacing interval.
    rig.road->scanAll();
    QVERIFY(rig.road->pacingTimer().isActive());
    QCOMPARE(rig.road->pacingTimer().remainingTime() > 6000, true);

    // The bank is back: the same message goes, and the pacing interval returns.
    QTcpServer back;
    QVERIFY(back.listen(QHostAddress::LocalHost, port));
    QVERIFY(sendOne(rig));
    QCOMPARE(rig.ctx->sendQueue.size(), 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 400);
    QVERIFY(back.hasPendingConnections() || back.waitForNewConnection(5000));
    QTcpSocket* s = back.nextPendingConnection();
    QVERIFY(waitFor([&] { return s->bytesAvailable() == 350 || s->state() != QAbstractSocket::ConnectedState; }, 5000));
    QCOMPARE(s->readAll(), m);
}

void TestOutboundTransport::aHangingConnectIsGivenUpAfter5000WhileEventsRun() {
    // The bank's receiving host drops every connection attempt: the connect hangs until its
    // limit, and the relay's other events go on all the while.
    BankHost host(BankHost::DropsConnects);
    QVERIFY(host.listening());
    OutboundRig rig(host.port(), 400);
    Shown shown(rig.ctx->status);
    const QByteArray m = makeMessage(350, "0100100", 8);
    QVERIFY(rig.ctx->sendQueue.append(m));
    int beats = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
    beat.start(50);
    // A scan during the attempt asks for the next one: it counts from the attempt's outcome.
    QTimer::singleShot(1000, [&] { rig.road->scanAll(); });

    QElapsedTimer hung;
    hung.start();
    rig.road->sendNext();
    QVERIFY(rig.road->sending());  // the tick returned at once; the connect goes on
    QVERIFY(waitFor([&] { return !rig.road->sending(); }, 15000));
    QVERIFY2(hung.elapsed() >= 4900, qPrintable(QString::number(hung.elapsed())));
    QVERIFY2(beats >= 40, qPrintable(QString::number(beats)));

    const QByteArray timedOut = socketErrorText(SocketConnectError, ETIMEDOUT);
    QCOMPARE(timedOut, K("접속 실패 (110)"));
    QCOMPARE(shown.lines, QList<QByteArray>{"CLIENT - " + timedOut});
    const QByteArray detail =
        timedOut + " - 127.0.0.1:" + QByteArray::number(host.port()) + " Socket operation timed out";
    QCOMPARE(shown.of(StatusField::LastSendKind), QList<QByteArray>{detail});
    QVERIFY(rig.root.mainLog().contains("CLIENT - " + timedOut + "\r\n" + rig.clock.format("MM-dd HH:mm:ss") + " " +
                                        detail + "\r\n"));
    QCOMPARE(rig.queued(), QList<QByteArray>{m});
    QCOMPARE(rig.ctx->sentToday, 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 7000);
    QVERIFY(rig.road->pacingTimer().isActive());
    QVERIFY(rig.road->pacingTimer().remainingTime() > 6000);

    // The host answers again: the message goes, once.
    host.setMode(BankHost::ReadAll);
    QVERIFY(sendOne(rig));
    QVERIFY(rig.queued().isEmpty());
    QVERIFY(waitFor([&] { return host.received().size() == 1; }, 5000));
    QCOMPARE(host.received(), QList<QByteArray>{m});
}

void TestOutboundTransport::incompleteWriteIsNotASend_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("size");           // of the message
    QTest::addColumn<int>("receiveBuffer");  // of the bank
    QTest::addColumn<int>("errorNumber");    // in the error line; 0: any
    // Too big for the socket buffers to swallow: the write itself stays incomplete.
    const int huge = 32 * 1024 * 1024;
    QTest::newRow("bank closes at once") << int(BankHost::CloseAtOnce) << huge << 4096 << 0;
    QTest::newRow("bank never reads (5000 ms)") << int(BankHost::NeverRead) << huge << 4096 << 0;
    // Handed whole to the kernel, but the bank's host never acknowledges all of it.
    QTest::newRow("bank resets without reading") << int(BankHost::ResetUnread) << 2070 << 1 << ECONNRESET;
    QTest::newRow("bank never acknowledges the rest (5000 ms)") << int(BankHost::NeverRead) << 2070 << 1 << ETIMEDOUT;
}

void TestOutboundTransport::incompleteWriteIsNotASend() {
    QFETCH(int, mode);
    QFETCH(int, size);
    QFETCH(int, receiveBuffer);
    QFETCH(int, errorNumber);
    BankHost bank(static_cast<BankHost::Mode>(mode), receiveBuffer);
    OutboundRig rig(bank.port());
    Shown shown(rig.ctx->status);
    // A reply that would be recorded.
    const QByteArray big = makeMessage(size, "0810100", 9);
    const QByteArray next = makeMessage(350, "0100100", 10);
    QVERIFY(rig.ctx->sendQueue.append({big, next}));

    QVERIFY(sendOne(rig));

    QCOMPARE(rig.ctx->sendQueue.size(), 2);
    QCOMPARE(rig.ctx->sendQueue.head(), big);
    QCOMPARE(rig.ctx->sentToday, 0);
    QVERIFY(shown.of(StatusField::SentToday).isEmpty());
    QVERIFY(QDir(rig.paths.responseDir).isEmpty());
    QVERIFY(!QFile::exists(rig.root.path("ZezOradedSend.log")));
    QCOMPARE(rig.root.readConfig().seqNo(), 0);
    QCOMPARE(shown.lines.size(), 1);
    QVERIFY2(shown.lines[0].startsWith("CLIENT - " + K("송신 오류 발생 (")), shown.lines[0].constData());
    if (errorNumber != 0) QCOMPARE(shown.lines[0], "CLIENT - " + socketErrorText(SocketSendError, errorNumber));
    QCOMPARE(shown.of(StatusField::LastSendState), QList<QByteArray>{shown.lines[0].mid(9)});
    QVERIFY(rig.root.mainLog().contains("Send Fail : 0810100 000009 : "));
    QCOMPARE(rig.root.mainLog().contains(" not acknowledged by the bank; the message stays queued"), errorNumber != 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 7000);
    QVERIFY(rig.road->pacingTimer().isActive());

    // Next connection: the same message again, whole, then the next one.
    bank.setMode(BankHost::ReadAll);
    QVERIFY(sendOne(rig));
    QVERIFY(sendOne(rig));
    QVERIFY(waitFor([&] { return bank.received().size() == 2; }, 10000));
    QCOMPARE(bank.received().at(0).size(), big.size());
    QVERIFY(bank.received().at(0) == big);
    QCOMPARE(bank.received().at(1), next);
    QCOMPARE(rig.ctx->sentToday, 2);
    QCOMPARE(readAll(makeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Dat, rig.clock)),
             big.left(350) + "\r\n");
}

void TestOutboundTransport::individualCountersWrapAbove999() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    rig.ctx->individual = {1000, 999, 5000, 0, 1, 2};
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 1)));
    rig.road->sendNext();
    QCOMPARE(rig.ctx->individual, (std::array<int, kIndividualCounters>{0, 999, 0, 0, 1, 2}));
}

void TestOutboundTransport::noSecondSendWhileAResponseFileIsAwaited() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    const QString rsp = makeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Dat, rig.clock);
    QVERIFY(writeFile(rsp, QByteArray()));
    FileHolder holder;
    QVERIFY(holder.hold(rsp, ">>"));
    const QByteArray first = makeMessage(350, "0810100", 1);
    const QByteArray second = makeMessage(350, "0100100", 2);
    QVERIFY(rig.ctx->sendQueue.append({first, second}));

    // The first send waits 3000 ms for the response file, from the event loop: the bank's
    // server (in this thread) gets the message meanwhile, and the 100 ms pacing timer fires
    // during the wait without starting a second connection.
    QElapsedTimer waited;
    waited.start();
    rig.road->sendNext();
    QVERIFY(waitFor([&] { return bank.messages.size() == 1; }, 5000));
    QCOMPARE(bank.messages, QList<QByteArray>{first});
    QVERIFY(rig.road->sending());
    const QString bak = makeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Bak, rig.clock);
    QVERIFY(waitFor([&] { return !readAll(bak).isEmpty(); }, 6000));
    QVERIFY2(waited.elapsed() >= 3000, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(bank.connections, 1);
    QCOMPARE(readAll(bak), first + "\r\n");
    QCOMPARE(readAll(rsp), QByteArray());

    QVERIFY(waitFor([&] { return bank.messages.size() == 2; }, 5000));
    QCOMPARE(bank.messages.last(), second);
    QCOMPARE(bank.connections, 2);
}

void TestOutboundTransport::sentMessageGoesOnceWhenTheJournalRefusesItsRemoval() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    const QByteArray first = makeMessage(350, "0100100", 1);
    const QByteArray second = makeMessage(350, "0100100", 2);
    QVERIFY(rig.ctx->sendQueue.append({first, second}));

    // Another writer holds the journal: the removal after the first send is refused.
    Journal other;
    QVERIFY(other.open(rig.paths.journalFile));
    QVERIFY(other.exec("BEGIN IMMEDIATE"));
    QVERIFY(sendOne(rig));
    QVERIFY(readAll(rig.root.path("ZezOraded.log")).contains("was sent but stays in the journal"));
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QVERIFY(other.exec("ROLLBACK"));
    other.close();

    QVERIFY(sendOne(rig));
    QVERIFY(waitFor([&] { return bank.messages.size() >= 2; }, 5000));
    QTest::qWait(200);
    QCOMPARE(bank.messages, (QList<QByteArray>{first, second}));
    // The refused removal was done with the next one: a restart sends nothing again.
    QVERIFY(rig.queued().isEmpty());
    rig.restart();
    QVERIFY(rig.ctx->sendQueue.isEmpty());
}

void TestOutboundTransport::closingDuringASendWaitsForNothingAndLosesNothing_data() {
    QTest::addColumn<int>("host");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("responseHeld");
    QTest::addColumn<bool>("sent");  // the bank's host acknowledged it before the close
    QTest::newRow("connect hangs") << int(BankHost::DropsConnects) << 350 << false << false;
    QTest::newRow("acknowledgement awaited") << int(BankHost::NeverRead) << 2070 << false << false;
    QTest::newRow("response file held") << int(BankHost::ReadAll) << 350 << true << true;
}

void TestOutboundTransport::closingDuringASendWaitsForNothingAndLosesNothing() {
    QFETCH(int, host);
    QFETCH(int, size);
    QFETCH(bool, responseHeld);
    QFETCH(bool, sent);
    BankHost bank(static_cast<BankHost::Mode>(host), 1);
    OutboundRig rig(bank.port());
    const QString rsp = makeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Dat, rig.clock);
    FileHolder holder;
    if (responseHeld) QVERIFY(writeFile(rsp, QByteArray()) && holder.hold(rsp, ">>"));
    const QByteArray m = makeMessage(size, "0810100", 77);
    QVERIFY(rig.ctx->sendQueue.append(m));

    rig.road->sendNext();
    if (sent) {
        QVERIFY(waitFor([&] { return bank.received().size() == 1; }, 5000));
    } else {
        QTest::qWait(500);
    }
    QVERIFY(rig.road->sending());
    QElapsedTimer closing;
    closing.start();
    rig.road->stop();
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!rig.road->sending());

    const QString bak = makeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Bak, rig.clock);
    if (sent) {
        // Recorded, counted and shown at once: the ".bak" instead of the wait.
        QVERIFY(rig.queued().isEmpty());
        QCOMPARE(readAll(bak), m + "\r\n");
        QCOMPARE(rig.ctx->sentToday, 1);
        QCOMPARE(rig.root.readConfig().seqNo(), 77);
        QVERIFY(readAll(rig.root.path("ZezOradedSend.log")).contains(" S 0810100 ["));
    } else {
        QCOMPARE(rig.queued(), QList<QByteArray>{m});
        QCOMPARE(rig.ctx->sentToday, 0);
        QVERIFY(!QFile::exists(bak));
        QVERIFY(!QFile::exists(rig.root.path("ZezOradedSend.log")));
        QCOMPARE(rig.root.mainLog().contains("Send Fail : 0810100 000077 : 2070 of 2070 bytes written, closed before "
                                             "the bank acknowledged them; the message stays queued"),
                 host == BankHost::NeverRead);
    }
    rig.restart();
    QCOMPARE(rig.ctx->sendQueue.size(), sent ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestOutboundTransport)
#include "test_outbound_transport.moc"
