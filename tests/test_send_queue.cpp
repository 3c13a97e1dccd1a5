// The send queue's rows keep when they were queued and where they came from, and a journal
// written by an older version (without those columns) is taken over with its rows intact.
#include "core/journal.h"
#include "core/send_queue.h"
#include "support/fixtures.h"

#include <QDateTime>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

class TestSendQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rowsKeepTheirTimeAndSource();
    void anOlderJournalIsMigratedWithItsRows();
    void takeBackUndoesTheLastAppendOnly_data();
    void takeBackUndoesTheLastAppendOnly();
};

void TestSendQueue::rowsKeepTheirTimeAndSource() {
    Root root;
    Journal j;
    QVERIFY(j.open(root.path("j.sqlite")));
    SendQueue q(&j);
    q.restore();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(q.append({"m1", "m2"}, nullptr, QStringLiteral("KE20240105_001.dat")));
    QVERIFY(q.append("reply"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    Statement s = j.prepare("SELECT msg, queued_at, source FROM send_queue ORDER BY id");
    QList<QByteArray> sources;
    while (s.step()) {
        QVERIFY(s.int64(1) >= before && s.int64(1) <= after);
        sources << s.blob(2);
    }
    QCOMPARE(sources, (QList<QByteArray>{"KE20240105_001.dat", "KE20240105_001.dat", QByteArray()}));
}

void TestSendQueue::anOlderJournalIsMigratedWithItsRows() {
    Root root;
    const QString path = root.path("j.sqlite");
    {
        Journal old;
        QVERIFY(old.open(path));
        QVERIFY(old.exec("CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL)"));
        QVERIFY(old.exec("INSERT INTO send_queue(msg) VALUES(x'6F6C6431'), (x'6F6C6432')"));
    }
    Journal j;
    QVERIFY(j.open(path));
    SendQueue q(&j);
    QCOMPARE(q.restore(), 2);
    QCOMPARE(q.head(), QByteArray("old1"));
    QVERIFY(q.append({"new"}, nullptr, QStringLiteral("YE20240105.dat")));

    Statement s = j.prepare("SELECT msg, queued_at IS NULL, source FROM send_queue ORDER BY id");
    QList<QByteArray> rows;
    while (s.step()) rows << s.blob(0) + (s.int64(1) ? " no-time " : " time ") + s.blob(2);
    QCOMPARE(rows, (QList<QByteArray>{"old1 no-time ", "old2 no-time ", "new time YE20240105.dat"}));

    // Sending goes on in order across the versions.
    QVERIFY(q.removeHead());
    QVERIFY(q.removeHead());
    QCOMPARE(q.head(), QByteArray("new"));
}

void TestSendQueue::takeBackUndoesTheLastAppendOnly_data() {
    QTest::addColumn<bool>("alsoCommitSucceeds");
    QTest::addColumn<QList<QByteArray>>("left");  // in the journal after a restart
    QTest::newRow("taken back") << true << QList<QByteArray>{"a1", "a2"};
    QTest::newRow("refused: nothing changes") << false << QList<QByteArray>{"a1", "a2", "b1", "b2", "b3"};
}

void TestSendQueue::takeBackUndoesTheLastAppendOnly() {
    QFETCH(bool, alsoCommitSucceeds);
    QFETCH(QList<QByteArray>, left);
    Root root;
    Journal j;
    QVERIFY(j.open(root.path("j.sqlite")));
    QVERIFY(j.exec("CREATE TABLE note(n TEXT)"));
    SendQueue q(&j);
    q.restore();
    QVERIFY(q.append({"a0", "a1", "a2"}));
    QVERIFY(q.removeHead());  // an earlier row already gone: ids are not 1..n
    QVERIFY(q.append({"b1", "b2", "b3"}, [](Journal& jj) { return jj.exec("INSERT INTO note VALUES('b')"); }));

    const bool ok = q.takeBack(3, [&](Journal& jj) { return jj.exec("DELETE FROM note") && alsoCommitSucceeds; });
    QCOMPARE(ok, alsoCommitSucceeds);
    QCOMPARE(q.size(), int(left.size()));
    Statement n = j.prepare("SELECT count(*) FROM note");
    QVERIFY(n.step());
    QCOMPARE(n.int64(0), alsoCommitSucceeds ? 0 : 1);  // in the same transaction

    SendQueue again(&j);
    QCOMPARE(again.restore(), int(left.size()));
    QList<QByteArray> rows;
    Statement s = j.prepare("SELECT msg FROM send_queue ORDER BY id");
    while (s.step()) rows << s.blob(0);
    QCOMPARE(rows, left);
}

QTEST_GUILESS_MAIN(TestSendQueue)
#include "test_send_queue.moc"
