// The response files of sent replies: which type codes are recorded, the 352-byte record,
// the wait for a file the back office holds, the ".bak" fallback and the lost record.
#include "outbound/response_files.h"
#include "platform/codec.h"
#include "support/file_holder.h"
#include "test_outbound_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

// Builds the dated response path in the rig's response folder from the rig's clock; Dat and Bak
// give the main and fallback names, such as V_KE_RSP20240105.dat and V_KE_RSP20240105.bak, that
// the cases below compare against.
QString responsePath(const OutboundRig& rig, const char* stem, DatedMode mode) {
    return makeDatedName(rig.paths.responseDir + QLatin1String(stem), mode, rig.clock);
}

// Reads the receive-file log under the rig root; each saved record adds a "Recv File Save" line
// and a line with the message itself.
QByteArray recvFileLog(const OutboundRig& rig) { return readAll(rig.root.path("ZezOradedFRecv.log")); }

}  // namespace

class TestOutboundResponse : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onlyTheThreeReplyKindsAreRecorded_data();
    void onlyTheThreeReplyKindsAreRecorded();
    void recordIsTheFirst350BytesAndALineEnd();
    void heldMainFileSendsTheRecordToBak();
    void recordNoFileTakesIsLoggedAsLost_data();
    void recordNoFileTakesIsLoggedAsLost();
    void aLinkInPlaceOfTheResponseFileIsNotWrittenThrough();
    void theFileTheCallerWaitedForIsTakenWithoutAWait_data();
    void theFileTheCallerWaitedForIsTakenWithoutAWait();
};

// Only 0810100, 0810300 and 0310900 map to a file; 0810310 and 0210300 carry an empty file name,
// meaning writeSentResponse succeeds but writes and logs nothing.
void TestOutboundResponse::onlyTheThreeReplyKindsAreRecorded_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("file");  // empty: nothing is recorded
    QTest::newRow("business start result") << QByteArray("0810100") << "V_KE_RSP20240105.dat";
    QTest::newRow("business end result") << QByteArray("0810300") << "V_JE_RSP20240105.dat";
    QTest::newRow("settlement reply") << QByteArray("0310900") << "V_JUNGSAN_RSP20240105.dat";
    QTest::newRow("close but other") << QByteArray("0810310") << QString();
    QTest::newRow("a request") << QByteArray("0210300") << QString();
}

void TestOutboundResponse::onlyTheThreeReplyKindsAreRecorded() {
    QFETCH(QByteArray, type);
    QFETCH(QString, file);
    OutboundRig rig;
    // Two messages of one type show that records are appended, not overwritten, and that each save
    // is logged once, hence the count of 2.
    const QByteArray m1 = makeMessage(350, type, 1, 'a');
    const QByteArray m2 = makeMessage(350, type, 2, 'b');
    QVERIFY(writeSentResponse(*rig.ctx, m1, type));
    QVERIFY(writeSentResponse(*rig.ctx, m2, type));

    if (file.isEmpty()) {
        QVERIFY(QDir(rig.paths.responseDir).isEmpty());
        QVERIFY(recvFileLog(rig).isEmpty());
        return;
    }
    QCOMPARE(QDir(rig.paths.responseDir).entryList(QDir::Files), QStringList{file});
    QCOMPARE(readAll(rig.paths.responseDir + file), m1 + "\r\n" + m2 + "\r\n");
    const QByteArray log = recvFileLog(rig);
    QCOMPARE(log.count("Recv File Save : [" + toCp949(rig.paths.responseDir + file) + "]\r\n"), 2);
    // The log line starts with the rig clock's month, day and time, then the type, then the whole
    // message in brackets.
    QVERIFY(log.contains("01-05 09:30:15   " + type + " [" + m2 + "]\r\n"));
}

void TestOutboundResponse::recordIsTheFirst350BytesAndALineEnd() {
    OutboundRig rig;
    const QString path = responsePath(rig, "V_KE_RSP", DatedMode::Dat);
    // A 352-byte message with CR LF at 350 and 351 is stored as it is; a 2070-byte one keeps only
    // its first 350 bytes and gets a CR LF, so each record is 352 bytes.
    QByteArray withLineEnd = makeMessage(352, "0810100", 1);
    withLineEnd[350] = '\r';
    withLineEnd[351] = '\n';
    const QByteArray longer = makeMessage(2070, "0810100", 2);
    QVERIFY(writeSentResponse(*rig.ctx, withLineEnd, "0810100"));
    QVERIFY(writeSentResponse(*rig.ctx, longer, "0810100"));
    QCOMPARE(readAll(path), withLineEnd + longer.left(350) + "\r\n");
}

void TestOutboundResponse::heldMainFileSendsTheRecordToBak() {
    OutboundRig rig;
    const QString main = responsePath(rig, "V_JE_RSP", DatedMode::Dat);
    const QString bak = responsePath(rig, "V_JE_RSP", DatedMode::Bak);
    const QByteArray earlier = makeMessage(350, "0810300", 1);
    QVERIFY(writeSentResponse(*rig.ctx, earlier, "0810300"));

    FileHolder holder;
    // Holding the main file in append mode stands for the back office having it open, which the
    // writer must wait on.
    QVERIFY(holder.hold(main, ">>"));
    const QByteArray m = makeMessage(350, "0810300", 2);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(writeSentResponse(*rig.ctx, m, "0810300"));
    // The writer waits at least 3000 ms for the held main file before turning to the .bak file.
    QVERIFY(waited.elapsed() >= 3000);
    QCOMPARE(readAll(bak), m + "\r\n");
    // The main file keeps only the earlier record; the held-out record is in .bak alone.
    QCOMPARE(readAll(main), earlier + "\r\n");
    QVERIFY(recvFileLog(rig).contains("Recv File Save : [" + toCp949(bak) + "]"));

    // Free again: the next record goes to the main file.
    holder.release();
    const QByteArray later = makeMessage(350, "0810300", 3);
    // After release the main file is used again, and the .bak file keeps only its one record.
    QVERIFY(writeSentResponse(*rig.ctx, later, "0810300"));
    QCOMPARE(readAll(main), earlier + "\r\n" + later + "\r\n");
    QCOMPARE(readAll(bak), m + "\r\n");
}

void TestOutboundResponse::recordNoFileTakesIsLoggedAsLost_data() {
    QTest::addColumn<bool>("folderMissing");
    QTest::newRow("Response folder missing") << true;
    QTest::newRow("both files held by the back office") << false;
}

void TestOutboundResponse::recordNoFileTakesIsLoggedAsLost() {
    QFETCH(bool, folderMissing);
    OutboundRig rig;
    const QString main = responsePath(rig, "V_KE_RSP", DatedMode::Dat);
    const QString bak = responsePath(rig, "V_KE_RSP", DatedMode::Bak);
    FileHolder holdMain, holdBak;
    // Two ways no file takes the record: the response folder is gone, or both the main and .bak
    // files are held.
    if (folderMissing) {
        QVERIFY(QDir(rig.paths.responseDir).removeRecursively());
    } else {
        QVERIFY(writeFile(main, {}) && writeFile(bak, {}));
        QVERIFY(holdMain.hold(main, ">>") && holdBak.hold(bak, ">>"));
    }
    const QByteArray m = makeMessage(350, "0810100", 42);
    // writeSentResponse returns false when neither file can be written.
    QVERIFY(!writeSentResponse(*rig.ctx, m, "0810100"));

    // The lost record is logged in the main log with the .bak path, the type and the sequence
    // number 000042, and nothing goes to the receive log.
    QVERIFY(rig.root.mainLog().contains("Response File Lost : [" + toCp949(bak) + "] 0810100 000042 : "));
    QVERIFY(recvFileLog(rig).isEmpty());
    if (!folderMissing) QCOMPARE(readAll(bak), QByteArray());
}

void TestOutboundResponse::aLinkInPlaceOfTheResponseFileIsNotWrittenThrough() {
    OutboundRig rig;
    QTemporaryDir outside;
    const QString target = outside.filePath("victim");
    QVERIFY(writeFile(target, "theirs"));
    const QString main = responsePath(rig, "V_KE_RSP", DatedMode::Dat);
    // A symbolic link stands at the main path, pointing outside the response folder.
    QVERIFY(QFile::link(target, main));
    const QByteArray m = makeMessage(350, "0810100", 43);
    QVERIFY(writeSentResponse(*rig.ctx, m, "0810100"));
    QCOMPARE(readAll(target), QByteArray("theirs"));
    // The link's target keeps "theirs" and the record goes to the .bak file instead.
    QCOMPARE(readAll(responsePath(rig, "V_KE_RSP", DatedMode::Bak)), m + "\r\n");
}

void TestOutboundResponse::theFileTheCallerWaitedForIsTakenWithoutAWait_data() {
    QTest::addColumn<QString>("waitedFor");  // the day of the main file the caller's wait ended on
    QTest::addColumn<bool>("held");          // the back office held it throughout that wait
    QTest::addColumn<QString>("written");    // where the record goes
    QTest::newRow("opened") << "20240105" << false << "V_KE_RSP20240105.dat";
    QTest::newRow("held past the wait") << "20240105" << true << "V_KE_RSP20240105.bak";
    QTest::newRow("the day changed during the wait") << "20240104" << false << "V_KE_RSP20240105.dat";
}

void TestOutboundResponse::theFileTheCallerWaitedForIsTakenWithoutAWait() {
    QFETCH(QString, waitedFor);
    QFETCH(bool, held);
    QFETCH(QString, written);
    OutboundRig rig;
    // The caller's main file is named by waitedFor, so the "day changed" row has it one day behind
    // the rig clock.
    const QString waited = rig.paths.responseDir + "V_KE_RSP" + waitedFor + ".dat";
    // A whole record already there: a file that does not end on one would lose its torn tail.
    const QByteArray earlier = makeMessage(350, "0810100", 4) + "\r\n";
    QVERIFY(writeFile(waited, earlier));
    FileHolder holder;
    if (held) QVERIFY(holder.hold(waited, ">>"));
    // The caller opens the main file itself; when the file is held, the open fails and isOpen is
    // false.
    ExclusiveFile main = ExclusiveFile::open(waited, ExclusiveFile::Mode::ReadWrite);
    QCOMPARE(main.isOpen(), !held);

    const QByteArray m = makeMessage(350, "0810100", 5);
    QElapsedTimer took;
    took.start();
    // Passing the caller's handle lets writeSentResponse use the result of the caller's wait,
    // whether open or not, instead of waiting again; hence the 1000 ms bound.
    QVERIFY(writeSentResponse(*rig.ctx, m, "0810100", &main));
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));  // nothing waited here
    main.close();
    holder.release();
    // The earlier record precedes the new one only when the new record went into the file the
    // caller waited for.
    const QByteArray before = written.startsWith("V_KE_RSP" + waitedFor + ".dat") ? earlier : QByteArray();
    QCOMPARE(readAll(rig.paths.responseDir + written), before + m + "\r\n");
    // When the record went to another file, the waited-for file is left exactly as written.
    if (written != QFileInfo(waited).fileName()) QCOMPARE(readAll(waited), earlier);
    QVERIFY(recvFileLog(rig).contains("Recv File Save : [" + toCp949(rig.paths.responseDir + written) + "]"));
}

QTEST_GUILESS_MAIN(TestOutboundResponse)
#include "test_outbound_response.moc"
