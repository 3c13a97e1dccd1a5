// Business start and end from the templates: sequence numbers, date and time, the queue,
// the settings files and today's result files.
#include "relay/business.h"
#include "core/context.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/paths.h"
#include "support/file_holder.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

using namespace karvent;
using namespace karvent::test;

namespace {

// The fake clock's moment: messages carry the date 20240105 and the time 090005, and result files
// dated 20240105 count as today's.
const QDateTime kMoment(QDate(2024, 1, 5), QTime(9, 0, 5));

// A template record: 350 message bytes that differ from record to record, then CR LF.
QByteArray templateRecord(char tag) {
    // Byte i is 'A' + (i * 7 + tag) % 26, so records with different tags differ throughout; byte 0
    // is the tag itself.
    QByteArray r(kTemplateMessageSize, ' ');
    for (int i = 0; i < r.size(); ++i) r[i] = static_cast<char>('A' + (i * 7 + tag) % 26);
    r[0] = tag;
    return r + "\r\n";
}

// One working root with a relay context on it, as the engine holds it.
struct Fixture {
    Root root;
    FakeClock clock{kMoment};
    std::unique_ptr<RelayContext> ctx;
    // Filled by the enablePacing callback installed in the constructor.
    QList<bool> pacingCalls;  // requireDisconnected of each enablePacing

    // The default date is kMoment's day and 41 is the last number used, so the next message takes
    // 42.
    explicit Fixture(const QByteArray& seqDate = "20240105", int seqNo = 41) {
        ConfigRecord c = root.writeConfig(10105, 10106);
        c.setSeqDate(seqDate);
        c.setSeqNo(seqNo);
        // The record is written again with the sequence fields, so the disk and
        // ctx->settings.config start out equal.
        root.writeConfig(c);
        ctx = std::make_unique<RelayContext>(initPaths(root.dir()), clock);
        ctx->settings.config = c;
        QString error;
        // The journal is opened before the queue is restored; a failure ends the whole test
        // program through qFatal.
        if (!ctx->journal.open(ctx->paths.dataDir + "journal.sqlite", true, &error)) qFatal("journal: %s", qPrintable(error));
        ctx->sendQueue.restore();
        // Replaces the context's callback, so tests see each call and its argument instead of a
        // timer starting.
        ctx->enablePacing = [this](bool requireDisconnected) { pacingCalls.append(requireDisconnected); };
    }
    QString templatePath(BusinessKind kind) const {
        // Start reads KE0000.dat, End reads JE0000.dat.
        return root.path(kind == BusinessKind::Start ? "Data/KE0000.dat" : "Data/JE0000.dat");
    }
};

// The messages in the journal, in queue order.
QList<QByteArray> journaled(RelayContext& ctx) {
    QList<QByteArray> out;
    // Ordered by id, which follows the order rows were inserted.
    Statement s = ctx.journal.prepare("SELECT msg FROM send_queue ORDER BY id");
    while (s.step()) out.append(s.blob(0));
    return out;
}

}  // namespace

class TestBusiness : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fixWidth_data();
    void fixWidth();
    void startTemplateQueuedWithNumbersDateAndTime();
    void sequenceNumbers_data();
    void sequenceNumbers();
    void missingTemplateQueuesNothing();
    void heldTemplateQueuesNothingButSetsTheFlag();
    void todaysResultsOfTheKindAreDeleted();
};

void TestBusiness::fixWidth_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("side");
    QTest::addColumn<QByteArray>("expected");
    // Zeros go in front for Left and behind for Right; text longer than the width keeps its first
    // six bytes, and empty text becomes all zeros.
    QTest::newRow("left pad") << QByteArray("42") << int(PadSide::Left) << QByteArray("000042");
    QTest::newRow("right pad") << QByteArray("42") << int(PadSide::Right) << QByteArray("420000");
    QTest::newRow("exact") << QByteArray("123456") << int(PadSide::Left) << QByteArray("123456");
    QTest::newRow("seven digits cut to the first six") << QByteArray("1234567") << int(PadSide::Left)
                                                        << QByteArray("123456");
    QTest::newRow("empty") << QByteArray() << int(PadSide::Left) << QByteArray("000000");
}

void TestBusiness::fixWidth() {
    QFETCH(QByteArray, text);
    QFETCH(int, side);
    QFETCH(QByteArray, expected);
    QCOMPARE(padToWidth(text, 6, static_cast<PadSide>(side)), expected);
}

void TestBusiness::startTemplateQueuedWithNumbersDateAndTime() {
    Fixture fx;
    // Two records, then a stray tail shorter than a message, which is not one. A last
    // record without its CR LF still counts.
    const QByteArray r1 = templateRecord('1'), r2 = templateRecord('2');
    QVERIFY(writeFile(fx.templatePath(BusinessKind::Start), r1 + r2.left(kTemplateMessageSize)));
    // The return value is the count of messages queued: r1 whole, and r2 without its CR LF as the
    // last record.
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::Start), 2);

    const QList<QByteArray> q = journaled(*fx.ctx);
    QCOMPARE(q.size(), 2);
    QCOMPARE(fx.ctx->sendQueue.size(), 2);
    // With 41 in Config.dat the two messages take 42 and 43.
    const QByteArray seqs[] = {"000042", "000043"};
    const QByteArray* src[] = {&r1, &r2};
    for (int i = 0; i < 2; ++i) {
        const QByteArray& m = q[i];
        QCOMPARE(m.size(), kTemplateMessageSize);
        // A message keeps the template's bytes 0 to 64, gets the sequence number at 65 to 70, the
        // date at 71 to 78 and the time at 79 to 84, keeps the rest, and drops the CR LF.
        QCOMPARE(m.left(65), src[i]->left(65));
        QCOMPARE(m.mid(65, 6), seqs[i]);
        QCOMPARE(m.mid(71, 8), QByteArray("20240105"));
        QCOMPARE(m.mid(79, 6), QByteArray("090005"));
        QCOMPARE(m.mid(85), src[i]->mid(85, kTemplateMessageSize - 85));
    }
    QCOMPARE(fx.ctx->sendQueue.head(), q[0]);

    // The counter is on disk; the flag only in memory until the record's next write.
    const ConfigRecord disk = fx.root.readConfig();
    // The last number used, 43, is stored with today's date.
    QCOMPARE(disk.seqNo(), 43);
    QCOMPARE(disk.seqDate(), QByteArray("20240105"));
    QVERIFY(!disk.checkAtStart());
    QVERIFY(fx.ctx->settings.config.checkAtStart());
    QVERIFY(QFile::exists(fx.root.path("Data/Server.dat")));
    // One pacing call, with requireDisconnected true.
    QCOMPARE(fx.pacingCalls, QList<bool>{true});

    // Chosen again: new numbers, behind the first two.
    fx.clock.advanceMs(60000);
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::Start), 2);
    const QList<QByteArray> again = journaled(*fx.ctx);
    QCOMPARE(again.size(), 4);
    // 60 s later the clock reads 09:01:05, so the third message carries 000044, 20240105 and
    // 090105.
    QCOMPARE(again[2].mid(65, 20), QByteArray("00004420240105090105"));
    QCOMPARE(again[3].mid(65, 6), QByteArray("000045"));
}

void TestBusiness::sequenceNumbers_data() {
    QTest::addColumn<QByteArray>("seqDate");
    QTest::addColumn<int>("seqNo");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("storedSeqNo");
    // Rows: the same day continues from 41; an older date restarts at 1 whatever its count; an
    // empty date counts as a new day; 1234566 becomes 1234567, whose first six digits go in the
    // message while the whole count is stored.
    QTest::newRow("same day continues") << QByteArray("20240105") << 41 << QByteArray("000042") << 42;
    QTest::newRow("first use on a new day") << QByteArray("20240104") << 500 << QByteArray("000001") << 1;
    QTest::newRow("never used") << QByteArray() << 0 << QByteArray("000001") << 1;
    QTest::newRow("seven digits cut to six") << QByteArray("20240105") << 1234566 << QByteArray("123456") << 1234567;
}

void TestBusiness::sequenceNumbers() {
    QFETCH(QByteArray, seqDate);
    QFETCH(int, seqNo);
    QFETCH(QByteArray, expected);
    QFETCH(int, storedSeqNo);
    Fixture fx(seqDate, seqNo);
    QVERIFY(writeFile(fx.templatePath(BusinessKind::End), templateRecord('E')));
    // The end template uses the same numbering as the start one.
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::End), 1);
    QCOMPARE(fx.ctx->sendQueue.head().mid(65, 6), expected);
    const ConfigRecord disk = fx.root.readConfig();
    QCOMPARE(disk.seqNo(), storedSeqNo);
    QCOMPARE(disk.seqDate(), QByteArray("20240105"));
    // The rest of the record goes back as it was.
    QCOMPARE(disk.sendPort(), 10105);
    QCOMPARE(disk.recvPort(), 10106);
}

void TestBusiness::missingTemplateQueuesNothing() {
    Fixture fx;
    // With no template: nothing queued, no number taken, no flag, no Server.dat and no pacing
    // call, and the log names the missing file.
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::Start), 0);
    QVERIFY(fx.ctx->sendQueue.isEmpty());
    QVERIFY(!fx.ctx->settings.config.checkAtStart());
    QVERIFY(!QFile::exists(fx.root.path("Data/Server.dat")));
    QCOMPARE(fx.root.readConfig().seqNo(), 41);
    QVERIFY(fx.pacingCalls.isEmpty());
    QVERIFY(fx.root.mainLog().contains(K("파일없음 : ") + toCp949(fx.templatePath(BusinessKind::Start))));

    // Messages already waiting still get the pacing timer.
    QVERIFY(fx.ctx->sendQueue.append(QByteArray(350, 'x')));
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::End), 0);
    // A queue that is not empty gets a pacing call even though nothing new was queued.
    QCOMPARE(fx.pacingCalls, QList<bool>{true});
}

void TestBusiness::heldTemplateQueuesNothingButSetsTheFlag() {
    Fixture fx;
    QVERIFY(writeFile(fx.templatePath(BusinessKind::Start), templateRecord('1')));
    FileHolder holder;
    // Held open for reading by another process, the template fails to open; unlike a missing one,
    // the flag and Server.dat are still set.
    QVERIFY(holder.hold(fx.templatePath(BusinessKind::Start)));
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::Start), 0);
    QVERIFY(fx.ctx->sendQueue.isEmpty());
    QCOMPARE(fx.root.readConfig().seqNo(), 41);  // no number taken
    QVERIFY(fx.ctx->settings.config.checkAtStart());
    QVERIFY(QFile::exists(fx.root.path("Data/Server.dat")));
    QVERIFY(fx.root.mainLog().contains(toCp949(fx.templatePath(BusinessKind::Start)) + " open fail"));
}

void TestBusiness::todaysResultsOfTheKindAreDeleted() {
    Fixture fx;
    QVERIFY(writeFile(fx.templatePath(BusinessKind::Start), templateRecord('1')));
    // Gone: the kind's prefix with today's date, with or without a suffix after an underscore, in
    // any letter case. Kept: another day, another extension, the other kind, an extra prefix, and
    // a file still held open.
    const QStringList gone = {"KER20240105.dat", "KER20240105_0930.dat", "ker20240105.DAT"};
    const QStringList kept = {"KER20240104.dat", "KER20240105.bak", "JER20240105.dat", "XKER20240105.dat",
                              "KER20240105_held.dat"};
    for (const QString& n : gone + kept) QVERIFY(writeFile(fx.root.path("Recv/" + n), "record\r\n"));
    // The back office still reading a result file: it stays.
    FileHolder holder;
    QVERIFY(holder.hold(fx.root.path("Recv/KER20240105_held.dat")));

    int resets = 0;
    connect(&fx.ctx->status, &StatusSink::bankRowsReset, this, [&] { ++resets; });
    // Rows already counted are reset to zero, and bankRowsReset is emitted once.
    fx.ctx->bankRows = 3;
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::Start), 1);

    for (const QString& n : gone) QVERIFY2(!QFile::exists(fx.root.path("Recv/" + n)), qPrintable(n));
    for (const QString& n : kept) QVERIFY2(QFile::exists(fx.root.path("Recv/" + n)), qPrintable(n));
    QCOMPARE(fx.ctx->bankRows, quint8(0));
    QCOMPARE(resets, 1);
    const QByteArray log = fx.root.mainLog();
    QVERIFY(log.contains(K("파일삭제 : ") + toCp949(fx.root.path("Recv/KER20240105.dat"))));
    QVERIFY(log.contains(K("파일삭제 실패 : ") + toCp949(fx.root.path("Recv/KER20240105_held.dat"))));

    // Business end clears its own kind.
    holder.release();
    // JE0000.dat was never written, so nothing is queued, yet today's JER results are still
    // deleted and KER files of other days stay.
    QCOMPARE(sendBusinessControl(*fx.ctx, BusinessKind::End), 0);
    QVERIFY(!QFile::exists(fx.root.path("Recv/JER20240105.dat")));
    QVERIFY(QFile::exists(fx.root.path("Recv/KER20240104.dat")));
}

QTEST_GUILESS_MAIN(TestBusiness)
#include "test_business.moc"
