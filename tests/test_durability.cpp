// What must be on disk before the relay lets go of its own record of it, tried with a
// failure device for syncs (support/failing_syncs.h): receive files and the Recv folder
// before the received entries go, response records before they are logged as saved, Sent
// and Send before a request file's note goes, the settings file and its folder; what
// happens while such a sync fails; and a response file a power cut left torn.
#include "relay/service_report.h"
#include "inbound/arrival_log.h"
#include "outbound/response_files.h"
#include "outbound/scan_tick.h"
#include "platform/codec.h"
#include "support/failing_syncs.h"
#include "test_inbound_fixture.h"
#include "test_outbound_fixture.h"

#include <QJsonArray>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

QByteArray real(const QString& path) {
    QString p = path;
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    const QFileInfo info(p);
    return QFile::encodeName(info.exists() ? info.canonicalFilePath() : p);
}

// The relay's own record of the journal: its last sync (a commit, or a sync of the arrival
// log beside it that holds the received messages) after the given one.
bool journalSyncedAfter(qsizetype index, const QString& journal) {
    const QByteArray wal = real(journal) + "-wal";
    const QByteArray arrivals = real(ArrivalLog::pathFor(journal));
    for (qsizetype i = syncs::done().size() - 1; i > index; --i) {
        const QByteArray& p = syncs::done()[i];
        if (p == wal || p == real(journal) || p == arrivals) return true;
    }
    return false;
}

}  // namespace

class TestDurability : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { syncs::reset(); }
    void cleanup() { syncs::reset(); }

    void receiveFilesAndTheirNamesAreOnDiskBeforeTheEntriesGo_data();
    void receiveFilesAndTheirNamesAreOnDiskBeforeTheEntriesGo();
    void aFailedSyncKeepsTheReceivedEntriesForTheNextFlush_data();
    void aFailedSyncKeepsTheReceivedEntriesForTheNextFlush();
    void responseRecordsAreSyncedBeforeTheyAreLoggedAsSaved_data();
    void responseRecordsAreSyncedBeforeTheyAreLoggedAsSaved();
    void aTornResponseTailIsCutBeforeTheNextRecord();
    void aMovedRequestFileIsForgottenOnlyOnceSentAndSendAreSynced_data();
    void aMovedRequestFileIsForgottenOnlyOnceSentAndSendAreSynced();
    void settingsFilesAreReplacedWithTheirFolderSynced_data();
    void settingsFilesAreReplacedWithTheirFolderSynced();
    void snapshotsAreReplacedWithoutSyncs();
};

void TestDurability::receiveFilesAndTheirNamesAreOnDiskBeforeTheEntriesGo_data() {
    QTest::addColumn<bool>("leftByAnEarlierRun");
    QTest::addColumn<int>("flushes");
    QTest::addColumn<int>("folderSyncs");
    // A file this flush creates, one an earlier run created and never synced the folder of,
    // and a file this run has already named (no second folder sync for it).
    QTest::newRow("made by this flush") << false << 1 << 1;
    QTest::newRow("left by an earlier run") << true << 1 << 1;
    QTest::newRow("second flush to a named file") << false << 2 << 1;
}

void TestDurability::receiveFilesAndTheirNamesAreOnDiskBeforeTheEntriesGo() {
    QFETCH(bool, leftByAnEarlierRun);
    QFETCH(int, flushes);
    QFETCH(int, folderSyncs);
    InboundHarness h;
    const QString file = h.recvPath("KER20240105.dat");
    const QByteArray earlier = record(Msg().sq("000009"));
    if (leftByAnEarlierRun) QVERIFY(writeFile(file, earlier));
    QByteArray expected = leftByAnEarlierRun ? earlier : QByteArray();
    for (int i = 1; i <= flushes; ++i) {
        const Msg m = Msg().sq(QByteArray::number(i).rightJustified(6, '0'));
        QVERIFY(h.add("KER", m));
        syncs::reset();
        h.writer.flush();
        expected += record(m);
        QCOMPARE(h.store.count(), 0);
        const qsizetype data = syncs::indexOf(real(file));
        QVERIFY2(data >= 0, "the receive file was not synced");
        QVERIFY(journalSyncedAfter(data, h.ctx.paths.journalFile));
    }
    QCOMPARE(h.recv("KER20240105.dat"), expected);
    // The last flush's record of syncs: the folder once in the whole run, before the entries go.
    const qsizetype folder = syncs::indexOf(real(h.ctx.paths.recvDir));
    QCOMPARE(folder >= 0 ? 1 : 0, flushes == folderSyncs ? 1 : 0);
    if (folder >= 0) QVERIFY(journalSyncedAfter(folder, h.ctx.paths.journalFile));
}

void TestDurability::aFailedSyncKeepsTheReceivedEntriesForTheNextFlush_data() {
    QTest::addColumn<QByteArray>("failing");
    QTest::newRow("the receive file") << QByteArray("/Recv/KER20240105.dat");
    QTest::newRow("the Recv folder") << QByteArray("/Recv");
}

void TestDurability::aFailedSyncKeepsTheReceivedEntriesForTheNextFlush() {
    QFETCH(QByteArray, failing);
    InboundHarness h;
    ServiceReport report(h.ctx);
    const Msg a = Msg().sq("000001"), b = Msg().sq("000002");
    syncs::failPathsEndingWith(failing);
    QVERIFY(h.add("KER", a));
    h.writer.flush();
    QVERIFY(h.add("KER", b));
    h.writer.flush();

    // Written once each, but not known to be on disk: both entries stay, with their intents.
    QCOMPARE(h.store.count("KER"), 2);
    QCOMPARE(h.recv("KER20240105.dat"), record(a) + record(b));
    const QByteArray log = h.root.mainLog();
    QCOMPARE(log.count("Sync Fail : ["), 1);  // once, not at every flush
    QVERIFY2(log.contains("Input/output error"), log.constData());
    const QJsonArray shown = report.snapshot().value(QLatin1String("syncFailures")).toArray();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].toString().contains(QLatin1String("Input/output error")));

    syncs::heal();
    h.writer.flush();
    QCOMPARE(h.store.count(), 0);
    QCOMPARE(h.recv("KER20240105.dat"), record(a) + record(b));  // not written again
    QVERIFY(h.root.mainLog().contains("Sync OK : ["));
    QVERIFY(!report.snapshot().contains(QLatin1String("syncFailures")));
}

void TestDurability::responseRecordsAreSyncedBeforeTheyAreLoggedAsSaved_data() {
    QTest::addColumn<bool>("failing");
    QTest::newRow("sync works") << false;
    QTest::newRow("sync fails") << true;
}

void TestDurability::responseRecordsAreSyncedBeforeTheyAreLoggedAsSaved() {
    QFETCH(bool, failing);
    OutboundRig rig;
    const QString file = rig.paths.responseDir + QStringLiteral("V_KE_RSP20240105.dat");
    if (failing) syncs::failPathsEndingWith("V_KE_RSP20240105.dat");
    const QByteArray m1 = makeMessage(350, "0810100", 1), m2 = makeMessage(350, "0810100", 2);
    QCOMPARE(writeSentResponse(*rig.ctx, m1, "0810100"), !failing);
    QCOMPARE(writeSentResponse(*rig.ctx, m2, "0810100"), !failing);

    const QByteArray saved = readAll(rig.root.path(QStringLiteral("ZezOradedFRecv.log")));
    const QByteArray main = rig.root.mainLog();
    QCOMPARE(readAll(file), m1 + "\r\n" + m2 + "\r\n");
    if (failing) {
        // In the file, but never called saved.
        QVERIFY(!saved.contains("Recv File Save"));
        QCOMPARE(main.count("Response File Not Synced : [" + toCp949(file) + "] 0810100 "), 2);
        QCOMPARE(main.count("Sync Fail : ["), 1);
        QVERIFY(rig.ctx->syncFailures.any());
        return;
    }
    QCOMPARE(saved.count("Recv File Save : [" + toCp949(file) + "]"), 2);
    QCOMPARE(syncs::countOf(real(file)), 2);
    // The new file's name once: the second record goes to a file this run has named.
    QCOMPARE(syncs::countOf(real(rig.paths.responseDir)), 1);
}

void TestDurability::aTornResponseTailIsCutBeforeTheNextRecord() {
    OutboundRig rig;
    const QString file = rig.paths.responseDir + QStringLiteral("V_KE_RSP20240105.dat");
    const QByteArray m1 = makeMessage(350, "0810100", 1), m2 = makeMessage(350, "0810100", 2);
    // What a power cut during an append leaves: a whole record and the start of the next.
    QVERIFY(writeFile(file, m1 + "\r\n" + makeMessage(350, "0810100", 9).left(100)));
    QVERIFY(writeSentResponse(*rig.ctx, m2, "0810100"));
    QCOMPARE(readAll(file), m1 + "\r\n" + m2 + "\r\n");
    QVERIFY(rig.root.mainLog().contains("Response File Torn Tail Cut : [" + toCp949(file) + "] 100 bytes at 352"));
}

void TestDurability::aMovedRequestFileIsForgottenOnlyOnceSentAndSendAreSynced_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<bool>("staysInSend");  // while the sync fails
    QTest::newRow("moved") << QStringLiteral("KE20240105.dat") << QByteArray() << false;
    QTest::newRow("deleted (BOK)") << QStringLiteral("BOK20240105.dat") << QByteArray() << false;
    // Its Sent name must be on disk before it leaves Send: until then it stays where it is.
    QTest::newRow("moved, Sent fails") << QStringLiteral("KE20240105.dat") << QByteArray("/Sent") << true;
    QTest::newRow("moved, Send fails") << QStringLiteral("KE20240105.dat") << QByteArray("/Send") << false;
}

void TestDurability::aMovedRequestFileIsForgottenOnlyOnceSentAndSendAreSynced() {
    QFETCH(QString, name);
    QFETCH(QByteArray, failing);
    QFETCH(bool, staysInSend);
    OutboundRig rig;
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 1) + makeRecord(352, "0100100", 2)));
    syncs::failPathsEndingWith(failing);
    rig.road->scanAll();
    rig.road->scanAll();
    QCOMPARE(rig.queued().size(), 2);
    if (!failing.isEmpty()) {
        // The note stays until both folders are on disk; the file is not read again.
        QCOMPARE(rig.inSend(), staysInSend ? QStringList{name} : QStringList());
        QCOMPARE(rig.sent().size(), staysInSend ? 0 : 1);
        QCOMPARE(rig.road->scanner().pendingFiles(), QList<QByteArray>{name.toUtf8()});
        QCOMPARE(rig.root.mainLog().count("Sync Fail : ["), 1);
        syncs::reset();
        rig.road->scanAll();
        QCOMPARE(rig.queued().size(), 2);
    }
    QVERIFY(rig.inSend().isEmpty());
    QCOMPARE(rig.sent().size(), name.startsWith(QLatin1String("BOK")) ? 0 : 1);
    QVERIFY(rig.road->scanner().pendingFiles().isEmpty());
    const qsizetype sent = syncs::indexOf(real(rig.paths.sentDir));
    const qsizetype send = syncs::indexOf(real(rig.paths.sendDir));
    QVERIFY2(sent >= 0 && send > sent, "Sent, then Send");
    QVERIFY(journalSyncedAfter(send, rig.paths.journalFile));
}

void TestDurability::settingsFilesAreReplacedWithTheirFolderSynced_data() {
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<QString>("why");
    QTest::newRow("syncs work") << QByteArray() << QString();
    QTest::newRow("the new file's sync fails") << QByteArray("/Config.dat.tmp") << QStringLiteral("sync");
    QTest::newRow("the folder's sync fails") << QByteArray("/Data") << QStringLiteral("sync of its folder");
}

void TestDurability::settingsFilesAreReplacedWithTheirFolderSynced() {
    QFETCH(QByteArray, failing);
    QFETCH(QString, why);
    Root root;
    const QString path = root.path(QStringLiteral("Data/Config.dat"));
    ConfigRecord c = root.writeConfig(7001, 7002);
    c.setSeqNo(42);
    syncs::failPathsEndingWith(failing);
    QString error;
    QCOMPARE(saveConfigFile(path, c, &error), failing.isEmpty());
    if (!failing.isEmpty()) {
        QVERIFY2(error.contains(QStringLiteral(": %1: ").arg(why)), qPrintable(error));
        return;
    }
    QCOMPARE(root.readConfig().seqNo(), 42);
    const qsizetype data = syncs::indexOf(real(root.path(QStringLiteral("Data"))) + "/Config.dat.tmp");
    const qsizetype folder = syncs::indexOf(real(root.path(QStringLiteral("Data"))));
    QVERIFY2(data >= 0 && folder > data, "the new file, then its folder");
}

// The state and metrics files are rewritten every few seconds: replaced whole, never synced.
void TestDurability::snapshotsAreReplacedWithoutSyncs() {
    Root root;
    const QString path = root.path(QStringLiteral("karvent-state.json"));
    const QByteArray folder = real(root.dir());
    QString error;
    for (const Durability d : {Durability::Snapshot, Durability::Synced}) {
        syncs::reset();
        const QByteArray text = d == Durability::Snapshot ? "{\"snapshot\": 1}" : "{\"synced\": 1}";
        QVERIFY2(writeFileAtomically(path, text, &error, d), qPrintable(error));
        QCOMPARE(readAll(path), text);
        const bool synced = d == Durability::Synced;
        QCOMPARE(syncs::indexOf(folder + "/karvent-state.json.tmp") >= 0, synced);
        QCOMPARE(syncs::indexOf(folder) >= 0, synced);
    }
}

QTEST_GUILESS_MAIN(TestDurability)
#include "test_durability.moc"
