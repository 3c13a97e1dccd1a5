// The receive writer when things go wrong: a main file held by another process, names from
// the bank that are not plain file names, files that cannot be opened or written, a failing
// monthly log, a flush requested during a flush, and the states a crash leaves behind.
#include "inbound/recv_kinds.h"
#include "platform/codec.h"
#include "support/file_holder.h"
#include "test_inbound_fixture.h"

#include <QTest>
#include <QTimer>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

Q_DECLARE_METATYPE(karvent::test::Msg)

namespace {

// Puts an entry into the state a run leaves when it ends after committing the intent.
bool leaveIntent(InboundHarness& h, const QByteArray& list, const Msg& m, const QString& path, qint64 offset,
                 bool replied) {
    if (!h.add(list, m)) return false;
    const QList<RecvStore::Entry> e = h.store.head(list);
    return e.size() == 1 && h.store.commit([&] {
        return h.store.setIntent(e[0].id, path, offset) && (!replied || h.store.setReplied(e[0].id));
    });
}

}  // namespace

class TestInboundFailures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void heldMainFileGoesToTheBakFileAfterTheWait();
    void namesThatAreNotPlainFileNames_data();
    void namesThatAreNotPlainFileNames();
    void aFileThatCannotBeOpenedKeepsItsMessages();
    void linksPlantedInRecvAreNeverWrittenThrough_data();
    void linksPlantedInRecvAreNeverWrittenThrough();
    void aRecordThatCannotBeWrittenWholeLeavesTheFileAsItWas();
    void failingMonthlyLogNeverKeepsAHandledMessage();
    void aFlushDuringTheWaitIsServedAfterTheRunningOne();
    void recoveryFromAnInterruptedWrite_data();
    void recoveryFromAnInterruptedWrite();
};

void TestInboundFailures::heldMainFileGoesToTheBakFileAfterTheWait() {
    InboundHarness h;
    const QString main = h.recvPath("KER20240105.dat");
    QVERIFY(writeFile(main, "earlier\r\n"));
    FileHolder holder;
    QVERIFY(holder.hold(main));

    const Msg a = Msg().sq("000001"), b = Msg().sq("000002");
    QVERIFY(h.add("KER", a));
    QVERIFY(h.add("KER", b));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    h.writer.flush();

    // Each message waited for the main file, then went to the day's fallback file, in order.
    QCOMPARE(h.recv("KER20240105.bak"), record(a) + record(b));
    QCOMPARE(h.recv("KER20240105.dat"), QByteArray("earlier\r\n"));
    QCOMPARE(h.root.mainLog().count(toCp949(h.recvPath("KER20240105.bak")) + "\r\n"), 2);
    QVERIFY(h.recvFileLog().contains("Recv File Save : [" + toCp949(h.recvPath("KER20240105.bak")) + "]"));
    QCOMPARE(h.store.count(), 0);
    // Timers kept running during the waits (at least 6 s of them).
    QVERIFY2(ticks > 20, QByteArray::number(ticks));
}

void TestInboundFailures::namesThatAreNotPlainFileNames_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("parent folder") << QByteArray("../evil");
    QTest::newRow("a path") << QByteArray("sub/name");
    QTest::newRow("two dots") << QByteArray("..");
    QTest::newRow("one dot") << QByteArray(".");
    QTest::newRow("control byte inside") << QByteArray("AB\x01" "CD");
    QTest::newRow("backslash") << QByteArray("..\\x");
    QTest::newRow("cut double-byte character") << QByteArray("AB\xB0");
}

void TestInboundFailures::namesThatAreNotPlainFileNames() {
    QFETCH(QByteArray, name);
    InboundHarness h;
    h.ctx.settings.config.setUserDefine(true);
    QDir(h.ctx.paths.recvDir).mkdir(QStringLiteral("sub"));
    const QStringList rootBefore = QDir(h.root.dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const Msg m = Msg().t("0810100").user(name);
    QVERIFY(h.add("KER", m));
    h.writer.flush();

    QCOMPARE(h.recvFiles(), QStringList{"KER20240105.bak"});
    QCOMPARE(h.recv("KER20240105.bak"), record(m));
    QVERIFY(QDir(h.ctx.paths.recvDir + "sub").isEmpty());
    QStringList rootAfter = QDir(h.root.dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    rootAfter.removeAll(QStringLiteral("ZezOraded.log"));
    rootAfter.removeAll(QStringLiteral("ZezOradedFRecv.log"));
    QCOMPARE(rootAfter, rootBefore);
    QVERIFY(h.root.mainLog().contains("Recv File Name Refused : [" + name + "]"));
}

void TestInboundFailures::aFileThatCannotBeOpenedKeepsItsMessages() {
    InboundHarness h;
    // Folders where the V_KE files should be: neither the main nor the fallback file opens.
    QVERIFY(QDir(h.ctx.paths.recvDir).mkdir("V_KE20240105.dat"));
    QVERIFY(QDir(h.ctx.paths.recvDir).mkdir("V_KE20240105.bak"));
    const Msg a = Msg().t("0800100").sq("000001"), b = Msg().t("0800100").sq("000002"), j = Msg().t("0800300");
    QVERIFY(h.add("V_KE", a));
    QVERIFY(h.add("V_KE", b));
    QVERIFY(h.add("V_JE", j));
    h.writer.flush();

    // Nothing reported as saved; the messages wait in their order; other kinds go on.
    QCOMPARE(h.store.count("V_KE"), 2);
    QVERIFY(!h.recvFileLog().contains("V_KE"));
    QVERIFY(h.root.mainLog().contains("Recv File Open Fail"));
    QCOMPARE(h.recv("V_JE20240105.dat"), record(j));
    // Their replies are queued before their records, once (and V_JE's).
    QCOMPARE(h.ctx.sendQueue.size(), 3);

    QVERIFY(QDir(h.ctx.paths.recvDir).rmdir("V_KE20240105.dat"));
    h.writer.flush();
    QCOMPARE(h.recv("V_KE20240105.dat"), record(a) + record(b));
    QCOMPARE(h.recv("V_JE20240105.dat"), record(j));
    QCOMPARE(h.store.count(), 0);
    QCOMPARE(h.ctx.sendQueue.size(), 3);
}

void TestInboundFailures::linksPlantedInRecvAreNeverWrittenThrough_data() {
    QTest::addColumn<bool>("mainLink");
    QTest::addColumn<bool>("bakLink");
    QTest::addColumn<bool>("dangling");  // the links point at files that do not exist yet
    QTest::newRow("the day's file a link") << true << false << false;
    QTest::newRow("the day's file a link to nothing") << true << false << true;
    QTest::newRow("the day's file and its fallback links") << true << true << false;
}

void TestInboundFailures::linksPlantedInRecvAreNeverWrittenThrough() {
    QFETCH(bool, mainLink);
    QFETCH(bool, bakLink);
    QFETCH(bool, dangling);
    InboundHarness h;
    QTemporaryDir outside;
    const QString mainTarget = outside.filePath("main"), bakTarget = outside.filePath("bak");
    if (!dangling) QVERIFY(writeFile(mainTarget, "theirs") && writeFile(bakTarget, "theirs"));
    if (mainLink) QVERIFY(QFile::link(mainTarget, h.recvPath("KER20240105.dat")));
    if (bakLink) QVERIFY(QFile::link(bakTarget, h.recvPath("KER20240105.bak")));

    const Msg m = Msg().t("0810100").sq("000007");
    QVERIFY(h.add("KER", m));
    h.writer.flush();

    // Nothing reached the files outside, nor was any made there.
    const QStringList made = QDir(outside.path()).entryList(QDir::Files);
    QCOMPARE(made, dangling ? QStringList() : QStringList({"bak", "main"}));
    if (!dangling) QCOMPARE(readAll(mainTarget) + readAll(bakTarget), QByteArray("theirstheirs"));
    if (bakLink) {
        // As for any file that cannot be opened: the message waits for the next flush.
        QCOMPARE(h.store.count("KER"), 1);
        QVERIFY(h.root.mainLog().contains("Recv File Open Fail"));
    } else {
        // The fallback route, with its line naming the file.
        QCOMPARE(h.recv("KER20240105.bak"), record(m));
        QVERIFY(h.root.mainLog().contains(toCp949(h.recvPath("KER20240105.bak"))));
        QCOMPARE(h.store.count(), 0);
    }
}

void TestInboundFailures::aRecordThatCannotBeWrittenWholeLeavesTheFileAsItWas() {
    InboundHarness h;
    // A file that reaches to 100 bytes below the size limit: the record's write stops there.
    constexpr rlim_t kLimit = 16 << 20;
    const QString path = h.recvPath("V_JE20240105.dat");
    QVERIFY(writeFile(path, "x"));
    QVERIFY(::truncate(QFile::encodeName(path).constData(), kLimit - 100) == 0);
    const Msg m = Msg().t("0800300");
    QVERIFY(h.add("V_JE", m));

    struct rlimit old {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = kLimit;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &lim) == 0);
    h.writer.flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(QFileInfo(path).size(), qint64(kLimit - 100));
    QCOMPARE(h.store.count(), 1);
    QVERIFY(h.root.mainLog().contains("Recv File Write Fail"));
    QVERIFY(!h.recvFileLog().contains("V_JE"));

    h.writer.flush();
    QCOMPARE(QFileInfo(path).size(), qint64(kLimit - 100 + 352));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly) && f.seek(kLimit - 100));
    QCOMPARE(f.readAll(), record(m));
    QCOMPARE(h.store.count(), 0);
}

void TestInboundFailures::failingMonthlyLogNeverKeepsAHandledMessage() {
    InboundHarness h;
    QVERIFY(QDir(h.root.dir()).mkdir("202401.log"));  // the monthly log cannot be written
    const Msg acr = Msg().t("0610501").svc("DY2");
    QVERIFY(h.add("IDR", Msg().t("0110100").svc("VAS").sq("000009")));  // rejected
    QVERIFY(h.add("ACR", acr));
    h.writer.flush();

    QCOMPARE(h.store.count(), 0);
    QCOMPARE(h.recv("ACR20240105.dat"), record(acr));
    const QByteArray log = h.root.mainLog();
    QVERIFY(log.contains("Month Log Fail : ") && log.contains(" : 000009\r\n"));
    QVERIFY(log.contains(K("수납계좌 등록/해지 전문 응답파일 처리 success")));

    h.writer.flush();
    QCOMPARE(h.recv("ACR20240105.dat"), record(acr));
}

void TestInboundFailures::aFlushDuringTheWaitIsServedAfterTheRunningOne() {
    InboundHarness h;
    const QString main = h.recvPath("JER20240105.dat");
    QVERIFY(writeFile(main, QByteArray()));
    FileHolder holder;
    QVERIFY(holder.hold(main));

    const Msg jer = Msg().t("0810300"), early = Msg().t("0811100"), late = Msg().t("0800300");
    QVERIFY(h.add("JER", jer));
    bool nestedReturnedAtOnce = false;
    // While the flush waits for the JER file: a message of a list it has already passed and
    // one of a list still ahead arrive, and their connection ends.
    QTimer::singleShot(300, [&] {
        QVERIFY(h.writer.flushing());
        QVERIFY(h.add("0811100", early));
        QVERIFY(h.add("V_JE", late));
        h.writer.flush();
        nestedReturnedAtOnce = !QFile::exists(h.recvPath("0811100_20240105.dat")) &&
                               !QFile::exists(h.recvPath("V_JE20240105.dat"));
    });
    h.writer.flush();

    QVERIFY(nestedReturnedAtOnce);
    QVERIFY(!h.writer.flushing());
    QCOMPARE(h.recv("JER20240105.bak"), record(jer));
    QCOMPARE(h.recv("0811100_20240105.dat"), record(early));
    QCOMPARE(h.recv("V_JE20240105.dat"), record(late));
    QCOMPARE(h.ctx.sendQueue.size(), 1);  // V_JE's reply, once
    QCOMPARE(h.store.count(), 0);
}

void TestInboundFailures::recoveryFromAnInterruptedWrite_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Msg>("msg");
    QTest::addColumn<int>("inFile");     // bytes of the record already in the file; -1: no file
    QTest::addColumn<bool>("replied");
    QTest::addColumn<int>("replies");   // replies queued by the recovery

    const Msg vke = Msg().t("0800100"), yer = Yer("01");
    QTest::newRow("written before the end") << QByteArray("V_JE") << Msg().t("0800300") << 352 << true << 0;
    QTest::newRow("ended before the append") << QByteArray("V_KE") << vke << 0 << true << 0;
    QTest::newRow("ended inside the append") << QByteArray("V_KE") << vke << 100 << true << 0;
    QTest::newRow("file gone: written again") << QByteArray("V_KE") << vke << -1 << true << 0;
    QTest::newRow("YER written, its reply not yet queued") << QByteArray("YER") << yer << 352 << false << 1;
    QTest::newRow("YER not written") << QByteArray("YER") << yer << 0 << false << 1;
}

void TestInboundFailures::recoveryFromAnInterruptedWrite() {
    QFETCH(QByteArray, list);
    QFETCH(Msg, msg);
    QFETCH(int, inFile);
    QFETCH(bool, replied);
    QFETCH(int, replies);

    InboundHarness h;
    const QString path = h.recvPath(QString::fromLatin1(list) + "20240105.dat");
    const QByteArray before = "an earlier record\r\n";
    if (inFile >= 0) QVERIFY(writeFile(path, before + record(msg).left(inFile)));
    QVERIFY(leaveIntent(h, list, msg, path, inFile >= 0 ? before.size() : 0, replied));

    h.writer.flush();
    QCOMPARE(h.recv(QString::fromLatin1(list) + "20240105.dat"), (inFile >= 0 ? before : QByteArray()) + record(msg));
    QCOMPARE(h.recvFiles().size(), 1);
    QCOMPARE(h.store.count(), 0);
    QCOMPARE(h.ctx.sendQueue.size(), replies);
    QCOMPARE(h.recvFileLog().count("Recv File Save : ["), 1);

    // And nothing happens twice.
    h.writer.flush();
    QCOMPARE(h.recv(QString::fromLatin1(list) + "20240105.dat"), (inFile >= 0 ? before : QByteArray()) + record(msg));
    QCOMPARE(h.ctx.sendQueue.size(), replies);
}

QTEST_GUILESS_MAIN(TestInboundFailures)
#include "test_inbound_failures.moc"
