// The real relay with the bank simulator: messages pushed on the system port land in their
// receive files when the bank disconnects, the automatic replies reach the bank's server,
// and messages acknowledged before a SIGKILL are filed once after the restart.
#include "platform/codec.h"
#include "settings/inbound_settings.h"
#include "support/file_holder.h"
#include "test_inbound_fixture.h"

#include <QDate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    void aFloodOfIdleConnectionsNeverLocksTheBankOut();
    void silentConnectionsAreClosedAfterTheMessageTimeout();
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

// Idle connections opened as fast as one thread can, from the same host as the bank, for
// as long as it runs; each kept open until the relay closes it (or 300 newer ones exist).
class IdleFlood {
public:
    explicit IdleFlood(quint16 port) : thread_([this, port] { run(port); }) {}
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
    }
    int opened() const { return opened_; }

private:
    void run(quint16 port) {
        std::deque<int> open;
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                open.push_back(fd);
                ++opened_;
            } else if (fd >= 0) {
                ::close(fd);
            }
            if (open.size() > 300) {
                ::close(open.front());
                open.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (int fd : open) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// With the defaults (64 places, any peer, a minute per message) idle connections that
// keep coming never keep the bank out: each of its connections takes the place of the
// one silent longest, and every message it pushes is acknowledged and filed.
void TestE2eInbound::aFloodOfIdleConnectionsNeverLocksTheBankOut() {
    Root root;
    const quint16 relayPort = freePort();
    root.writeConfig(freePort(), relayPort, 100);
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitListening(relayPort));

    IdleFlood flood(relayPort);
    QVERIFY(waitFor([&] { return flood.opened() > 3 * kDefaultMaxConnections; }, 20000));
    QByteArray out;
    QCOMPARE(push({"--port", QString::number(relayPort), "--type", "0810300", "--count", "20", "--batch", "2",
                   "--quiet", "--timeout", "5000"},
                  &out),
             0);
    QVERIFY2(out.contains("pushed 20 messages: 20 acknowledged"), out.constData());
    const int duringPush = flood.opened();
    QVERIFY(waitFor([&] { return flood.opened() > duringPush + kDefaultMaxConnections; }, 20000));
    QCOMPARE(push({"--port", QString::number(relayPort), "--type", "0810300", "--count", "1", "--seq", "21"}, &out), 0);

    QVERIFY(waitFor([&] { return readAll(root.path("Recv/JER" + today() + ".dat")).size() == 21 * 352; }, 15000));
    const QByteArray log = root.mainLog();
    QVERIFY2(log.contains("Connection Evicted : 127.0.0.1 : silent for "), log.right(2000).constData());
    QVERIFY(!log.contains("Connection Refused"));
    // One line a minute for the address, not one per connection.
    QVERIFY(log.count("Connection Evicted") <= 2);
    QCOMPARE(relay.terminate(), 0);
}

// A connection that sends nothing, or stops inside a message, is closed once MessageTimeout
// has passed, and the log says so; a bank that pushes slowly, message after message, is not.
void TestE2eInbound::silentConnectionsAreClosedAfterTheMessageTimeout() {
    Root root;
    const quint16 relayPort = freePort();
    root.writeConfig(freePort(), relayPort, 100);
    QVERIFY(writeFile(root.path("karvent.ini"), "[Inbound]\r\nMessageTimeout=2\r\n"));
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitListening(relayPort));

    QTcpSocket silent, stalled, bank;
    for (QTcpSocket* s : {&silent, &stalled, &bank}) {
        s->connectToHost(QHostAddress::LocalHost, relayPort);
        QVERIFY(s->waitForConnected(5000));
    }
    stalled.write(Msg().t("0810300").bytes().left(130));
    QByteArray acks;
    for (int i = 1; i <= 4; ++i) {
        bank.write(Msg().t("0810300").sq(QByteArray::number(i).rightJustified(6, '0')).bytes());
        QVERIFY(waitFor([&] {
            acks += bank.readAll();
            return acks.size() == 4 * i;
        }, 5000));
        QTest::qWait(1200);  // 4.8 s in all, never 2 s without a message
    }
    QCOMPARE(bank.state(), QAbstractSocket::ConnectedState);
    for (QTcpSocket* s : {&silent, &stalled}) {
        QVERIFY(waitFor([&] {
            s->readAll();
            return s->state() == QAbstractSocket::UnconnectedState;
        }, 5000));
    }
    bank.disconnectFromHost();
    QVERIFY(waitFor([&] { return readAll(root.path("Recv/JER" + today() + ".dat")).size() == 4 * 352; }, 15000));
    const QByteArray log = root.mainLog();
    QVERIFY2(log.contains("Connection Timeout : 127.0.0.1 : no message completed in 2 s"), log.constData());
    QVERIFY(log.contains("Partial message discarded at disconnect : 130 bytes [0810300]"));
    QCOMPARE(relay.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestE2eInbound)
#include "test_e2e_inbound.moc"
