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

QTEST_GUILESS_MAIN(TestSendQueue)
#include "test_send_queue.moc"
