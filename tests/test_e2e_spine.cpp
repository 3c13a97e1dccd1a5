// The real binary, headless, on a temporary working root: start-up, logs, the listening
// port, exit codes, one copy per root, and `karvent config`.
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

using namespace karvent;
using namespace karvent::test;

namespace {

bool canConnect(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(3000);
}

}  // namespace

class TestE2eSpine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsLogsListensAndEndsOnSigterm();
    void otherEndSignalsAreAConfirmedCloseToo_data();
    void otherEndSignalsAreAConfirmedCloseToo();
    void secondCopyOnTheSameRootIsRefused();
    void invalidSettingsExitWithAClearMessage();
    void listeningPortInUseIsLoggedAndTheRelayRunsOn();
    void configPrintsAndEditsKeepingHiddenBytes();
    void configRefusesBadValuesAndWritesNothing_data();
    void configRefusesBadValuesAndWritesNothing();
    void configRefusesToEditUnderARunningRelay();
    void helpAndVersion();
};

void TestE2eSpine::startsLogsListensAndEndsOnSigterm() {
    Root root;
    // Both ports come from freePort; the later checks show sendPort is the one named on the
    // "Server IP Address" start line, while recvPort is the one the relay listens on.
    const quint16 sendPort = freePort(), recvPort = freePort();
    root.writeConfig(sendPort, recvPort);
    Relay relay(root);
    // If the start fails, the relay's standard error becomes the failure message.
    QVERIFY2(relay.waitStarted(), relay.process().readAllStandardError().constData());
    // The start is only treated as complete once a loopback connection to recvPort succeeds,
    // retried for up to five seconds.
    QVERIFY(waitFor([&] { return canConnect(recvPort); }, 5000));

    const QByteArray log = root.mainLog();
    // Splitting on LF alone leaves each line's trailing CR in place, which is why every check
    // below appends "\r".
    const QList<QByteArray> lines = log.split('\n');
    QVERIFY(lines.size() >= 3);
    // Rotation comes first, then the missing settings files, then the start lines, each
    // "MM-DD HH:NN:SS " + text + CR LF.
    QVERIFY(lines[0].endsWith(K("log 파일 갱신") + "\r"));
    QVERIFY(lines[1].endsWith(K("파일없음 : ") + toCp949(root.path("Data/Server.dat")) + "\r"));
    // The loop keeps the last line that matches, so start points at the most recent start line.
    qsizetype start = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].endsWith(K("프로그램 시작") + "\r")) start = i;
    }
    QVERIFY(start > 0 && start + 1 < lines.size());
    QVERIFY(lines[start + 1].endsWith("Server IP Address = 127.0.0.1, " + QByteArray::number(sendPort) + "\r"));
    // The first 15 bytes must be the timestamp prefix alone; for example "01-05 09:30:00 " is
    // exactly 15 characters, and the pattern anchors both ends.
    QVERIFY(QRegularExpression("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $").match(QString::fromLatin1(lines[start].left(15))).hasMatch());

    // The event-list lines go to standard output (as UTF-8 for the terminal).
    QVERIFY(waitFor([&] { return relay.output().contains("Server IP Address"); }, 5000));
    // Standard output is decoded as UTF-8 here, unlike the main log, which is compared through K()
    // and toCp949.
    QVERIFY(QString::fromUtf8(relay.output()).contains(QStringLiteral("프로그램시작   ")));

    // terminate yields the exit code; after a clean exit the log ends with the close line and CR
    // LF, and nothing listens on recvPort any more.
    QCOMPARE(relay.terminate(), 0);
    QVERIFY(root.mainLog().endsWith(K("프로그램 종료") + "\r\n"));
    QVERIFY(!canConnect(recvPort));

    // A second start on the same day continues the logs without rotating them.
    Relay again(root);
    QVERIFY(again.waitStarted());
    QCOMPARE(again.terminate(), 0);
    // Across both runs there must be exactly one rotation line but two start lines.
    QCOMPARE(root.mainLog().count(K("log 파일 갱신")), 1);
    QCOMPARE(root.mainLog().count(K("프로그램 시작")), 2);
}

void TestE2eSpine::otherEndSignalsAreAConfirmedCloseToo_data() {
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGINT") << SIGINT;
    // A closed terminal or a service manager's reload must not kill the relay unlogged.
    QTest::newRow("SIGHUP") << SIGHUP;
}

// Each data row sends one signal; the relay must treat it like SIGTERM, with a normal exit, code 0
// and the close line logged.
void TestE2eSpine::otherEndSignalsAreAConfirmedCloseToo() {
    QFETCH(int, signo);
    Root root;
    root.writeConfig(freePort(), freePort());
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    ::kill(static_cast<pid_t>(relay.process().processId()), signo);
    QVERIFY(relay.process().waitForFinished(10000));
    // NormalExit means the relay caught the signal and returned on its own instead of being ended
    // by it.
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
    QVERIFY(root.mainLog().endsWith(K("프로그램 종료") + "\r\n"));
}

void TestE2eSpine::secondCopyOnTheSameRootIsRefused() {
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);
    Relay first(root);
    QVERIFY(first.waitStarted());

    QByteArray out, err;
    // The second copy runs to completion against the root the first copy is still using.
    const int rc = runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err);
    QVERIFY(rc != 0 && rc != -1);
    QVERIFY2(err.contains("already running") && err.contains(root.dir().toUtf8()), err.constData());
    // The refused copy adds its refusal line to the shared log but no start line.
    QCOMPARE(root.mainLog().count(K("프로그램 시작")), 1);  // the refused copy started nothing
    QCOMPARE(root.mainLog().count("Start Refused : another relay is already running"), 1);

    // After the refusal, the first copy still accepts connections and is still running.
    QVERIFY(waitFor([&] { return canConnect(recvPort); }, 5000));
    QCOMPARE(first.process().state(), QProcess::Running);
    QCOMPARE(first.terminate(), 0);
}

void TestE2eSpine::invalidSettingsExitWithAClearMessage() {
    Root root;  // no Config.dat
    QByteArray out, err;
    const int rc = runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err);
    // Exit code 2 is the code for settings that cannot be used.
    QCOMPARE(rc, 2);
    // The message must name the file, the command that repairs it and an option of that command.
    QVERIFY2(err.contains("Config.dat") && err.contains("karvent config") && err.contains("--send-port"), err.constData());
    const QByteArray log = root.mainLog();
    QVERIFY(log.contains(K("파일없음 : ") + toCp949(root.path("Data/Config.dat"))));
    QVERIFY(log.contains(K("파일없음 : ") + toCp949(root.path("Data/Server.dat"))));
    QVERIFY(!log.contains(K("프로그램 시작")));
    // What stopped the start is in the main log too, not only on a terminal nobody watches.
    QVERIFY2(log.contains("Settings Invalid : " + toCp949(root.path("Data/Config.dat"))), log.constData());

    // A port of 0 in an existing file is just as invalid.
    root.writeConfig(0, 10105);
    // Here the file exists, but a send port of 0 is refused with the same code 2.
    QCOMPARE(runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err), 2);
}

void TestE2eSpine::listeningPortInUseIsLoggedAndTheRelayRunsOn() {
    Root root;
    QTcpServer occupant;
    // Listening on port 0 lets the system pick a free port, which the relay is then told to listen
    // on while this server holds it.
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    root.writeConfig(freePort(), occupant.serverPort());
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitFor([&] { return root.mainLog().contains("Listen Fail"); }, 5000));
    // The pause gives a delayed exit time to show before the state is checked.
    QTest::qWait(500);
    QCOMPARE(relay.process().state(), QProcess::Running);
    QCOMPARE(relay.terminate(), 0);
}

void TestE2eSpine::configPrintsAndEditsKeepingHiddenBytes() {
    Root root;
    ConfigRecord c;
    // Each byte gets its own value starting at 0xA0, so the hex comparison below would expose a
    // write to any byte that no setter covers.
    for (int i = 0; i < ConfigRecord::kSize; ++i) c.bytes[i] = static_cast<char>(0xA0 + i);  // reserved bytes too
    c.setSendPort(10105);
    c.setRecvPort(10106);
    c.setStartAtStart(true);
    c.setUseStartTime(false);
    c.setUseCloseTime(true);
    c.setCheckAtStart(true);
    c.setSeqDate("20240105");
    c.setSeqNo(41);
    root.writeConfig(c);

    QByteArray out, err;
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir()}, &out, &err), 0);
    // The sequence date and number are printed together as "date / number".
    QVERIFY2(out.contains("10105") && out.contains("10106") && out.contains("20240105 / 41"), out.constData());

    QCOMPARE(runKarvent({"config", "--app-dir", root.dir(), "--send-port", "7000", "--recv-port", "7001",
                         "--pacing", "250", "--user-define", "on", "--single-files", "off", "--kukmin-return", "on"},
                        &out, &err),
             0);
    // Starting from c keeps every byte not named by a setter as it was written, so only the edited
    // fields may differ.
    ConfigRecord expected = c;
    expected.setSendPort(7000);
    expected.setRecvPort(7001);
    expected.setSendDelayTime(250);
    expected.setUserDefine(true);
    expected.setSaveSilgleTran(false);
    expected.setKukminReturn(true);
    const ConfigRecord now = root.readConfig();
    // Comparing as hex makes any differing byte readable in the failure output.
    QCOMPARE(QByteArray(now.bytes.data(), 72).toHex(), QByteArray(expected.bytes.data(), 72).toHex());

    // The settle time of request files goes into karvent.ini.
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir(), "--settle-ms", "400"}, &out, &err), 0);
    // The ini is compared byte for byte, section line and CR LF endings included.
    QCOMPARE(readAll(root.path("karvent.ini")), QByteArray("[Outbound]\r\nSettleMs=400\r\n"));
    // Changing only the settle time leaves Config.dat untouched.
    QCOMPARE(root.readConfig().bytes, now.bytes);
    QVERIFY2(out.contains("SettleMs (--settle-ms)") && out.contains("400 ms"), out.constData());

    // On a root without settings, the command creates the folder and a zeroed record.
    QTemporaryDir fresh;
    // A fresh temporary folder with no settings; ports 1 and 65535, the two ends of the accepted
    // range, are both taken.
    QCOMPARE(runKarvent({"config", "--app-dir", fresh.path(), "--send-port", "1", "--recv-port", "65535"}, &out, &err), 0);
    ConfigRecord made;
    made.setSendPort(1);
    made.setRecvPort(65535);
    // The written file must equal a default record with only the two ports set.
    QCOMPARE(readAll(fresh.path() + "/Data/Config.dat").toHex(), QByteArray(made.bytes.data(), 72).toHex());
}

void TestE2eSpine::configRefusesBadValuesAndWritesNothing_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    // Each row gives the options and a fragment that standard error must contain; rows mixing one
    // good value with one bad value show that nothing is written when any option fails.
    QTest::newRow("port 0") << QStringList{"--send-port", "0"} << QByteArray("1 to 65535");
    QTest::newRow("port above 65535") << QStringList{"--recv-port", "65536"} << QByteArray("1 to 65535");
    QTest::newRow("port not a number") << QStringList{"--send-port", "abc"} << QByteArray("not a port");
    QTest::newRow("good port, bad pacing") << QStringList{"--send-port", "9000", "--pacing", "1s"} << QByteArray("milliseconds");
    QTest::newRow("negative pacing") << QStringList{"--pacing", "-5"} << QByteArray("milliseconds");
    QTest::newRow("flag value") << QStringList{"--user-define", "yes"} << QByteArray("on or off");
    QTest::newRow("settle time too long") << QStringList{"--pacing", "300", "--settle-ms", "10001"} << QByteArray("0 to 10000");
    QTest::newRow("settle time not a number") << QStringList{"--settle-ms", "1s"} << QByteArray("0 to 10000");
    QTest::newRow("unknown option") << QStringList{"--colour", "red"} << QByteArray("unknown option");
    QTest::newRow("missing value") << QStringList{"--send-port"} << QByteArray("needs a value");
}

void TestE2eSpine::configRefusesBadValuesAndWritesNothing() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    Root root;
    // writeConfig returns the record it wrote, so the file can be compared byte for byte
    // afterwards.
    const ConfigRecord before = root.writeConfig(10105, 10106, 400);
    QByteArray out, err;
    const int rc = runKarvent(QStringList{"config", "--app-dir", root.dir()} + args, &out, &err);
    QVERIFY(rc != 0);
    QVERIFY2(err.contains(message), err.constData());
    QCOMPARE(root.readConfig().bytes, before.bytes);
    // A refused command must not create karvent.ini either, not even for the settle-time rows.
    QVERIFY(!QFile::exists(root.path("karvent.ini")));
}

void TestE2eSpine::configRefusesToEditUnderARunningRelay() {
    Root root;
    const ConfigRecord before = root.writeConfig(freePort(), freePort());
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QByteArray out, err;
    // Editing while a relay runs on the root is refused, and the record stays as it was; printing
    // alone still succeeds.
    QVERIFY(runKarvent({"config", "--app-dir", root.dir(), "--pacing", "1000"}, &out, &err) != 0);
    QVERIFY2(err.contains("running"), err.constData());
    QCOMPARE(root.readConfig().bytes, before.bytes);
    QCOMPARE(runKarvent({"config", "--app-dir", root.dir()}, &out, &err), 0);  // printing is fine
    QCOMPARE(relay.terminate(), 0);
}

void TestE2eSpine::helpAndVersion() {
    QByteArray out, err;
    QCOMPARE(runKarvent({"--version"}, &out, &err), 0);
    QVERIFY(out.contains("2.12"));
    QCOMPARE(runKarvent({"--help"}, &out, &err), 0);
    QVERIFY(out.contains("--headless") && out.contains("--app-dir") && out.contains("config"));
    // An unknown option gives a nonzero code, and the error names that option.
    QVERIFY(runKarvent({"--bogus"}, &out, &err) != 0);
    QVERIFY(err.contains("--bogus"));

    // The desktop without a display: a clear word instead of Qt's abort.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With no display variables and no platform override, Qt has no platform to open, so the
    // desktop start must fail.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QLatin1String(v));
    p.setProcessEnvironment(env);
    Root root;
    // KARVENT_BIN is the path of the built binary; it is started here without --headless.
    p.start(QStringLiteral(KARVENT_BIN), {"--app-dir", root.dir()});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The expected outcome is exit code 2 and a hint to use --headless, not a crash.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("--headless"));
}

QTEST_GUILESS_MAIN(TestE2eSpine)
#include "test_e2e_spine.moc"
