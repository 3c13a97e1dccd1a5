// The wait for a file another process holds: the relay keeps serving its timers and
// sockets meanwhile, takes the file as soon as it is free, and gives up after 3000 ms.
#include "platform/clock.h"
#include "platform/file_wait.h"
#include "support/file_holder.h"
#include "support/fixtures.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace karvent;

namespace {

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Counts how often the wait looks at the clock: once per attempt.
class CountingClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 tickMs() const override {
        ++calls;
        return timer_.elapsed() + offsetMs;
    }
    mutable int calls = 0;
    qint64 offsetMs = 0;

private:
    QElapsedTimer timer_ = [] { QElapsedTimer t; t.start(); return t; }();
};

}  // namespace

class TestFileWait : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void servesEventsAndTakesTheFileWhenFreed();
    void givesUpWhenHeldThroughout_data();
    void givesUpWhenHeldThroughout();
    void timeoutFollowsTheGivenClock();
    void notRetried_data();
    void notRetried();
    void nestedWaitsKeepTheFlag();
    void pacedEvenWhileTheApplicationQuits();
    void waitWithoutBlocking_data();
    void waitWithoutBlocking();

private:
    QTemporaryDir dir_;
    QString held_;
};

void TestFileWait::init() {
    QVERIFY(dir_.isValid());
    held_ = dir_.filePath(QStringLiteral("KER20240105.dat"));
    writeFile(held_, "old\n");
}

void TestFileWait::servesEventsAndTakesTheFileWhenFreed() {
    FileHolder holder;
    QVERIFY(holder.hold(held_));

    // A loopback exchange and a timer, both of which can only complete if events run
    // while the wait is going on.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray serverGot;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            serverGot += peer->readAll();
            if (serverGot == "ping") peer->write("pong");
        });
    });
    QTcpSocket client;
    QByteArray clientGot;
    connect(&client, &QTcpSocket::connected, &client, [&] { client.write("ping"); });
    connect(&client, &QTcpSocket::readyRead, &client, [&] { clientGot += client.readAll(); });
    client.connectToHost(server.serverAddress(), server.serverPort());

    int ticks = 0;
    bool activeDuringWait = false;
    QTimer timer;
    connect(&timer, &QTimer::timeout, &timer, [&] {
        ++ticks;
        activeDuringWait = fileWaitActive();
    });
    timer.start(50);
    QTimer::singleShot(1000, &timer, [&] { holder.release(false); });

    SystemClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!fileWaitActive());
    ExclusiveFile f = waitFileOpen(held_, clock);
    const qint64 ms = elapsed.elapsed();

    QVERIFY2(f.isOpen(), qPrintable(f.errorText()));
    QVERIFY2(ms >= 900 && ms < 3000, qPrintable(QString::number(ms)));  // waited for the holder only
    QVERIFY(ticks >= 5);
    QVERIFY(activeDuringWait);
    QVERIFY(!fileWaitActive());
    QCOMPARE(serverGot, QByteArray("ping"));
    QCOMPARE(clientGot, QByteArray("pong"));
    QVERIFY(f.appendAll("new\n"));
}

void TestFileWait::givesUpWhenHeldThroughout_data() {
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("default 3000 ms") << kFileWaitMs;
    QTest::newRow("300 ms") << 300;
}

void TestFileWait::givesUpWhenHeldThroughout() {
    QFETCH(int, timeoutMs);
    FileHolder holder;
    QVERIFY(holder.hold(held_));
    SystemClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    ExclusiveFile f = timeoutMs == kFileWaitMs ? waitFileOpen(held_, clock) : waitFileOpen(held_, clock, timeoutMs);
    const qint64 ms = elapsed.elapsed();
    QVERIFY(!f.isOpen());
    QVERIFY(!f.errorText().isEmpty());
    QVERIFY2(ms >= timeoutMs && ms < timeoutMs + 3000, qPrintable(QString::number(ms)));
    QVERIFY(!fileWaitActive());
}

void TestFileWait::timeoutFollowsTheGivenClock() {
    // A clock that is already far ahead after the first look: one more attempt, no wait.
    FileHolder holder;
    QVERIFY(holder.hold(held_));
    CountingClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer::singleShot(0, [&] { clock.offsetMs = 10000; });
    ExclusiveFile f = waitFileOpen(held_, clock);
    QVERIFY(!f.isOpen());
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestFileWait::notRetried_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    QTest::newRow("free file") << "KER20240105.dat" << true;
    QTest::newRow("missing") << "KER20240106.dat" << false;
    QTest::newRow("directory") << "folder" << false;
}

void TestFileWait::notRetried() {
    QFETCH(QString, name);
    QFETCH(bool, opens);
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("folder")));
    CountingClock clock;
    ExclusiveFile f = waitFileOpen(dir_.filePath(name), clock);
    QCOMPARE(f.isOpen(), opens);
    QCOMPARE(f.errorText().isEmpty(), opens);
    QVERIFY2(clock.calls <= 1, qPrintable(QString::number(clock.calls)));  // one attempt
    QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("KER20240106.dat"))));
}

void TestFileWait::nestedWaitsKeepTheFlag() {
    // A timer that runs during one wait may start another; when the inner one returns,
    // the outer is still waiting.
    FileHolder holder;
    QVERIFY(holder.hold(held_));
    const QString free = dir_.filePath(QStringLiteral("free.dat"));
    writeFile(free, "");
    SystemClock clock;
    bool innerOpened = false;
    bool activeAfterInner = false;
    QTimer::singleShot(50, [&] {
        ExclusiveFile inner = waitFileOpen(free, clock);
        innerOpened = inner.isOpen();
        activeAfterInner = fileWaitActive();
    });
    ExclusiveFile outer = waitFileOpen(held_, clock, 300);
    QVERIFY(!outer.isOpen());
    QVERIFY(innerOpened);
    QVERIFY(activeAfterInner);
    QVERIFY(!fileWaitActive());
}

void TestFileWait::pacedEvenWhileTheApplicationQuits() {
    // Once the application is told to quit, nested event loops return at once; the wait
    // must still pace its attempts instead of spinning until it gives up.
    FileHolder holder;
    QVERIFY(holder.hold(held_));
    CountingClock clock;
    bool opened = true;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
        opened = waitFileOpen(held_, clock, 1000).isOpen();
    });
    QCoreApplication::exec();  // also clears the quit state for the tests after this one
    QVERIFY(!opened);
    // About 200 attempts at the retry pace; a spinning wait makes tens of thousands.
    QVERIFY2(clock.calls < 1000, qPrintable(QString::number(clock.calls)));
}

void TestFileWait::waitWithoutBlocking_data() {
    QTest::addColumn<int>("releaseAfterMs");  // -1: held throughout; 0: not held
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("finishAt100");    // the relay closes during the wait
    QTest::addColumn<bool>("opens");
    QTest::newRow("free") << 0 << 3000 << false << true;
    QTest::newRow("freed after 300 ms") << 300 << 3000 << false << true;
    QTest::newRow("held past the limit") << -1 << 500 << false << false;
    QTest::newRow("ended by the close") << -1 << 3000 << true << false;
}

void TestFileWait::waitWithoutBlocking() {
    QFETCH(int, releaseAfterMs);
    QFETCH(int, limitMs);
    QFETCH(bool, finishAt100);
    QFETCH(bool, opens);
    FileHolder holder;
    if (releaseAfterMs != 0) QVERIFY(holder.hold(held_));
    if (releaseAfterMs > 0) QTimer::singleShot(releaseAfterMs, [&] { holder.release(false); });
    SystemClock clock;
    FileOpenWait wait;
    if (finishAt100) QTimer::singleShot(100, [&] { wait.finishNow(); });

    int results = 0;
    ExclusiveFile got;
    bool nested = false;
    QElapsedTimer elapsed;
    elapsed.start();
    wait.start(held_, clock, limitMs, [&](ExclusiveFile f) {
        ++results;
        nested = fileWaitActive();
        got = std::move(f);
    });
    // A free file is decided before start returns; a held one leaves the caller at once.
    QCOMPARE(results, releaseAfterMs == 0 ? 1 : 0);
    QCOMPARE(wait.active(), releaseAfterMs != 0);
    QVERIFY(karvent::test::waitFor([&] { return results > 0; }, 10000));
    const qint64 ms = elapsed.elapsed();
    QTest::qWait(50);
    QCOMPARE(results, 1);
    QVERIFY(!wait.active());
    QVERIFY(!nested);
    QCOMPARE(got.isOpen(), opens);
    QCOMPARE(got.errorText().isEmpty(), opens);
    if (opens) QVERIFY(got.appendAll("new\n"));
    if (releaseAfterMs > 0) QVERIFY2(ms >= releaseAfterMs - 20 && ms < 3000, qPrintable(QString::number(ms)));
    if (!opens && !finishAt100) QVERIFY2(ms >= limitMs, qPrintable(QString::number(ms)));
    if (finishAt100) QVERIFY2(ms < limitMs, qPrintable(QString::number(ms)));
}

QTEST_GUILESS_MAIN(TestFileWait)
#include "test_file_wait.moc"
