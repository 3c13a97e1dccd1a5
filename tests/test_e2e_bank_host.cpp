// The real relay while the bank's receiving host misbehaves (drops every connection
// attempt, accepts and never reads, or resets): the bank's pushes on the system port are
// answered "1111" throughout, and once the host answers again the queued message reaches it
// once; every pushed message is filed once.
#include "message/header.h"
#include "platform/codec.h"
#include "support/bank_hosts.h"
#include "support/fixtures.h"

#include <QDate>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

// A bank that gives up on a "1111" this late sends the message again (the back office then
// gets it twice); the relay answers well within it.
constexpr int kAckPatienceMs = 2500;

// One message of the bank on a connection of its own, as it pushes them one by one.
int pushOne(quint16 port, int seq, QByteArray* out) {
    QProcess p;
    p.start(QStringLiteral(BANKSIM_BIN), {"push", "--port", QString::number(port), "--type", "0110330", "--seq",
                                          QString::number(seq), "--timeout", QString::number(kAckPatienceMs)});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

class TestE2eBankHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pushesAreAnsweredWhileTheBanksHostHangs_data();
    void pushesAreAnsweredWhileTheBanksHostHangs();
};

void TestE2eBankHost::pushesAreAnsweredWhileTheBanksHostHangs_data() {
    QTest::addColumn<int>("host");
    QTest::addColumn<QByteArray>("failure");  // in the main log once the host has failed a send
    QTest::newRow("drops connects") << int(BankHost::DropsConnects) << K("CLIENT - 접속 실패 (110)");
    QTest::newRow("accepts and never reads") << int(BankHost::NeverRead) << QByteArray("Send Fail : 0300100 000009");
    QTest::newRow("resets") << int(BankHost::ResetUnread) << QByteArray("Send Fail : 0300100 000009");
}

void TestE2eBankHost::pushesAreAnsweredWhileTheBanksHostHangs() {
    QFETCH(int, host);
    QFETCH(QByteArray, failure);
    // The smallest receive buffer: the host's kernel cannot take all of a 2070-byte message
    // for it, so a host that never reads leaves part of it unacknowledged.
    BankHost bank(static_cast<BankHost::Mode>(host), 1);
    QVERIFY(bank.listening());
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(bank.port(), recvPort, 100);
    QByteArray request(2070, 'q');
    request.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(request, Field::MsgType, "0300100");
    setField(request, Field::MsgSeqNo, "000009");
    QVERIFY(writeFile(root.path("Send/EX_DF" + today() + ".dat"), request));

    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitFor([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, recvPort);
        return probe.waitForConnected(200);
    }, 15000));

    // The bank pushes, one message per connection, while its other host hangs the relay's
    // send to its limit, and on until the host, answering again, has the message.
    int pushed = 0;
    auto pushAndCheck = [&] {
        QByteArray out;
        const int rc = pushOne(recvPort, ++pushed, &out);
        QVERIFY2(rc == 0, (QByteArray::number(pushed) + ": " + out).constData());
    };
    QElapsedTimer t;
    t.start();
    while (!root.mainLog().contains(failure) && t.elapsed() < 60000) {
        pushAndCheck();
        if (QTest::currentTestFailed()) return;
    }
    QVERIFY2(root.mainLog().contains(failure), root.mainLog().constData());
    QCOMPARE(bank.received(), QList<QByteArray>{});

    bank.setMode(BankHost::ReadAll);
    t.restart();
    while (bank.received().isEmpty() && t.elapsed() < 30000) {
        pushAndCheck();
        if (QTest::currentTestFailed()) return;
    }
    // Room for a second copy to show up.
    t.restart();
    do {
        pushAndCheck();
        if (QTest::currentTestFailed()) return;
    } while (t.elapsed() < 1500);
    QCOMPARE(bank.received(), QList<QByteArray>{request});

    // Every pushed message is filed, once, in the order of pushing.
    const QString filed = root.path("Recv/BIR" + today() + ".dat");
    QVERIFY(waitFor([&] { return readAll(filed).size() == pushed * 352; }, 10000));
    const QByteArray records = readAll(filed);
    for (int i = 0; i < pushed; ++i) {
        const QByteArray r = records.mid(i * 352, 352);
        QCOMPARE(field(r, Field::MsgSeqNo), QByteArray::number(i + 1).rightJustified(6, '0'));
        QVERIFY(r.endsWith("\r\n"));
    }
    QVERIFY2(pushed >= 5, QByteArray::number(pushed).constData());
    QCOMPARE(relay.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestE2eBankHost)
#include "test_e2e_bank_host.moc"
