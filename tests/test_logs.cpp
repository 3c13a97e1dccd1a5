// The four logs: exact line formats, rotation at start, the monthly switch.
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

// Builds a moment in local time, the default time spec, with milliseconds optional.
QDateTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// Writes the content first and sets the modification time after, since writing would move it;
// ReadWrite opens without truncating, so the content stays.
void touch(const QString& path, const QByteArray& content, const QDateTime& mtime) {
    QVERIFY(writeFile(path, content));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
}

}  // namespace

class TestLogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lineFormats();
    void zeroBytesShowAsCaret();
    void monthlyLogSwitchesAtTheFirstLineOfANewMonth();
    void monthlyLogFailureIsReported();
    void rotation_data();
    void rotation();
    void clockFormatsAsQtDoes_data();
    void clockFormatsAsQtDoes();
};

void TestLogs::lineFormats() {
    Root root;
    FakeClock clock(at(2024, 1, 5, 9, 30, 15));
    Logs logs(root.dir(), clock);
    // A main-log line is the clock as MM-dd HH:mm:ss, a space, the text and CRLF.
    logs.writeMain(K("프로그램 시작"));
    QCOMPARE(root.mainLog(), "01-05 09:30:15 " + K("프로그램 시작") + "\r\n");

    QByteArray msg(350, ' ');
    // The seven bytes at offset 58 appear in the log after the direction letter, S for sent and R
    // for received.
    msg.replace(58, 7, "0100100");
    msg.replace(0, 3, "ABC");
    logs.writeMessage(msg, 350, Direction::Sent);
    QCOMPARE(readAll(root.path("ZezOradedSend.log")), "01-05 09:30:15 S 0100100 [" + msg + "]\r\n");
    clock.set(at(2024, 1, 5, 23, 59, 1));
    // Received messages are written to the main log, not to the send log.
    logs.writeMessage(msg.left(120), 120, Direction::Received);
    QVERIFY(root.mainLog().endsWith("01-05 23:59:01 R 0100100 [" + msg.left(120) + "]\r\n"));

    // A received file gives two lines in ZezOradedFRecv.log: the save notice with the path
    // converted to CP949, then the content with two spaces in place of a direction letter, its own
    // CRLF kept inside the brackets.
    logs.writeRecvFile(msg + "\r\n", 350, root.path("Recv/KER20240105.dat"));
    QCOMPARE(readAll(root.path("ZezOradedFRecv.log")),
             "01-05 23:59:01 Recv File Save : [" + toCp949(root.path("Recv/KER20240105.dat")) + "]\r\n" +
                 "01-05 23:59:01   0100100 [" + msg + "\r\n]\r\n");

    // Month lines are yyyyMMdd HH:mm, then five spaces or " Err ", then "--> "; passing true
    // selects Err.
    QVERIFY(logs.writeMonth("#==============> Send_File Open: [x]"));
    QVERIFY(logs.writeMonth("20", true));
    QCOMPARE(readAll(root.path("202401.log")),
             QByteArray("20240105 23:59     --> #==============> Send_File Open: [x]\r\n"
                        "20240105 23:59 Err --> 20\r\n"));
}

void TestLogs::zeroBytesShowAsCaret() {
    Root root;
    FakeClock clock(at(2024, 1, 5, 9, 30, 15));
    Logs logs(root.dir(), clock);
    QByteArray msg(350, 'x');
    msg.replace(58, 7, "0100100");
    // Zero bytes inside the first length bytes are shown as ^, here at positions 3 and 349.
    msg[3] = '\0';
    msg[349] = '\0';
    logs.writeMessage(msg, 350, Direction::Sent);
    QByteArray shown = msg;
    shown[3] = '^';
    shown[349] = '^';
    QCOMPARE(readAll(root.path("ZezOradedSend.log")), "01-05 09:30:15 S 0100100 [" + shown + "]\r\n");

    // Only the first `length` bytes are shown with "^": the text ends at a zero beyond them.
    QByteArray longer(2070, 'y');
    longer.replace(58, 7, "0110700");
    // The zero at 500 lies beyond length 350, so bytes 350..499 are shown as they are and the text
    // stops at 500.
    longer[500] = '\0';
    logs.writeMessage(longer, 350, Direction::Sent);
    QVERIFY(readAll(root.path("ZezOradedSend.log")).endsWith("S 0110700 [" + longer.left(500) + "]\r\n"));
    // No zero byte at all: the whole buffer, also beyond `length`.
    longer[500] = 'y';
    logs.writeMessage(longer, 350, Direction::Sent);
    QVERIFY(readAll(root.path("ZezOradedSend.log")).endsWith("S 0110700 [" + longer + "]\r\n"));
}

void TestLogs::monthlyLogSwitchesAtTheFirstLineOfANewMonth() {
    Root root;
    FakeClock clock(at(2024, 1, 31, 23, 59, 59));
    Logs logs(root.dir(), clock);
    // The month file is chosen from the clock at each write: 23:59:59 on 31 January goes to
    // 202401.log and midnight on 1 February to 202402.log.
    QVERIFY(logs.writeMonth("last of January"));
    clock.set(at(2024, 2, 1, 0, 0, 0));
    QVERIFY(logs.writeMonth("first of February"));
    QCOMPARE(readAll(root.path("202401.log")), QByteArray("20240131 23:59     --> last of January\r\n"));
    QCOMPARE(readAll(root.path("202402.log")), QByteArray("20240201 00:00     --> first of February\r\n"));
}

void TestLogs::monthlyLogFailureIsReported() {
    Root root;
    FakeClock clock(at(2024, 3, 1, 8, 0, 0));
    Logs logs(root.dir(), clock);
    // A directory with the month log's name makes the append fail, and writeMonth returns false.
    QVERIFY(QDir(root.dir()).mkpath("202403.log"));  // cannot be opened for appending
    QVERIFY(!logs.writeMonth("lost"));
    logs.writeMain("still fine");  // the other logs are not affected
    QVERIFY(root.mainLog().contains("still fine"));
}

void TestLogs::rotation_data() {
    QTest::addColumn<QString>("mainLogDay");  // "" = no main log; otherwise yyyy-MM-dd of its mtime
    QTest::addColumn<bool>("rotates");
    // The clock reads 2024-01-05; rotation happens when the main log's modification day is another
    // day or there is no main log.
    QTest::newRow("same day") << "2024-01-05" << false;
    QTest::newRow("next day") << "2024-01-04" << true;
    QTest::newRow("first start ever") << "" << true;
}

void TestLogs::rotation() {
    QFETCH(QString, mainLogDay);
    QFETCH(bool, rotates);
    Root root;
    FakeClock clock(at(2024, 1, 5, 8, 0, 0));
    const QStringList stems{"ZezOraded", "ZezOradedSend", "ZezOradedFRecv"};
    if (!mainLogDay.isEmpty()) {
        const QDateTime mtime(QDate::fromString(mainLogDay, Qt::ISODate), QTime(12, 0));
        for (const QString& s : stems) {
            // Each stem gets current, previous and oldest generations, all with the same
            // modification time.
            touch(root.path(s + ".log"), s.toLatin1() + " current\r\n", mtime);
            touch(root.path(s + ".lo_"), s.toLatin1() + " previous\r\n", mtime);
            touch(root.path(s + ".l__"), s.toLatin1() + " oldest\r\n", mtime);
        }
    }
    Logs logs(root.dir(), clock);
    // Rotation shifts .log to .lo_ and .lo_ to .l__, dropping the oldest, then starts the main log
    // with the renewal line; the other .log files stay absent until written.
    logs.rotate();

    const QByteArray renewed = "01-05 08:00:00 " + K("log 파일 갱신") + "\r\n";
    if (!rotates) {
        QCOMPARE(root.mainLog(), QByteArray("ZezOraded current\r\n"));
        return;
    }
    QCOMPARE(root.mainLog(), renewed);
    // With no logs at all there is nothing to shift: only the main log is created.
    if (mainLogDay.isEmpty()) {
        QVERIFY(!QFile::exists(root.path("ZezOraded.lo_")));
        QVERIFY(!QFile::exists(root.path("ZezOradedSend.log")));
        return;
    }
    for (const QString& s : stems) {
        QCOMPARE(readAll(root.path(s + ".lo_")), s.toLatin1() + " current\r\n");
        QCOMPARE(readAll(root.path(s + ".l__")), s.toLatin1() + " previous\r\n");
        if (s != "ZezOraded") QVERIFY(!QFile::exists(root.path(s + ".log")));
    }
}

// The clock writes the fixed numeric formats itself, for speed; every moment must read as
// Qt's own formatter writes it, and any other format still goes to Qt.
void TestLogs::clockFormatsAsQtDoes_data() {
    QTest::addColumn<QDateTime>("moment");
    QTest::newRow("morning") << at(2024, 1, 5, 9, 30, 15, 7);
    QTest::newRow("midnight") << at(2024, 3, 1, 0, 0, 0, 0);
    // Tests zzz at 999 and the yy field reading 99.
    QTest::newRow("last millisecond of a year") << at(1999, 12, 31, 23, 59, 59, 999);
    QTest::newRow("leap day, afternoon") << at(2028, 2, 29, 13, 5, 9, 40);
    // A year below 1000 checks that yyyy is padded exactly as Qt pads it.
    QTest::newRow("year below 1000") << at(812, 6, 7, 8, 9, 10, 11);
}

void TestLogs::clockFormatsAsQtDoes() {
    QFETCH(QDateTime, moment);
    FakeClock clock(moment);
    // The same date and time marked UTC, so Qt formats exactly these fields with no local-time
    // adjustment.
    const QDateTime fields(moment.date(), moment.time(), Qt::UTC);
    // The list mixes fixed numeric formats with one using AP and unpadded fields and one with
    // quoted text, so both paths are compared against Qt.
    for (const char* f : {"yyyyMMdd", "yyyyMM", "yyyyMMddHHmmsszzz", "MM-dd HH:mm:ss ", "yyyyMMdd HH:mm",
                          "yyyy-MM-dd HH:mm:ss", "HHmmss", "yyyy/M/d h:m:s AP", "dd.MM.yy 'at' HH"}) {
        QCOMPARE(clock.format(f), QLocale::c().toString(fields, QLatin1String(f)).toLatin1());
    }
    // The system clock, which keeps the local fields of the current second, reads as Qt's
    // local time does (tried again if a minute turned between the two looks).
    SystemClock system;
    bool same = false;
    for (int i = 0; i < 3 && !same; ++i) {
        const QByteArray ours = system.format("yyyy-MM-dd HH:mm");
        same = ours == QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm")).toLatin1();
    }
    QVERIFY(same);
}

QTEST_GUILESS_MAIN(TestLogs)
#include "test_logs.moc"
