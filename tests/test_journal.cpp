// The journal's own failures: a journal that cannot be written is refused when it is
// opened, and every failure during a run names SQLite's real error.
#include "core/journal.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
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
};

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

QTEST_GUILESS_MAIN(TestJournal)
#include "test_journal.moc"
