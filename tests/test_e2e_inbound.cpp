// The real relay with the bank simulator: messages pushed on the system port land in their
// receive files when the bank disconnects, the automatic replies reach the bank's server,
// and messages acknowledged before a SIGKILL are filed once after the restart.
#include "platform/codec.h"
#include "support/file_holder.h"
#include "test_inbound_fixture.h"

#include <QDate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace karvent;
using namespace karvent::test;

namespace {

// A simulator run in the background (serve, or push --hold).
class Banksim {
public:
    explicit Banksim(const QStringList& args) {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
        proc_.start(QStringLiteral(BANKSIM_BIN), args);
        proc_.waitForStarted(10000);
    }
    ~Banksim() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    QByteArray output() {
        out_ += proc_.readAllStandardOutput();
        return out_;
    }
    bool waitOutput(const QByteArray& text, int ms = 15000) {
        return waitFor([&] { return output().contains(text); }, ms);
    }
    QProcess& process() { return proc_; }

private:
    QProcess proc_;
    QByteArray out_;
};

int push(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.start(QStringLiteral(BANKSIM_BIN), QStringList{QStringLiteral("push")} + args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// "프로그램 시작" is logged just before the relay starts listening.
bool waitListening(quint16 port) {
    return waitFor([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        return probe.waitForConnected(200);
    }, 15000);
}

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

}  // namespace

class TestE2eInbound : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void pushedMessagesAreFiledAndAnsweredOnTheBanksServer();
    void acknowledgedMessagesSurviveASigkillBeforeTheDisconnect();
    void aFlushCutShortBySigkillFinishesOnceAfterTheRestart();
    void pushReportsWhatWasNotAcknowledged();
};

void TestE2eInbound::initTestCase() {
    if (QByteArray(BANKSIM_BIN).isEmpty()) QSKIP("the bank simulator is not built");
}

void TestE2eInbound::pushedMessagesAreFiledAndAnsweredOnTheBanksServer() {
    Root root;
    const quint16 bankPort = freePort(), relayPort = freePort();
    root.writeConfig(bankPort, relayPort, 100);
    Banksim bank({"serve", "--port", QString::number(bankPort)});
    QVERIFY(bank.waitOutput("listening on"));
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitListening(relayPort));

    // A file of records as the bank's tools keep them: 352, 2072 and 372 bytes with CR LF.
    const Msg vke = Msg().t("0800100").sq("000101"), ryr = Msg().t("0200700").sq("000102"),
              rtr = Msg().t("0710700").sq("000103");
    const QString file = root.path("from-bank.dat");
    QVERIFY(writeFile(file, record(vke) + record(ryr) + record(rtr)));
    QByteArray out;
    QCOMPARE(push({"--port", QString::number(relayPort), "--file", file}, &out), 0);
    QVERIFY2(out.contains("pushed 3 messages: 3 acknowledged"), out.constData());

    // The push's disconnect writes them.
    const QString recv = root.path("Recv/");
    QVERIFY(waitFor([&] { return readAll(recv + "V_KE" + today() + ".dat") == record(vke); }, 15000));
    QCOMPARE(readAll(recv + "EX_RYR" + today() + ".dat"), record(ryr));
    QCOMPARE(readAll(recv + "EX_RTR" + today() + ".dat"), record(rtr));

    // Generated messages, two connections of two.
    QCOMPARE(push({"--port", QString::number(relayPort), "--type", "0810300", "--count", "4", "--seq", "7",
                   "--batch", "2", "--quiet"},
                  &out),
             0);
    QVERIFY(waitFor([&] { return readAll(recv + "JER" + today() + ".dat").size() == 4 * 352; }, 15000));
    QVERIFY(readAll(recv + "JER" + today() + ".dat").contains("0810300000010"));

    // The replies of V_KE and EX_RYR reach the bank's server, once each.
    QVERIFY(bank.waitOutput("0210700 000102 2070"));
    QVERIFY(bank.waitOutput("0810100 000101 350"));
    QTest::qWait(500);
    QCOMPARE(bank.output().count("0810100 000101"), 1);
    QCOMPARE(bank.output().count("0210700 000102"), 1);
    QCOMPARE(relay.terminate(), 0);
}

void TestE2eInbound::acknowledgedMessagesSurviveASigkillBeforeTheDisconnect() {
    Root root;
    const quint16 bankPort = freePort(), relayPort = freePort();
    root.writeConfig(bankPort, relayPort, 100);
    const QString file = root.path("Recv/V_JE" + today() + ".dat");
    {
        Relay relay(root);
        QVERIFY(relay.waitStarted());
        QVERIFY(waitListening(relayPort));
        Banksim pusher({"push", "--port", QString::number(relayPort), "--type", "0800300", "--count", "5", "--hold"});
        QVERIFY(pusher.waitOutput("holding the connection open: 5 acknowledged"));
        relay.kill();
        // Acknowledged, but the bank never disconnected: nothing is filed yet.
        QVERIFY(!QFile::exists(file));
        QVERIFY(pusher.process().waitForFinished(10000));
    }

    Banksim bank({"serve", "--port", QString::number(bankPort)});
    QVERIFY(bank.waitOutput("listening on"));
    Relay again(root);
    QVERIFY(again.waitStarted());
    QVERIFY(waitFor([&] { return readAll(file).size() >= 5 * 352; }, 15000));
    QTest::qWait(300);
    const QByteArray filed = readAll(file);
    QCOMPARE(filed.size(), 5 * 352);
    for (int i = 1; i <= 5; ++i) QCOMPARE(filed.count("080030000000" + QByteArray::number(i)), 1);
    QVERIFY(root.mainLog().contains("Recv Journal Restore : 5\r\n"));

    // Their replies are queued once and go out.
    QVERIFY(bank.waitOutput("0810300 000005 350"));
    QTest::qWait(500);
    QCOMPARE(bank.output().count("0810300 "), 5);
    QCOMPARE(again.terminate(), 0);

    // Nothing is written twice at the next start.
    Relay third(root);
    QVERIFY(third.waitStarted());
    QTest::qWait(500);
    QCOMPARE(readAll(file), filed);
}

void TestE2eInbound::aFlushCutShortBySigkillFinishesOnceAfterTheRestart() {
    Root root;
    const quint16 bankPort = freePort(), relayPort = freePort();
    root.writeConfig(bankPort, relayPort, 100);
    const QString main = root.path("Recv/V_JE" + today() + ".dat"), bak = root.path("Recv/V_JE" + today() + ".bak");
    QVERIFY(writeFile(main, QByteArray()));
    {
        // The back office holds the day's file: each record waits 3 s, then goes to the
        // fallback file. The relay dies after the first one.
        FileHolder holder;
        QVERIFY(holder.hold(main));
        Relay relay(root);
        QVERIFY(relay.waitStarted());
        QVERIFY(waitListening(relayPort));
        QByteArray out;
        QCOMPARE(push({"--port", QString::number(relayPort), "--type", "0800300", "--count", "5", "--quiet"}, &out), 0);
        QVERIFY(waitFor([&] { return readAll(bak).size() >= 352; }, 15000));
        relay.kill();
    }

    Banksim bank({"serve", "--port", QString::number(bankPort)});
    QVERIFY(bank.waitOutput("listening on"));
    Relay again(root);
    QVERIFY(again.waitStarted());
    QVERIFY(waitFor([&] { return readAll(bak).size() + readAll(main).size() >= 5 * 352; }, 15000));
    QTest::qWait(500);
    const QByteArray filed = readAll(bak) + readAll(main);
    QCOMPARE(filed.size(), 5 * 352);
    for (int i = 1; i <= 5; ++i) QCOMPARE(filed.count("080030000000" + QByteArray::number(i)), 1);
    // The replies were queued before the records, once.
    QVERIFY(bank.waitOutput("0810300 000005 350"));
    QTest::qWait(500);
    QCOMPARE(bank.output().count("0810300 "), 5);
    QCOMPARE(again.terminate(), 0);
}

void TestE2eInbound::pushReportsWhatWasNotAcknowledged() {
    // A "relay" that takes the first message's bytes and answers nothing.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QByteArray out;
    QProcess p;
    p.start(QStringLiteral(BANKSIM_BIN), {"push", "--port", QString::number(silent.serverPort()), "--type", "0800300",
                                          "--count", "3", "--timeout", "300"});
    QVERIFY(waitFor([&] { return p.state() == QProcess::NotRunning; }, 20000));
    out = p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(out.contains("pushed 3 messages: 0 acknowledged"), out.constData());
    QVERIFY(out.contains("no acknowledgement within 300 ms"));
    QCOMPARE(out.count("not acknowledged: 0800300 "), 3);

    QCOMPARE(push({"--port", "1", "--type", "0800300"}, &out), 3);
    QCOMPARE(push({"--type", "0800300"}, &out), 2);
}

QTEST_GUILESS_MAIN(TestE2eInbound)
#include "test_e2e_inbound.moc"
