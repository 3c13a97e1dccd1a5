// The send queue's rows keep when they were queued and where they came from, and a journal
// written by an older version (without those columns) is taken over with its rows intact.
#include "core/journal.h"
#include "core/send_queue.h"
#include "support/fixtures.h"

#include <QDateTime>
#include <QTest>

#include <sqlite3.h>

#include <deque>
#include <memory>

using namespace karvent;
using namespace karvent::test;

// Qt Test runs these slots in declaration order, and each _data slot fills the rows its same-named
// test fetches; every test builds its own Root and Journal, so no queue state passes from one test
// to the next.
class TestSendQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rowsKeepTheirTimeAndSource();
    void anOlderJournalIsMigratedWithItsRows();
    void takeBackUndoesTheLastAppendOnly_data();
    void takeBackUndoesTheLastAppendOnly();
    void onlyTheHeadIsHeldAndTheOrderKept_data();
    void onlyTheHeadIsHeldAndTheOrderKept();
};

// Two appends are bracketed by clock readings, so each row's queued_at must fall between them; the
// source given to the first append is stored on both of its messages.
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

    // Ordering by id reads rows in append order, which the expected source list relies on.
    Statement s = j.prepare("SELECT msg, queued_at, source FROM send_queue ORDER BY id");
    QList<QByteArray> sources;
    while (s.step()) {
        QVERIFY(s.int64(1) >= before && s.int64(1) <= after);
        sources << s.blob(2);
    }
    // The single-message append takes no source, so its row reads back as an empty QByteArray.
    QCOMPARE(sources, (QList<QByteArray>{"KE20240105_001.dat", "KE20240105_001.dat", QByteArray()}));
}

void TestSendQueue::anOlderJournalIsMigratedWithItsRows() {
    Root root;
    const QString path = root.path("j.sqlite");
    {
        Journal old;
        QVERIFY(old.open(path));
        QVERIFY(old.exec("CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL)"));
        // Rows are inserted without queued_at or source, so after the migration both columns of
        // these rows are NULL.
        QVERIFY(old.exec("INSERT INTO send_queue(msg) VALUES(x'6F6C6431'), (x'6F6C6432')"));
    }
    Journal j;
    QVERIFY(j.open(path));
    SendQueue q(&j);
    // restore() returns how many rows it found, here the two migrated ones, and the head is the
    // row with the lowest id.
    QCOMPARE(q.restore(), 2);
    QCOMPARE(q.head(), QByteArray("old1"));
    QVERIFY(q.append({"new"}, nullptr, QStringLiteral("YE20240105.dat")));

    // For migrated rows, queued_at IS NULL gives 1, which picks " no-time "; their empty source
    // leaves the trailing space in the expected strings.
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
    // When the callback returns false, its DELETE and the removal of b1..b3 are rolled back
    // together, so a1, a2, b1, b2 and b3 all remain.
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
    // The callback writes one note row in the same transaction as b1..b3.
    QVERIFY(q.append({"b1", "b2", "b3"}, [](Journal& jj) { return jj.exec("INSERT INTO note VALUES('b')"); }));

    // takeBack(3) targets b1..b3; because of the &&, the callback reports failure after its DELETE
    // whenever alsoCommitSucceeds is false, and takeBack's result must follow that flag.
    const bool ok = q.takeBack(3, [&](Journal& jj) { return jj.exec("DELETE FROM note") && alsoCommitSucceeds; });
    QCOMPARE(ok, alsoCommitSucceeds);
    QCOMPARE(q.size(), int(left.size()));
    Statement n = j.prepare("SELECT count(*) FROM note");
    QVERIFY(n.step());
    QCOMPARE(n.int64(0), alsoCommitSucceeds ? 0 : 1);  // in the same transaction

    // A second SendQueue restores only from the journal, so the committed or rolled-back outcome
    // is checked, not just the first queue's memory.
    SendQueue again(&j);
    QCOMPARE(again.restore(), int(left.size()));
    QList<QByteArray> rows;
    Statement s = j.prepare("SELECT msg FROM send_queue ORDER BY id");
    while (s.step()) rows << s.blob(0);
    QCOMPARE(rows, left);
}

void TestSendQueue::onlyTheHeadIsHeldAndTheOrderKept_data() {
    // Steps: "aN" appends N messages in one transaction, "rN" sends N from the head, "R"
    // restarts on the same journal, "x" makes the journal refuse the next removal, "tN"
    // takes back the last N appended.
    QTest::addColumn<QStringList>("steps");
    // The counts below sit just past the window (w + 1) or span several windows (3w + 5), so
    // messages beyond the first kWindow must come from the journal as the head advances.
    const int w = SendQueue::kWindow;
    const QString over = QString::number(w + 1), many = QString::number(3 * w + 5);
    QTest::newRow("one more than the window") << QStringList{"a" + over, "r" + over};
    // An r step larger than what remains just drains the queue, because the test's loop stops once
    // expected is empty.
    QTest::newRow("many, sent in uneven steps") << QStringList{"a" + many, "r7", "r" + QString::number(w), "r" + many};
    QTest::newRow("appended while the journal holds the rest")
        << QStringList{"a" + over, "r1", "a3", "r" + QString::number(w), "a2", "r" + many};
    QTest::newRow("small appends filling the window")
        << QStringList{"a100", "a100", "a100", "r50", "a100", "r" + many};
    QTest::newRow("restart in the middle") << QStringList{"a" + many, "r10", "R", "r" + QString::number(w), "a4", "R", "r" + many};
    // After w - 1 sends, the refused removal hits the w-th message; the queue must still move past
    // it, and r2 continues with the next one.
    QTest::newRow("a refused removal is not sent again")
        << QStringList{"a" + over, "r" + QString::number(w - 1), "x", "r2", "r" + many};
    QTest::newRow("taken back inside the window") << QStringList{"a3", "a2", "t2", "a1", "r" + many};
    // With w - 2 messages queued, the five appended straddle the window: two fit inside and three
    // lie beyond, and t5 must remove both parts.
    QTest::newRow("taken back across the window's edge")
        << QStringList{"a" + QString::number(w - 2), "a5", "t5", "a4", "r" + many};
    // Here all five taken back lie past the first w + 1 messages, outside the window.
    QTest::newRow("taken back behind the window") << QStringList{"a" + over, "a5", "t5", "r" + many};
    // After w + 3 sends the window holds later messages; the restart then shows that the take-back
    // reached the journal.
    QTest::newRow("taken back after sending into it")
        << QStringList{"a" + many, "r" + QString::number(w + 3), "a5", "t5", "a2", "R", "r" + many};
}

void TestSendQueue::onlyTheHeadIsHeldAndTheOrderKept() {
    QFETCH(QStringList, steps);
    Root root;
    // Journal and queue are held in unique_ptrs so the R step can destroy and reopen both on the
    // same file.
    auto j = std::make_unique<Journal>();
    QVERIFY(j->open(root.path("j.sqlite")));
    auto q = std::make_unique<SendQueue>(j.get());
    q->restore();
    // expected mirrors the queue in memory; next numbers the messages m0, m1, …, so any reordering
    // shows up in a comparison.
    std::deque<QByteArray> expected;
    int next = 0;
    for (const QString& step : steps) {
        // For R and x, mid(1).toInt() gives 0, and those branches do not use n.
        const int n = step.mid(1).toInt();
        if (step.startsWith('a')) {
            QList<QByteArray> add;
            for (int i = 0; i < n; ++i) add << "m" + QByteArray::number(next++);
            QVERIFY(q->append(add));
            expected.insert(expected.end(), add.begin(), add.end());
        } else if (step.startsWith('r')) {
            for (int i = 0; i < n && !expected.empty(); ++i) {
                QVERIFY(!q->isEmpty());
                QCOMPARE(q->head(), expected.front());
                q->removeHead();
                expected.pop_front();
            }
        } else if (step.startsWith('t')) {
            QVERIFY(q->takeBack(n, nullptr));
            // This erase needs n no larger than expected.size(); each t step in the data follows
            // appends at least that large.
            expected.erase(expected.end() - n, expected.end());
        } else if (step == "R") {
            // The queue is reset first, because it points at the journal that is replaced on the
            // next line.
            q.reset();
            j = std::make_unique<Journal>();
            QVERIFY(j->open(root.path("j.sqlite")));
            q = std::make_unique<SendQueue>(j.get());
            // restore must find exactly the messages not yet removed.
            QCOMPARE(q->restore(), static_cast<int>(expected.size()));
        } else if (step == "x") {
            // A reader holding the write lock: the next removal is refused, then retried.
            Journal other;
            QVERIFY(other.open(root.path("j.sqlite")));
            // BEGIN IMMEDIATE takes the write lock in a second connection; with a busy timeout of
            // 0 on the queue's own handle, its delete fails at once instead of waiting.
            QVERIFY(other.exec("BEGIN IMMEDIATE"));
            sqlite3_busy_timeout(j->handle(), 0);
            QCOMPARE(q->head(), expected.front());
            QVERIFY(!q->removeHead());
            // Even though it was refused, the message leaves expected because the queue is meant
            // to move past it; the final count of 0 shows no row is left behind.
            expected.pop_front();
            QVERIFY(other.exec("ROLLBACK"));
        }
        QCOMPARE(q->size(), static_cast<int>(expected.size()));
        QCOMPARE(q->isEmpty(), expected.empty());
        if (!expected.empty()) QCOMPARE(q->head(), expected.front());
        // held() is checked after every step, so no sequence may leave more than kWindow messages
        // in memory.
        QVERIFY2(q->held() <= SendQueue::kWindow, QByteArray::number(q->held()));
    }
    // Everything sent has left the journal.
    QVERIFY(q->removeHead() == false);
    Statement c = j->prepare("SELECT count(*) FROM send_queue");
    QVERIFY(c.step());
    QCOMPARE(c.int64(0), 0);
}

QTEST_GUILESS_MAIN(TestSendQueue)
#include "test_send_queue.moc"
