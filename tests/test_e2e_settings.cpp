// The real binary on settings and journal files it cannot use as it would like: what stops
// the start is said on stderr and in the main log before any start line; what need not
// stop it does not. And standard output that nobody reads.
#include "core/journal.h"
#include "platform/codec.h"
#include "test_inbound_fixture.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

// The bank simulator's server: one line per message it received.
class BankServer {
public:
    explicit BankServer(quint16 port) {
        proc_.start(QStringLiteral(BANKSIM_BIN), {"serve", "--port", QString::number(port)});
        proc_.waitForStarted(10000);
    }
    ~BankServer() {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    QByteArray output() {
        out_ += proc_.readAllStandardOutput();
        return out_;
    }

private:
    QProcess proc_;
    QByteArray out_;
};

// Pushes messages on one connection as the bank does; true when each got its "1111".
bool push(quint16 port, const QList<Msg>& msgs, int ackMs = 5000) {
    QTcpSocket s;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        s.connectToHost(QHostAddress::LocalHost, port);
        up = s.waitForConnected(200);
        if (!up) QTest::qWait(100);
    }
    if (!up) return false;
    for (const Msg& m : msgs) {
        s.write(m.bytes());
        QByteArray ack;
        while (ack.size() < 4 && s.waitForReadyRead(ackMs)) ack += s.read(4 - ack.size());
        if (ack != "1111") return false;
    }
    s.disconnectFromHost();
    return s.state() == QAbstractSocket::UnconnectedState || s.waitForDisconnected(5000);
}

}  // namespace

class TestE2eSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aJournalThatCannotBeWrittenStopsTheStart();
    void aJournalCopiedFromAnotherRootIsNotReplayed();
    void twoRootsSharingASettingsFolderKeepTheirMessagesApart();
    void aSettingsFolderWhereOnlyConfigDatIsWritable();
    void standardOutputNobodyReadsNeverStopsTheAcknowledgements();
    void closedStandardOutputIsNoFileOfTheRelays();
    void configFollowsAKoreanDataPathInEitherEncoding_data();
    void configFollowsAKoreanDataPathInEitherEncoding();
    void configNeverWritesAnIniTheRelayWouldRefuse_data();
    void configNeverWritesAnIniTheRelayWouldRefuse();
};

void TestE2eSettings::closedStandardOutputIsNoFileOfTheRelays() {
    Root root;
    root.writeConfig(freePort(), freePort(), 100);
    // Started with its standard streams closed, as some supervisors do: the first files the
    // relay opens would get their numbers, and the event lines would go into them.
    QProcess relay;
    relay.start(QStringLiteral("/bin/sh"), {"-c", "exec \"$0\" --headless --app-dir \"$1\" <&- >&- 2>&-",
                                            QStringLiteral(KARVENT_BIN), root.dir()});
    QVERIFY(waitFor([&] { return root.mainLog().contains("Server IP Address"); }, 15000));
    QTest::qWait(300);
    const qint64 pid = relay.processId();  // exec kept the shell's process
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    QVERIFY(relay.waitForFinished(15000));
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(readAll(root.path(".karvent.lock")), QByteArray::number(pid) + "\n");
    QVERIFY(root.mainLog().endsWith(K("프로그램 종료") + "\r\n"));
}

void TestE2eSettings::configFollowsAKoreanDataPathInEitherEncoding_data() {
    QTest::addColumn<bool>("cp949");
    QTest::newRow("written by a Windows editor (CP949)") << true;
    QTest::newRow("written by a Linux editor (UTF-8)") << false;
}

void TestE2eSettings::configFollowsAKoreanDataPathInEitherEncoding() {
    QFETCH(bool, cp949);
    Root root;
    const QString folder = QStringLiteral("설정 폴더");
    const auto encode = [&](const QString& s) { return cp949 ? toCp949(s) : s.toUtf8(); };
    const QByteArray ini = "; " + encode(QStringLiteral("은행 설정")) + "\r\n[Config]\r\nDataPath=" + encode(folder) + "\r\n";
    QVERIFY(writeFile(root.path("karvent.ini"), ini));

    QByteArray out, err;
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir(), "--send-port", "7001", "--recv-port", "7002", "--allow",
                         "127.0.0.1"},
                        &out, &err),
             0);
    // Config.dat in the folder the ini names; the ini keeps its encoding and its lines.
    const ConfigRecord c = [&] {
        ConfigRecord r;
        const QByteArray b = readAll(root.path(folder + "/Config.dat"));
        std::memcpy(r.bytes.data(), b.constData(), static_cast<size_t>(qMin<qsizetype>(b.size(), ConfigRecord::kSize)));
        return r;
    }();
    QCOMPARE(c.sendPort(), 7001);
    QCOMPARE(c.recvPort(), 7002);
    QCOMPARE(readAll(root.path("karvent.ini")), ini + "\r\n[Inbound]\r\nAllow=127.0.0.1\r\n");
    QVERIFY(!QFile::exists(root.path("Data/Config.dat")));

    // And the relay reads the same folder.
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir()}, &out, &err), 0);
    QVERIFY2(QString::fromUtf8(out).contains(root.path(folder + "/Config.dat")), out.constData());
}

// An edit of [Inbound] is checked as the relay will read the whole file: one it would refuse
// is not written (Config.dat neither), while an edit that mends the wrong value is.
void TestE2eSettings::configNeverWritesAnIniTheRelayWouldRefuse_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("a line with a colon") << QByteArray("[Inbound]\r\nAllow: 10.0.0.1\r\n") << false
                                         << QByteArray("karvent.ini line 2: [Inbound] \"Allow: 10.0.0.1\" is not KEY=VALUE");
    QTest::newRow("CR-only line ends") << QByteArray("[Inbound]\rMaxConnections=4\r") << false
                                       << QByteArray("karvent.ini line 1: a carriage return that ends no line");
    QTest::newRow("the wrong value mended") << QByteArray("[Inbound]\r\nAllow=10.0.0.300\r\n") << true
                                            << QByteArray("[Inbound] is valid");
}

void TestE2eSettings::configNeverWritesAnIniTheRelayWouldRefuse() {
    QFETCH(QByteArray, ini);
    QFETCH(bool, written);
    QFETCH(QByteArray, said);
    Root root;
    root.writeConfig(7001, 7002);
    QVERIFY(writeFile(root.path("karvent.ini"), ini));
    QByteArray out, err;
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir(), "--recv-port", "7003", "--allow", "10.0.0.3"}, &out, &err),
             written ? 0 : 1);
    QVERIFY2((written ? out : err).contains(said), (out + err).constData());
    QCOMPARE(readAll(root.path("karvent.ini")), written ? QByteArray("[Inbound]\r\nAllow=10.0.0.3\r\n") : ini);
    QCOMPARE(root.readConfig().recvPort(), written ? 7003 : 7002);
}

void TestE2eSettings::standardOutputNobodyReadsNeverStopsTheAcknowledgements() {
    Root root;
    const quint16 relayPort = freePort();
    root.writeConfig(freePort(), relayPort, 100);
    // A pipe held open by a reader that does not read, as small as the kernel allows.
    const QString fifo = root.path("stdout.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    const std::unique_ptr<void, std::function<void(void*)>> closeReader(&root, [&](void*) { ::close(reader); });

    QProcess relay;
    relay.setStandardOutputFile(fifo);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KARVENT_JOURNAL_SYNC", "off");  // many messages; their durability is not the point here
    relay.setProcessEnvironment(env);
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root.dir()});
    QVERIFY(waitFor([&] { return root.mainLog().contains(K("프로그램 시작")); }, 15000));

    // One event line per message: far more than the pipe holds. Every message still gets
    // its "1111" at once.
    QList<Msg> msgs;
    for (int i = 0; i < 300; ++i) msgs << Msg().t("0810300").sq(QByteArray::number(100000 + i));
    QVERIFY(push(relayPort, msgs, 2000));

    // Once the reader reads again it learns how many lines it missed.
    QByteArray got;
    QVERIFY(waitFor([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, n);
        return got.contains("lines dropped: standard output was not being read)");
    }, 10000));
    ::kill(static_cast<pid_t>(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(15000));
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(readAll(root.path("Recv/JER" + today() + ".dat")).size(), 300 * 352);
}

void TestE2eSettings::aSettingsFolderWhereOnlyConfigDatIsWritable() {
    if (QByteArray(BANKSIM_BIN).isEmpty()) QSKIP("the bank simulator is not built");
    Root root;
    const quint16 bankPort = freePort(), relayPort = freePort();
    root.writeConfig(bankPort, relayPort, 100);
    QVERIFY(writeFile(root.path("Send/KE" + today() + ".dat"), record(Msg().t("0100100").sq("000123"))));
    QVERIFY(giveToRelayUser(root.dir()));
    // The folder belongs to someone else; only Config.dat is the relay's to write.
    const QString data = root.path("Data");
    QVERIFY(takeFromRelayUser(data));
    QCOMPARE(::chmod(QFile::encodeName(data).constData(), 0555), 0);
    const std::unique_ptr<void, std::function<void(void*)>> writableAgain(
        &root, [&](void*) { ::chmod(QFile::encodeName(data).constData(), 0755); });

    BankServer bank(bankPort);
    Relay relay(root, {}, true);
    QVERIFY2(relay.waitStarted(), relay.process().readAllStandardError().constData());
    QVERIFY(waitFor([&] { return bank.output().contains("0100100 000123 "); }, 15000));
    // The sequence number still reaches Config.dat.
    QVERIFY(waitFor([&] { return root.readConfig().seqNo() == 123; }, 5000));
    QVERIFY2(!root.mainLog().contains("save fail"), root.mainLog().constData());
    QCOMPARE(relay.terminate(), 0);
}

void TestE2eSettings::twoRootsSharingASettingsFolderKeepTheirMessagesApart() {
    if (QByteArray(BANKSIM_BIN).isEmpty()) QSKIP("the bank simulator is not built");
    QTemporaryDir shared;
    Root a, b;
    for (const Root* r : {&a, &b}) {
        QVERIFY(writeFile(r->path("karvent.ini"), "[Config]\r\nDataPath=" + QFile::encodeName(shared.path()) + "\r\n"));
    }
    const quint16 bankPort = freePort(), relayPort = freePort();
    ConfigRecord c;
    c.setSendPort(bankPort);
    c.setRecvPort(relayPort);
    c.setSendDelayTime(100);
    QVERIFY(writeFile(shared.path() + "/Config.dat", QByteArray(c.bytes.data(), ConfigRecord::kSize)));

    // What an earlier version left in the shared settings folder: two requests still queued
    // and one received message not yet filed.
    const Msg queued1 = Msg().t("0800100").sq("000201"), queued2 = Msg().t("0800100").sq("000202");
    const Msg waiting = Msg().t("0810300").sq("000301");
    {
        Journal old;
        QVERIFY(old.open(shared.path() + "/karvent-journal.sqlite"));
        QVERIFY(old.exec("DELETE FROM meta"));
        QVERIFY(old.exec("CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL)"));
        QVERIFY(old.exec("CREATE TABLE recv_list(id INTEGER PRIMARY KEY AUTOINCREMENT, list TEXT NOT NULL,"
                         " msg BLOB NOT NULL, path TEXT, offset INTEGER, replied INTEGER NOT NULL DEFAULT 0)"));
        for (const Msg& m : {queued1, queued2}) {
            Statement ins = old.prepare("INSERT INTO send_queue(msg) VALUES(?)");
            ins.bind(1, m.bytes());
            ins.step();
            QVERIFY(ins.ok());
        }
        Statement ins = old.prepare("INSERT INTO recv_list(list, msg) VALUES('JER', ?)");
        ins.bind(1, waiting.bytes());
        ins.step();
        QVERIFY(ins.ok());
    }

    BankServer bank(bankPort);
    const QString jerA = a.path("Recv/JER" + today() + ".dat"), jerB = b.path("Recv/JER" + today() + ".dat");
    const Msg forA = Msg().t("0810300").sq("000401"), forB = Msg().t("0810300").sq("000501");
    auto sentToBank = [&](const Msg& m) { return bank.output().count("0800100 " + m.seq + " "); };
    {
        Relay relay(a);
        QVERIFY(relay.waitStarted());
        QVERIFY(waitFor([&] { return sentToBank(queued1) == 1 && sentToBank(queued2) == 1; }, 15000));
        QVERIFY(push(relayPort, {forA}));
        QVERIFY(waitFor([&] { return readAll(jerA) == record(waiting) + record(forA); }, 15000));
        QCOMPARE(relay.terminate(), 0);
    }
    {
        Relay relay(b);
        QVERIFY(relay.waitStarted());
        QVERIFY(push(relayPort, {forB}));
        QVERIFY(waitFor([&] { return readAll(jerB) == record(forB); }, 15000));
        QCOMPARE(relay.terminate(), 0);
    }
    {
        Relay relay(a);  // its own journal only: nothing again
        QVERIFY(relay.waitStarted());
        QTest::qWait(1500);
        QCOMPARE(relay.terminate(), 0);
    }
    QCOMPARE(sentToBank(queued1), 1);
    QCOMPARE(sentToBank(queued2), 1);
    QCOMPARE(readAll(jerA), record(waiting) + record(forA));
    QCOMPARE(readAll(jerB), record(forB));
    QVERIFY(b.mainLog().contains("Journal Not Taken"));
}

void TestE2eSettings::aJournalThatCannotBeWrittenStopsTheStart() {
    Root root;
    root.writeConfig(freePort(), freePort());
    {
        Relay first(root);  // makes the journal
        QVERIFY(first.waitStarted());
        QCOMPARE(first.terminate(), 0);
    }
    const QString journal = root.path("karvent-journal.sqlite");
    QVERIFY(QFile::exists(journal));
    QVERIFY(giveToRelayUser(root.dir()));
    QVERIFY(takeFromRelayUser(journal));
    QCOMPARE(::chmod(QFile::encodeName(journal).constData(), 0444), 0);

    QByteArray out, err;
    QCOMPARE(runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err, 30000, true), 2);
    QVERIFY2(err.contains("journal") && err.contains(journal.toUtf8()), err.constData());
    const QByteArray log = root.mainLog();
    QCOMPARE(log.count(K("프로그램 시작")), 1);  // the first run's only
    const qsizetype failAt = log.lastIndexOf("Journal Open Fail : " + toCp949(journal));
    QVERIFY2(failAt > log.lastIndexOf(K("프로그램 종료")), log.constData());
}

void TestE2eSettings::aJournalCopiedFromAnotherRootIsNotReplayed() {
    if (QByteArray(BANKSIM_BIN).isEmpty()) QSKIP("the bank simulator is not built");
    const quint16 bankPort = freePort();
    Root a, b;
    a.writeConfig(bankPort, freePort());
    b.writeConfig(bankPort, freePort());
    // A request queued on root a while the bank is away.
    const Msg queued = Msg().t("0800100").sq("000201");
    QVERIFY(writeFile(a.path("Send/KE" + today() + ".dat"), record(queued)));
    {
        Relay relay(a);
        QVERIFY(relay.waitStarted());
        QVERIFY(waitFor([&] { return QDir(a.path("Sent")).entryList(QDir::Files).size() == 1; }, 15000));
        QCOMPARE(relay.terminate(), 0);
    }
    // Root b made as a copy of a (a template, a restored backup): the journal comes along.
    for (const char* suffix : {"", "-wal"}) {
        const QString from = a.path(QStringLiteral("karvent-journal.sqlite") + QLatin1String(suffix));
        if (QFile::exists(from)) QVERIFY(QFile::copy(from, b.path(QStringLiteral("karvent-journal.sqlite") + QLatin1String(suffix))));
    }
    const QByteArray rootA = QFile::encodeName(QDir(a.dir()).canonicalPath() + "/");
    const QByteArray rootB = QFile::encodeName(QDir(b.dir()).canonicalPath() + "/");

    BankServer bank(bankPort);
    auto sentToBank = [&] { return bank.output().count("0800100 000201 "); };
    QByteArray out, err;
    QCOMPARE(runKarvent({"--headless", "--app-dir", b.dir()}, &out, &err), 2);
    QVERIFY2(err.contains(rootA) && err.contains(rootB) && err.contains("karvent config --app-dir " + rootB + " --adopt-journal"),
             err.constData());
    QVERIFY(b.mainLog().contains("Journal Root Refused : ["));
    QTest::qWait(500);
    QCOMPARE(sentToBank(), 0);

    // Root a really moved to b: adopted, the message goes once.
    QCOMPARE(runKarvent({"config", "--app-dir", b.dir(), "--adopt-journal"}, &out, &err), 0);
    QVERIFY(b.mainLog().contains("Journal Adopted : ["));
    {
        Relay relay(b);
        QVERIFY(relay.waitStarted());
        QVERIFY(waitFor([&] { return sentToBank() == 1; }, 15000));
        QTest::qWait(1000);
        QCOMPARE(relay.terminate(), 0);
    }
    QCOMPARE(sentToBank(), 1);
}

QTEST_GUILESS_MAIN(TestE2eSettings)
#include "test_e2e_settings.moc"
