// The watch on Send that stands in for a lease: which files someone has open or has
// modified without closing, told from inotify's events.
#include "platform/dir_watch.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace karvent;
using Verdict = DirWatch::Verdict;

Q_DECLARE_METATYPE(DirWatch::Verdict)

class TestDirWatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data();
    void verdicts();
    void touchedSinceAMark();
};

void TestDirWatch::verdicts_data() {
    QTest::addColumn<QString>("steps");  // before the watch | after it, in order
    QTest::addColumn<Verdict>("expected");
    // Steps: c create+write+keep open, w open+write+keep open, r open for reading+keep,
    // x close all kept, m move in from outside, d delete.
    QTest::newRow("created, still open") << "|cw" << Verdict::Held;
    QTest::newRow("created, written, closed") << "|cx" << Verdict::Closed;
    // A reader holds nothing back: only an unclosed change does.
    QTest::newRow("opened to read, still open") << "cx|r" << Verdict::Closed;
    QTest::newRow("two writers, both closed") << "|cwx" << Verdict::Closed;
    QTest::newRow("opened to read, closed") << "cx|rx" << Verdict::Closed;
    QTest::newRow("there before the watch, untouched") << "cx|" << Verdict::Unknown;
    QTest::newRow("open before the watch, then written") << "c|w" << Verdict::Held;
    QTest::newRow("appended to and closed") << "cx|wx" << Verdict::Closed;
    QTest::newRow("moved in whole") << "|m" << Verdict::Unknown;
    QTest::newRow("deleted, made again, open") << "cx|dcw" << Verdict::Held;
}

void TestDirWatch::verdicts() {
    QFETCH(QString, steps);
    QFETCH(Verdict, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    const QByteArray file = base + "KE20240105.dat";
    QVERIFY(QDir().mkpath(dir.path() + "/other"));
    QList<int> kept;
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
            for (int fd : kept) ::close(fd);
            kept.clear();
            break;
        case 'm': {
            const QByteArray outside = base + "other/x.dat";
            const int fd = ::open(outside.constData(), O_WRONLY | O_CREAT, 0644);
            ::close(fd);
            QCOMPARE(::rename(outside.constData(), file.constData()), 0);
            break;
        }
        case 'd':
            QCOMPARE(::unlink(file.constData()), 0);
            break;
        }
    }
    QCOMPARE(watch.verdict("KE20240105.dat"), expected);
    for (int fd : kept) ::close(fd);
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
    int own = ::open(file.constData(), O_RDONLY);  // the reader's own open
    QVERIFY(!watch.touchedSince("a.dat", mark));
    int other = ::open(file.constData(), O_RDONLY);  // someone else's
    QVERIFY(watch.touchedSince("a.dat", mark));
    ::close(other);
    ::close(own);

    mark = watch.mark();
    own = ::open(file.constData(), O_RDONLY);
    other = ::open(file.constData(), O_WRONLY | O_APPEND);
    QVERIFY(::write(other, "x", 1) == 1);
    ::close(other);
    // Moved away by the reader: what happened before the move still counts.
    QCOMPARE(::rename(file.constData(), (base + "b.dat").constData()), 0);
    QVERIFY(watch.touchedSince("a.dat", mark));
    QVERIFY(!watch.touchedSince("b.dat", mark));
    ::close(own);
}

QTEST_GUILESS_MAIN(TestDirWatch)
#include "test_dir_watch.moc"
