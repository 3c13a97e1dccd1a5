// The journal's own failures: a journal that cannot be written is refused when it is
// opened, and every failure during a run names SQLite's real error.
#include "core/journal.h"
#include "core/journal_takeover.h"
#include "core/send_queue.h"
#include "inbound/recv_store.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

using namespace karvent;
using namespace karvent::test;

class TestJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failuresNameTheRealError_data();
    void failuresNameTheRealError();
    void aJournalThatCannotBeWrittenIsRefusedAtOpen_data();
    void aJournalThatCannotBeWrittenIsRefusedAtOpen();
    void anOldJournalInTheSettingsFolderIsTakenOverOnceByOneRoot_data();
    void anOldJournalInTheSettingsFolderIsTakenOverOnceByOneRoot();
    void rowsTakenOverGoAfterTheOnesAlreadyHere();
    void rowsTakenOverNeverTakeAnIdAnIntentNames();
    void theLogStaysShortWhileMessagesArrive();
};

namespace {

// What the journal of an earlier version held, in its own schema: the queue without the
// newer columns.
void writeOldJournal(const QString& path) {
    Journal j;
    QVERIFY(j.open(path));
    QVERIFY(j.exec("DELETE FROM meta"));
    QVERIFY(j.exec("CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL)"));
    QVERIFY(j.exec("CREATE TABLE recv_list(id INTEGER PRIMARY KEY AUTOINCREMENT, list TEXT NOT NULL, msg BLOB NOT NULL,"
                   " path TEXT, offset INTEGER, replied INTEGER NOT NULL DEFAULT 0)"));
    QVERIFY(j.exec("CREATE TABLE send_files(name TEXT PRIMARY KEY, prefix TEXT NOT NULL, dev INTEGER, ino INTEGER,"
                   " size INTEGER, mtime_ns INTEGER)"));
    QVERIFY(j.exec("INSERT INTO send_queue(id, msg) VALUES(4, 'q1'), (9, 'q2')"));
    QVERIFY(j.exec("INSERT INTO recv_list(id, list, msg) VALUES(3, 'JER', 'r1')"));
    QVERIFY(j.exec("INSERT INTO send_files(name, prefix) VALUES('KE20240105.dat', 'KE')"));
}

// A root whose settings folder holds an older version's journal (written by the test), with
// what a take-over needs beside it.
struct TakeOverRoot {
    Root root;
    const QString old = root.path("Data/karvent-journal.sqlite");
    SystemClock clock;
    Logs logs{root.dir(), clock};
    Journal journal;
};

// Every row of the three tables, in order, as one text per table.
QStringList rowsOf(const QString& path) {
    Journal j;
    if (!j.open(path)) return {QStringLiteral("cannot open")};
    QStringList out;
    for (const char* sql : {"SELECT group_concat(id || ':' || msg, ' ') FROM (SELECT id, msg FROM send_queue ORDER BY id)",
                            "SELECT group_concat(id || ':' || list || ':' || msg, ' ') FROM (SELECT * FROM recv_list ORDER BY id)",
                            "SELECT group_concat(name, ' ') FROM send_files"}) {
        Statement s = j.prepare(sql);
        out << (s.step() ? QString::fromUtf8(s.blob(0)) : QStringLiteral("no table"));
    }
    return out;
}

}  // namespace

void TestJournal::failuresNameTheRealError_data() {
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QString>("expected");
    QTest::newRow("constraint inside a transaction")
        << QByteArray("INSERT INTO t(v) VALUES(NULL)") << QStringLiteral("NOT NULL constraint failed");
    QTest::newRow("statement that cannot be prepared")
        << QByteArray("INSERT INTO missing(v) VALUES(1)") << QStringLiteral("no such table");
}

void TestJournal::failuresNameTheRealError() {
    QFETCH(QByteArray, sql);
    QFETCH(QString, expected);
    Root root;
    Journal j;
    QVERIFY(j.open(root.path("j.sqlite")));
    QVERIFY(j.exec("CREATE TABLE t(v INTEGER NOT NULL)"));
    // The rollback that follows the failure succeeds; its "not an error" is no cause.
    QVERIFY(!j.transaction([&] {
        Statement s = j.prepare(sql.constData());
        s.step();
        return s.ok();
    }));
    QVERIFY2(j.lastError().contains(expected), qPrintable(j.lastError()));
    QVERIFY2(j.lastError().contains(QLatin1String("SQLite code")), qPrintable(j.lastError()));

    // Another writer holding the journal: the wait runs out and says so.
    Journal other;
    QVERIFY(other.open(root.path("j.sqlite")));
    QVERIFY(other.exec("BEGIN IMMEDIATE"));
    QVERIFY(!j.transaction([] { return true; }));
    QVERIFY2(j.lastError().contains(QLatin1String("locked")), qPrintable(j.lastError()));
    QVERIFY(other.exec("ROLLBACK"));
}

void TestJournal::aJournalThatCannotBeWrittenIsRefusedAtOpen_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("read-only file") << QStringLiteral("file");
    QTest::newRow("folder where the WAL file cannot be made") << QStringLiteral("folder");
    QTest::newRow("a folder in the journal's place") << QStringLiteral("dir");
}

void TestJournal::aJournalThatCannotBeWrittenIsRefusedAtOpen() {
    QFETCH(QString, what);
    Root root;
    const QString dir = root.path("j");
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + "/j.sqlite";
    if (what == "dir") {
        QVERIFY(QDir().mkpath(path));
    } else {
        Journal first;
        QVERIFY(first.open(path));
        QVERIFY(first.exec("CREATE TABLE t(v)"));
    }
    const QByteArray native = QFile::encodeName(what == "file" ? path : dir);
    QCOMPARE(::chmod(native.constData(), what == "file" ? 0444 : 0555), 0);

    WithoutFileOverride modes;
    QVERIFY(modes.effective());
    Journal j;
    QString error;
    QVERIFY(!j.open(path, true, &error));
    QVERIFY(!j.isOpen());
    QVERIFY2(error.startsWith(path + ": ") && !error.contains(QLatin1String("not an error")), qPrintable(error));
    ::chmod(native.constData(), 0755);
}

void TestJournal::anOldJournalInTheSettingsFolderIsTakenOverOnceByOneRoot_data() {
    QTest::addColumn<bool>("stoppedBetweenCopyAndClear");
    QTest::newRow("in one go") << false;
    QTest::newRow("stopped after the copy, before the old rows were removed") << true;
}

void TestJournal::anOldJournalInTheSettingsFolderIsTakenOverOnceByOneRoot() {
    QFETCH(bool, stoppedBetweenCopyAndClear);
    Root a, b;
    const QString old = a.path("Data/karvent-journal.sqlite");  // b names the same settings folder
    writeOldJournal(old);
    QVERIFY(QFile::copy(old, a.path("before.sqlite")));
    const QStringList all = {"4:q1 9:q2", "3:JER:r1", "KE20240105.dat"};
    const QStringList none = {"", "", ""};

    SystemClock clock;
    Logs logsA(a.dir(), clock), logsB(b.dir(), clock);
    Journal ja;
    QVERIFY(ja.open(a.path("karvent-journal.sqlite")));
    QVERIFY(takeOverJournal(ja, old, a.dir(), logsA));
    if (stoppedBetweenCopyAndClear) {
        // The old journal as it was before its rows were removed (a stop at that moment).
        QVERIFY(QFile::remove(old));
        QVERIFY(QFile::copy(a.path("before.sqlite"), old));
        QVERIFY(takeOverJournal(ja, old, a.dir(), logsA));
    }
    ja.close();
    // Ids kept, so the queue's order is the old one.
    QCOMPARE(rowsOf(a.path("karvent-journal.sqlite")), all);
    QCOMPARE(rowsOf(old), none);
    QCOMPARE(a.mainLog().count("Journal Take Over : [" + toCp949(old) + "] send 2, recv 1, files 1"), 1);

    // Another root on the same settings folder never takes it, nor does a later start of
    // the first one take anything twice.
    Journal jb;
    QVERIFY(jb.open(b.path("karvent-journal.sqlite")));
    QVERIFY(takeOverJournal(jb, old, b.dir(), logsB));
    jb.close();
    QCOMPARE(rowsOf(b.path("karvent-journal.sqlite")), (QStringList{"no table", "no table", "no table"}));
    QVERIFY(b.mainLog().contains("Journal Not Taken : [" + toCp949(old) + "] belongs to [" + toCp949(a.dir()) + "]"));
    QVERIFY(ja.open(a.path("karvent-journal.sqlite")));
    QVERIFY(takeOverJournal(ja, old, a.dir(), logsA));
    ja.close();
    QCOMPARE(rowsOf(a.path("karvent-journal.sqlite")), all);
}

void TestJournal::rowsTakenOverGoAfterTheOnesAlreadyHere() {
    TakeOverRoot t;
    writeOldJournal(t.old);
    Journal& j = t.journal;
    QVERIFY(j.open(t.root.path("karvent-journal.sqlite")));
    // This root's journal already holds a queued message and a received one, in the
    // layout of this version.
    SendQueue queue(&j);
    queue.restore();
    QVERIFY(queue.append("mine"));
    RecvStore store(j);
    QVERIFY(store.open());
    QVERIFY(store.append("JER", "r0"));

    QVERIFY(takeOverJournal(j, t.old, t.root.dir(), t.logs));
    QVERIFY(store.open());
    QCOMPARE(store.count("JER"), 2);
    const QList<RecvStore::Entry> recv = store.head("JER", 0, 10);
    QCOMPARE(recv.size(), 2);
    QCOMPARE(recv[0].message, QByteArray("r0"));
    QCOMPARE(recv[1].message, QByteArray("r1"));
    QCOMPARE(queue.restore(), 3);
    QCOMPARE(queue.head(), QByteArray("mine"));
    j.close();
    QCOMPARE(rowsOf(t.old), (QStringList{"", "", ""}));
}

// An intent of ours still names an id above our highest entry (its entry left before an
// older one): a received row taken over goes above it, instead of inheriting the intent.
void TestJournal::rowsTakenOverNeverTakeAnIdAnIntentNames() {
    TakeOverRoot t;
    writeOldJournal(t.old);
    Journal& j = t.journal;
    QVERIFY(j.open(t.root.path("karvent-journal.sqlite")));
    RecvStore store(j);
    QVERIFY(store.open());
    QVERIFY(store.append("JER", "mine1"));
    QVERIFY(store.append("JER", "mine2"));
    QCOMPARE(store.head("JER", 0, 10).size(), 2);
    QVERIFY(store.commit([&] { return store.setIntents({{1, "/r/JER.dat", 0}, {2, "/r/JER.dat", 7}}); }));
    store.markDone(2);
    QVERIFY(store.commit());

    QVERIFY(takeOverJournal(j, t.old, t.root.dir(), t.logs));
    QVERIFY(store.open());
    const QList<RecvStore::Entry> recv = store.head("JER", 0, 10);
    QCOMPARE(recv.size(), 2);
    QCOMPARE(recv[0].path, QStringLiteral("/r/JER.dat"));
    QCOMPARE(recv[1].message, QByteArray("r1"));
    QVERIFY(recv[1].id > 2);
    QCOMPARE(recv[1].path, QString());
}

// A long burst of one-message commits: the write-ahead log is copied back often enough that
// it never grows past a couple of megabytes, and nothing committed is lost by that.
void TestJournal::theLogStaysShortWhileMessagesArrive() {
    Root a;
    const QString path = a.path("karvent-journal.sqlite");
    const QByteArray message(350, 'm');
    qint64 longest = 0;
    {
        Journal j;
        QVERIFY(j.open(path, false));
        RecvStore store(j);
        QVERIFY(store.open());
        for (int i = 0; i < 3000; ++i) {
            QVERIFY(store.append("BIR", message + QByteArray::number(i)));
            j.checkpointIfLong();
            longest = qMax(longest, QFileInfo(path + "-wal").size());
        }
    }
    // 3,000 commits of one page each would be 12 MB of log without the checkpoints.
    QVERIFY2(longest > 0 && longest < 3 * 1024 * 1024, QByteArray::number(longest).constData());
    Journal j;
    QVERIFY(j.open(path, false));
    RecvStore store(j);
    QVERIFY(store.open());
    QCOMPARE(store.count("BIR"), 3000);
    QCOMPARE(store.head("BIR", 0, 3000).last().message, message + "2999");
}

QTEST_GUILESS_MAIN(TestJournal)
#include "test_journal.moc"
