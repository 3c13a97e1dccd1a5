// Engine start-up and the scan tick, driven with an injected clock.
#include "core/day_counts.h"
#include "relay/engine.h"
#include "core/journal.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/exclusive_file.h"
#include "support/fixtures.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// Returns the bytes of the last fieldChanged emission for field f, where args[0] is the field and
// args[1] its text. A field emitted twice, such as Caption during prepare and again during start,
// therefore yields the later value. A field never emitted yields an empty array.
QByteArray fieldText(const QSignalSpy& spy, StatusField f) {
    QByteArray last;
    for (const QList<QVariant>& args : spy) {
        if (args[0].value<StatusField>() == f) last = args[1].toByteArray();
    }
    return last;
}

}  // namespace

// Each slot builds its own Root directory and FakeClock, so every engine sees a fixed wall time
// and no test shares files with another.
class TestEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registered once so QSignalSpy can record StatusField arguments and fieldText can read them
    // back with value<StatusField>().
    void initTestCase() { qRegisterMetaType<StatusField>(); }
    void startUpTextsAndLines();
    void startMomentUsesTheTwelveHourClock_data();
    void startMomentUsesTheTwelveHourClock();
    void pacingDefaultAndFloor_data();
    void pacingDefaultAndFloor();
    void missingConfigLeavesSettingsInvalid();
    void settingsFilesThatCannotBeRead_data();
    void settingsFilesThatCannotBeRead();
    void dayChangeResetsTheDayCounters();
    void dayCountsSurviveARestartOnTheSameDayOnly();
};

// prepare must come before start; the Caption field changes between the two calls, which the two
// Caption checks rely on.
void TestEngine::startUpTextsAndLines() {
    Root root;
    // The first port of writeConfig appears in the caption and the server address line. The second
    // is a free port the engine listens on, which the probe connects to below.
    const quint16 recvPort = freePort();
    root.writeConfig(10105, recvPort, 400);
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 15)));
    Engine engine(initPaths(root.dir()), clock);
    QSignalSpy fields(&engine.status(), &StatusSink::fieldChanged);
    QSignalSpy lines(&engine.status(), &StatusSink::eventLine);
    QString error;
    QVERIFY(engine.prepare(&error));
    QCOMPARE(fieldText(fields, StatusField::LastSendKind), K("   내역없음"));
    QCOMPARE(fieldText(fields, StatusField::LastReceiveState), K("   수신내역없음"));
    QCOMPARE(fieldText(fields, StatusField::Caption), K("Karvent 프로그램 V2.12 - 상태보기"));
    QVERIFY(engine.settingsValid());
    QVERIFY2(engine.start(&error), qPrintable(error));
    QCOMPARE(fieldText(fields, StatusField::Caption), K("송수신모듈 V2.12 - 송수신 포트 : 10105"));
    // By the end of start exactly two event lines were emitted, the start moment and the server
    // address.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0][0].toByteArray(), K("프로그램시작   2024-01-05 09:30:15"));
    QCOMPARE(lines[1][0].toByteArray(), QByteArray("Server IP Address = 127.0.0.1, 10105"));
    QCOMPARE(lines[0][1].toBool(), false);  // start-up lines do not trim the list
    QVERIFY(engine.listening());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, recvPort);
    QVERIFY(probe.waitForConnected(3000));

    engine.close();
    // How request files are taken, with the settle time: by lease, or without one and at
    // what risk (it depends on the capabilities this test runs with).
    QByteArray log = root.mainLog();
    // The pick-up line's wording depends on whether leases are available, so it is found, checked
    // and cut out before the rest of the log is compared byte for byte.
    const qsizetype pickUp = log.indexOf("01-05 09:30:15 Send Pick-Up : ");
    QVERIFY(pickUp > log.indexOf("Server IP Address"));  // after the start lines
    // The length runs through the "\r\n" terminator, hence the +2 that includes both bytes.
    const QByteArray pickUpLine = log.mid(pickUp, log.indexOf("\r\n", pickUp) + 2 - pickUp);
    QVERIFY2(pickUpLine.contains(ExclusiveFile::leaseOnAnyFile() ? "by lease" : "Sent unsent") && pickUpLine.contains("250 ms"),
             pickUpLine.constData());
    log.remove(pickUp, pickUpLine.size());
    // Every line carries the fake clock's "01-05 09:30:15" prefix. Server.dat, ErrorCode.dat and
    // Bank.dat are logged as missing, yet prepare succeeded and settingsValid held above.
    QCOMPARE(log,
             "01-05 09:30:15 " + K("log 파일 갱신") + "\r\n" +
             "01-05 09:30:15 " + K("파일없음 : ") + toCp949(root.path("Data/Server.dat")) + "\r\n" +
             "01-05 09:30:15 " + K("파일없음 : ") + toCp949(root.path("Data/ErrorCode.dat")) + "\r\n" +
             "01-05 09:30:15 " + K("파일없음 : ") + toCp949(root.path("Data/Bank.dat")) + "\r\n" +
             "01-05 09:30:15 " + K("프로그램 시작") + "\r\n" +
             "01-05 09:30:15 Server IP Address = 127.0.0.1, 10105\r\n" +
             "01-05 09:30:15 " + K("프로그램 종료") + "\r\n");
}

// Each row pairs a 24-hour time with its 12-hour form. 13:00:00 shows as 01:00:00 PM, and hour 0
// (00:30) shows as 12:30 AM rather than 00:30.
void TestEngine::startMomentUsesTheTwelveHourClock_data() {
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("morning") << QTime(9, 5, 7) << K("2024년01월05일  09:05:07 AM");
    QTest::newRow("afternoon") << QTime(13, 0, 0) << K("2024년01월05일  01:00:00 PM");
    QTest::newRow("midnight") << QTime(0, 30, 0) << K("2024년01월05일  12:30:00 AM");
}

void TestEngine::startMomentUsesTheTwelveHourClock() {
    QFETCH(QTime, time);
    QFETCH(QByteArray, shown);
    Root root;
    // Only prepare runs in this test, so the two ports are never opened and their values do not
    // matter.
    root.writeConfig(1, 2);
    FakeClock clock(QDateTime(QDate(2024, 1, 5), time));
    Engine engine(initPaths(root.dir()), clock);
    QSignalSpy fields(&engine.status(), &StatusSink::fieldChanged);
    QString error;
    QVERIFY(engine.prepare(&error));
    QCOMPARE(fieldText(fields, StatusField::StartMoment), shown);
}

void TestEngine::pacingDefaultAndFloor_data() {
    QTest::addColumn<int>("configured");
    QTest::addColumn<int>("pacing");
    // A configured 0 becomes 400, while 50 is kept. Both the context's pacing and the in-memory
    // config record must report the resulting value.
    QTest::newRow("0 means 400") << 0 << 400;
    QTest::newRow("50 is kept; the timer applies the floor") << 50 << 50;
    QTest::newRow("1000") << 1000 << 1000;
}

void TestEngine::pacingDefaultAndFloor() {
    QFETCH(int, configured);
    QFETCH(int, pacing);
    Root root;
    const ConfigRecord onDisk = root.writeConfig(10105, 10106, configured);
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    Engine engine(initPaths(root.dir()), clock);
    QString error;
    QVERIFY(engine.prepare(&error));
    QCOMPARE(engine.context().pacingIntervalMs, pacing);
    QCOMPARE(engine.context().settings.config.sendDelayTime(), pacing);
    // The default reaches Config.dat only with the next write of the record.
    QCOMPARE(root.readConfig().bytes, onDisk.bytes);
}

// No writeConfig call, so Data/Config.dat is absent. prepare still returns true but marks the
// settings invalid and logs the missing path.
void TestEngine::missingConfigLeavesSettingsInvalid() {
    Root root;
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    Engine engine(initPaths(root.dir()), clock);
    QString error;
    QVERIFY(engine.prepare(&error));
    QVERIFY(!engine.settingsValid());
    QVERIFY(root.mainLog().contains(K("파일없음 : ") + toCp949(root.path("Data/Config.dat"))));
}

void TestEngine::settingsFilesThatCannotBeRead_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("asFolder");  // else a file without read permission
    QTest::addColumn<QString>("reason");
    // stops: whether prepare must fail and report the path and reason in error.
    QTest::addColumn<bool>("stops");
    // Names and texts only: read as empty. The settings and the bank's address: a clear stop.
    QTest::newRow("Bank.dat a folder") << "Bank.dat" << true << "Is a directory" << false;
    QTest::newRow("ErrorCode.dat a folder") << "ErrorCode.dat" << true << "Is a directory" << false;
    QTest::newRow("Bank.dat not readable") << "Bank.dat" << false << "Permission denied" << false;
    QTest::newRow("ErrorCode.dat not readable") << "ErrorCode.dat" << false << "Permission denied" << false;
    QTest::newRow("Config.dat a folder") << "Config.dat" << true << "Is a directory" << true;
    QTest::newRow("Server.dat not readable") << "Server.dat" << false << "Permission denied" << true;
}

void TestEngine::settingsFilesThatCannotBeRead() {
    QFETCH(QString, file);
    QFETCH(bool, asFolder);
    QFETCH(QString, reason);
    QFETCH(bool, stops);
    Root root;
    root.writeConfig(10105, 10106);
    const QString path = root.path("Data/" + file);
    if (asFolder) {
        // The file is removed first so mkpath can put a directory, with an entry inside, at the
        // same path.
        QFile::remove(path);
        QVERIFY(QDir().mkpath(path + "/inner"));
    } else {
        // Config.dat already exists from writeConfig. The other names get 16 bytes of content so
        // that chmod 0 has a file to strip of every permission.
        if (file != "Config.dat") QVERIFY(writeFile(path, QByteArray(16, 'x')));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
    }
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    Engine engine(initPaths(root.dir()), clock);
    QString error;
    bool prepared = false;
    {
        // prepare is the only call made while modes is alive, and the row proceeds only if
        // effective() reports true.
        WithoutFileOverride modes;
        QVERIFY(modes.effective());
        prepared = engine.prepare(&error);
    }
    QCOMPARE(prepared, !stops);
    // One main-log line names the file and the reason, whether or not the start goes on.
    const QByteArray log = root.mainLog();
    // The path must occur exactly once in the main log. The next line takes the text from the
    // start of that log line up to its carriage return.
    QCOMPARE(log.count(toCp949(path)), 1);
    const QByteArray line = log.mid(log.lastIndexOf('\n', log.indexOf(toCp949(path))) + 1).split('\r').first();
    QVERIFY2(line.contains(reason.toLatin1()), line.constData());
    if (stops) {
        QVERIFY2(error.contains(path) && error.contains(reason), qPrintable(error));
    } else {
        QVERIFY(engine.settingsValid());
        const Settings& st = engine.context().settings;
        // A table whose file could not be read stays all zero bytes over its kSize, while the
        // settings remain valid.
        const QByteArray table = file == "Bank.dat" ? QByteArray(st.banks.bytes.data(), BankTable::kSize)
                                                    : QByteArray(st.errorCodes.bytes.data(), ErrorCodeTable::kSize);
        QCOMPARE(table, QByteArray(table.size(), '\0'));
    }
}

// Starts two seconds before midnight so that a later clock.set crosses into the next day.
void TestEngine::dayChangeResetsTheDayCounters() {
    Root root;
    root.writeConfig(freePort(), freePort());
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(23, 59, 58)));
    Engine engine(initPaths(root.dir()), clock);
    QString error;
    QVERIFY(engine.prepare(&error));
    QVERIFY(engine.start(&error));
    RelayContext& ctx = engine.context();
    ctx.sentToday = 7;
    ctx.receivedToday = 9;
    engine.onScanTick();  // same day: nothing changes
    QCOMPARE(ctx.sentToday, 7);
    QCOMPARE(ctx.receivedToday, 9);
    // At 00:00:02 on the 6th the next tick sees a new date, stores "20240106" as today and zeroes
    // both day counters.
    clock.set(QDateTime(QDate(2024, 1, 6), QTime(0, 0, 2)));
    engine.onScanTick();
    QCOMPARE(ctx.today, QByteArray("20240106"));
    QCOMPARE(ctx.sentToday, 0);
    QCOMPARE(ctx.receivedToday, 0);
    QCOMPARE(ctx.settings.config.seqNo(), 0);  // the sequence counter has its own date
    // The logs are not rotated at midnight.
    QVERIFY(!QFile::exists(root.path("ZezOraded.lo_")));
    engine.close();
}

// The counts the roads committed to the journal come back at a start on the same day, in the
// window too; a start or a midnight on another day begins at 0 and forgets the old day.
void TestEngine::dayCountsSurviveARestartOnTheSameDayOnly() {
    Root root;
    root.writeConfig(freePort(), freePort());
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    QString error;
    {
        Engine engine(initPaths(root.dir()), clock);
        QVERIFY(engine.prepare(&error));
        QVERIFY(engine.start(&error));
        // Two additions for the same day accumulate: received 4 + 2 = 6, with sent 3 and failures
        // 1. The second engine must read these totals back.
        QVERIFY(addDayCounts(engine.context().journal, "20240105", {.sent = 3, .received = 4, .sendFailures = 1}));
        QVERIFY(addDayCounts(engine.context().journal, "20240105", {.received = 2}));
        engine.close();
    }
    {
        Engine engine(initPaths(root.dir()), clock);
        QSignalSpy fields(&engine.status(), &StatusSink::fieldChanged);
        QVERIFY(engine.prepare(&error));
        QVERIFY(engine.start(&error));
        const RelayContext& ctx = engine.context();
        QCOMPARE(ctx.sentToday, 3);
        QCOMPARE(ctx.receivedToday, 6);
        QCOMPARE(ctx.sendFailuresToday, 1);
        // The restored counts are also pushed to the status fields as decimal text.
        QCOMPARE(fieldText(fields, StatusField::SentToday), QByteArray("3"));
        QCOMPARE(fieldText(fields, StatusField::ReceivedToday), QByteArray("6"));
        // Midnight: the new day starts at 0, and the journal keeps only that day.
        clock.set(QDateTime(QDate(2024, 1, 6), QTime(0, 0, 1)));
        engine.onScanTick();
        QCOMPARE(ctx.sentToday, 0);
        QCOMPARE(ctx.receivedToday, 0);
        QCOMPARE(ctx.sendFailuresToday, 0);
        QVERIFY(addDayCounts(engine.context().journal, "20240106", {.sent = 1}));
        // After the midnight tick and one addition for the 6th, day_counts holds a single row, so
        // the row for the 5th is gone.
        Statement days = engine.context().journal.prepare("SELECT count(*) FROM day_counts");
        QVERIFY(days.step());
        QCOMPARE(days.int64(0), 1);
        days.reset();
        engine.close();
    }
    // A start on a later day than the journal's counts.
    clock.set(QDateTime(QDate(2024, 1, 8), QTime(8, 0)));
    // The journal now holds only the 6th's counts, so a start on the 8th begins both counters at
    // 0.
    Engine engine(initPaths(root.dir()), clock);
    QVERIFY(engine.prepare(&error));
    QVERIFY(engine.start(&error));
    QCOMPARE(engine.context().sentToday, 0);
    QCOMPARE(engine.context().receivedToday, 0);
    engine.close();
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, which provides the event loop the
// sockets and timers here need.
QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
