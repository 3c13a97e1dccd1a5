// The real relay and the bank simulator: request files dropped into Send reach the bank
// byte for byte, and messages waiting when the relay is killed reach it after a restart,
// once each.
#include "message/catalogue.h"
#include "message/header.h"
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace karvent;
using namespace karvent::test;

namespace {

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

// karvent-banksim serve, keeping every message in a folder.
class SimBank {
public:
    SimBank(quint16 port, const QString& store) : store_(store) {
        proc_.start(QStringLiteral(BANKSIM_BIN), {"serve", "--port", QString::number(port), "--store", store});
    }
    ~SimBank() {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    bool ready() {
        return waitFor([&] { return output().startsWith("listening on 127.0.0.1:"); }, 10000);
    }
    QByteArray output() {
        out_ += proc_.readAllStandardOutput();
        return out_;
    }
    // The message lines: "TYPE SEQNO LENGTH DESCRIPTION".
    QList<QByteArray> lines() {
        QList<QByteArray> l = output().split('\n');
        l.removeFirst();  // listening on ...
        l.removeAll(QByteArray());
        return l;
    }
    QByteArray stored(int i) const { return readAll(store_ + QStringLiteral("/%1.msg").arg(i, 6, 10, QLatin1Char('0'))); }

private:
    QString store_;
    QProcess proc_;
    QByteArray out_;
};

}  // namespace

class TestE2eOutbound : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestFilesReachTheBankWholeAndMoveToSent();
    void messagesWaitingAtAKillReachTheBankOnceAfterRestart();
};

void TestE2eOutbound::requestFilesReachTheBankWholeAndMoveToSent() {
    Root root;
    const quint16 sendPort = freePort();
    root.writeConfig(sendPort, freePort(), 100);
    const QString d = today();
    const QByteArray ke1 = requestRecord(352, "0100100", 101, 'a'), ke2 = requestRecord(352, "0100100", 102, 'b');
    const QByteArray exRt = requestRecord(372, "0600100", 103, 'c');
    const QByteArray ye = requestRecord(352, "0200100", 104, 'd');
    const QByteArray bok = requestRecord(352, "0800100", 105, 'e');
    const QByteArray exDf = requestRecord(2072, "0300100", 106, 'f').left(2070);  // last record, no line end
    // In Send before the relay starts, so its first tick finds all of them.
    QVERIFY(writeFile(root.path("Send/KE" + d + "_1.dat"), ke1 + ke2));
    QVERIFY(writeFile(root.path("Send/EX_RT" + d + ".dat"), exRt));
    QVERIFY(writeFile(root.path("Send/YE" + d + ".dat"), ye));
    QVERIFY(writeFile(root.path("Send/BOK" + d + ".dat"), bok));
    QVERIFY(writeFile(root.path("Send/ex_df" + d + "_x.DAT"), exDf));
    QVERIFY(writeFile(root.path("Send/KE20000101.dat"), ke1));  // another day: left alone

    SimBank bank(sendPort, root.path("bank"));
    QVERIFY(bank.ready());
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY2(waitFor([&] { return bank.lines().size() >= 6; }, 30000), bank.output().constData());

    // Scan order (KE, EX_RT, YE, BOK, EX_DF), cut or whole as each kind says.
    const QList<QByteArray> expected{ke1.left(350), ke2.left(350), exRt.left(370), ye, bok.left(350), exDf};
    const QList<QByteArray> lines = bank.lines();
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(bank.stored(i + 1), expected[i]);
        const QByteArray head = field(expected[i], Field::MsgType) + " " + field(expected[i], Field::MsgSeqNo) + " " +
                                QByteArray::number(expected[i].size()) + " ";
        QVERIFY2(lines[i].startsWith(head), lines[i].constData());
    }
    // The description is the catalogue's, for a UTF-8 terminal.
    QCOMPARE(lines[0], "0100100 000101 350 " + fromCp949(messageTypeName("0100100")).trimmed().toUtf8());

    QCOMPARE(QDir(root.path("Send")).entryList(QDir::Files), QStringList{"KE20000101.dat"});
    const QStringList sent = QDir(root.path("Sent")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(sent.size(), 4);  // BOK is deleted
    const QRegularExpression stamped("^(EX_RT|KE|YE|ex_df)" + d + ".*\\.(dat|DAT)_\\d{17}$");
    for (const QString& s : sent) QVERIFY2(stamped.match(s).hasMatch(), qPrintable(s));

    QVERIFY(waitFor([&] { return root.readConfig().seqNo() == 106; }, 5000));
    QVERIFY(waitFor([&] { return QString::fromUtf8(relay.output()).contains(QStringLiteral("000106 정상 송신")); }, 5000));
    QCOMPARE(readAll(root.path("ZezOradedSend.log")).count("]\r\n"), 6);  // YE's line holds its CR LF too
    QCOMPARE(relay.terminate(), 0);
}

void TestE2eOutbound::messagesWaitingAtAKillReachTheBankOnceAfterRestart() {
    Root root;
    const quint16 sendPort = freePort();
    root.writeConfig(sendPort, freePort(), 100);
    const QString d = today();
    auto relay = std::make_unique<Relay>(root);
    QVERIFY(relay->waitStarted());

    // Dropped while the relay runs: written aside, then moved in whole.
    const QByteArray k1 = requestRecord(352, "0100100", 201, 'a'), k2 = requestRecord(352, "0100100", 202, 'b');
    const QByteArray y = requestRecord(352, "0200100", 203, 'c');
    QVERIFY(writeFile(root.path("ke.tmp"), k1 + k2) && writeFile(root.path("ye.tmp"), y));
    QVERIFY(QFile::rename(root.path("ke.tmp"), root.path("Send/KE" + d + ".dat")));
    QVERIFY(QFile::rename(root.path("ye.tmp"), root.path("Send/YE" + d + ".dat")));

    // The bank is down: the files move to Sent, the messages wait in the relay.
    QVERIFY(waitFor([&] { return QDir(root.path("Sent")).entryList(QDir::Files).size() == 2; }, 15000));
    QVERIFY(waitFor([&] { return QString::fromUtf8(relay->output()).contains(QStringLiteral("CLIENT - 접속 실패 (111)")); },
                    15000));
    relay->kill();
    relay.reset();

    SimBank bank(sendPort, root.path("bank"));
    QVERIFY(bank.ready());
    relay = std::make_unique<Relay>(root);
    QVERIFY(relay->waitStarted());
    QVERIFY2(waitFor([&] { return bank.lines().size() >= 3; }, 20000), bank.output().constData());
    QTest::qWait(1500);  // room for a duplicate to show up
    QCOMPARE(bank.lines().size(), 3);
    QCOMPARE(bank.stored(1), k1.left(350));
    QCOMPARE(bank.stored(2), k2.left(350));
    QCOMPARE(bank.stored(3), y);
    QVERIFY(QDir(root.path("Send")).isEmpty());
    QCOMPARE(relay->terminate(), 0);
}

QTEST_GUILESS_MAIN(TestE2eOutbound)
#include "test_e2e_outbound.moc"
