// The watch on Send: which files another process has open or has written without closing,
// which ones the watch has seen from their making, and the relay's own opens told apart,
// all from inotify's events.
#include "platform/dir_watch.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace karvent;

class TestDirWatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void whatIsSeen_data();
    void whatIsSeen();
    void touchedSinceAMark();
    void finishedNamesAreHandedOverOnce();
};

void TestDirWatch::whatIsSeen_data() {
    QTest::addColumn<QString>("steps");  // before the watch | after it, in order
    QTest::addColumn<bool>("vouched");
    QTest::addColumn<bool>("held");
    // Steps: c create+write+keep open, w open+write+keep open, r open for reading+keep,
    // x close all kept, o our own open for reading (kept), O close ours, m move in from
    // outside, n rename in from another name of the folder, d delete, L lose events.
    QTest::newRow("created, still open") << "|cw" << true << true;
    QTest::newRow("created, written, closed") << "|cx" << true << false;
    QTest::newRow("two writers, both closed") << "|cwx" << true << false;
    // Someone else's open holds the file, reading or not: it may write yet.
    QTest::newRow("opened to read, still open") << "|cxr" << true << true;
    QTest::newRow("there before the watch, opened to read, still open") << "cx|r" << false << true;
    QTest::newRow("there before the watch, opened to read, closed") << "cx|rx" << false << false;
    QTest::newRow("there before the watch, untouched") << "cx|" << false << false;
    QTest::newRow("open before the watch, then written") << "c|w" << false << true;
    QTest::newRow("there before, appended to and closed") << "cx|wx" << false << false;
    // The relay's own descriptors never count, nor make a file known.
    QTest::newRow("our own open, kept") << "cx|o" << false << false;
    QTest::newRow("our own open and close") << "|cxoO" << true << false;
    QTest::newRow("another open beside ours") << "|cxor" << true << true;
    QTest::newRow("moved in whole from outside") << "|m" << false << false;
    QTest::newRow("renamed in from a name made under the watch") << "|n" << true << false;
    QTest::newRow("deleted, made again, open") << "cx|dcw" << true << true;
    QTest::newRow("events lost to an overflow") << "|cxL" << false << false;
}

void TestDirWatch::whatIsSeen() {
    QFETCH(QString, steps);
    QFETCH(bool, vouched);
    QFETCH(bool, held);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    const QByteArray name = "KE20240105.dat";
    const QByteArray file = base + name;
    QVERIFY(QDir().mkpath(dir.path() + "/other"));
    QList<int> kept;
    int ours = -1;
    DirWatch watch;
    for (const QChar step : steps) {
        switch (step.toLatin1()) {
        case '|':
            QVERIFY(watch.start(base));
            break;
        case 'c':
            kept << ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(::write(kept.last(), "1", 1) == 1);
            break;
        case 'w':
            kept << ::open(file.constData(), O_WRONLY | O_APPEND);
            QVERIFY(::write(kept.last(), "2", 1) == 1);
            break;
        case 'r':
            kept << ::open(file.constData(), O_RDONLY);
            break;
        case 'x':
            // One by one, read by the watch in between as the relay reads them.
            for (int fd : kept) {
                ::close(fd);
                watch.drain();
            }
            kept.clear();
            break;
        case 'o':
            watch.beginOwn(name);
            ours = ::open(file.constData(), O_RDONLY);
            watch.endOwn();
            break;
        case 'O':
            watch.beginOwn(name);
            ::close(ours);
            watch.endOwn();
            ours = -1;
            break;
        case 'm': {
            const QByteArray outside = base + "other/x.dat";
            ::close(::open(outside.constData(), O_WRONLY | O_CREAT, 0644));
            QCOMPARE(::rename(outside.constData(), file.constData()), 0);
            break;
        }
        case 'n': {
            const QByteArray tmp = base + ".KE20240105.dat.tmp";
            ::close(::open(tmp.constData(), O_WRONLY | O_CREAT, 0644));
            QCOMPARE(::rename(tmp.constData(), file.constData()), 0);
            break;
        }
        case 'd':
            QCOMPARE(::unlink(file.constData()), 0);
            break;
        case 'L':
            // More events than the kernel queues (16384 by default), none of them read.
            for (int i = 0; i < 10000; ++i) ::close(::open(file.constData(), O_RDONLY));
            break;
        }
    }
    watch.drain();
    const DirWatch::Seen s = watch.seen(name);
    QCOMPARE(s.vouched, vouched);
    QCOMPARE(s.held, held);
    if (steps == "|cxL") QVERIFY(watch.overflows() > 0);
    for (int fd : kept) ::close(fd);
    if (ours >= 0) ::close(ours);
}

void TestDirWatch::touchedSinceAMark() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    const QByteArray file = base + "a.dat";
    ::close(::open(file.constData(), O_WRONLY | O_CREAT, 0644));
    DirWatch watch;
    QVERIFY(watch.start(base));

    quint64 mark = watch.mark();
    watch.beginOwn("a.dat");
    int own = ::open(file.constData(), O_RDONLY);  // the reader's own open
    watch.endOwn();
    QVERIFY(!watch.touchedSince("a.dat", mark));
    int other = ::open(file.constData(), O_RDONLY);  // someone else's
    QVERIFY(watch.touchedSince("a.dat", mark));
    ::close(other);
    watch.beginOwn("a.dat");
    ::close(own);
    watch.endOwn();

    // Our own move out and back keeps what is known: someone's open from before still holds.
    mark = watch.mark();
    other = ::open(file.constData(), O_WRONLY | O_APPEND);
    QVERIFY(::write(other, "x", 1) == 1);
    const QByteArray away = base + "away/";
    QVERIFY(QDir().mkpath(QFile::decodeName(away)));
    watch.beginOwn("a.dat");
    QCOMPARE(::rename(file.constData(), (away + "a.dat").constData()), 0);
    watch.endOwn();
    watch.beginOwn("a.dat");
    QCOMPARE(::rename((away + "a.dat").constData(), file.constData()), 0);
    watch.endOwn();
    QVERIFY(watch.touchedSince("a.dat", mark));
    QVERIFY(watch.seen("a.dat").held);
    ::close(other);
    watch.drain();
    QVERIFY(!watch.seen("a.dat").held);
}

void TestDirWatch::finishedNamesAreHandedOverOnce() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    DirWatch watch;
    QVERIFY(watch.start(base));
    const auto write = [&](const char* name) {
        const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        QVERIFY(::write(fd, "x", 1) == 1);
        ::close(fd);
    };
    write("b.dat");
    write("a.dat");
    write("b.dat");  // twice finished, handed over once
    const int held = ::open((base + "c.dat").constData(), O_WRONLY | O_CREAT, 0644);  // not finished
    QCOMPARE(watch.takeFinished(), (QList<QByteArray>{"a.dat", "b.dat"}));
    // Our own reads finish nothing.
    watch.beginOwn("a.dat");
    const int own = ::open((base + "a.dat").constData(), O_RDONLY);
    watch.endOwn();
    watch.beginOwn("a.dat");
    ::close(own);
    watch.endOwn();
    QVERIFY(watch.takeFinished().isEmpty());
    ::close(held);
    QCOMPARE(watch.takeFinished(), QList<QByteArray>{"c.dat"});
    QVERIFY(watch.seen("c.dat").lastChangeMs > 0);
}

QTEST_GUILESS_MAIN(TestDirWatch)
#include "test_dir_watch.moc"
