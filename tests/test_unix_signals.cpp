// Signals: SIGTERM, SIGINT and SIGHUP become an ordinary Qt signal on the event loop; SIGPIPE and
// SIGIO never end the process.
#include "platform/unix_signals.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;

class TestUnixSignals : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void terminationReachesTheEventLoop_data();
    void terminationReachesTheEventLoop();
    void receiverMayDeleteTheWatcher();
    void previousHandlingComesBack();
    void fatalByDefaultSignalsIgnored();
};

void TestUnixSignals::terminationReachesTheEventLoop_data() {
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestUnixSignals::terminationReachesTheEventLoop() {
    QFETCH(int, signo);
    UnixSignalWatcher watcher;
    QSignalSpy spy(&watcher, &UnixSignalWatcher::terminateRequested);
    QCOMPARE(::raise(signo), 0);
    QCOMPARE(spy.size(), 0);  // nothing runs inside the handler
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.takeFirst().at(0).toInt(), signo);

    // Two in a row are both delivered.
    QCOMPARE(::raise(signo), 0);
    QCOMPARE(::raise(signo), 0);
    QTRY_COMPARE(spy.size(), 2);
}

void TestUnixSignals::receiverMayDeleteTheWatcher() {
    auto* watcher = new UnixSignalWatcher;
    int received = 0;
    connect(watcher, &UnixSignalWatcher::terminateRequested, this, [&] {
        ++received;
        delete watcher;
    });
    QCOMPARE(::raise(SIGTERM), 0);
    QCOMPARE(::raise(SIGINT), 0);  // still pending when the first one deletes the watcher
    QTRY_COMPARE(received, 1);
    QTest::qWait(50);
    QCOMPARE(received, 1);

    // A new watcher works after the old one is gone.
    UnixSignalWatcher again;
    QSignalSpy spy(&again, &UnixSignalWatcher::terminateRequested);
    QCOMPARE(::raise(SIGTERM), 0);
    QVERIFY(spy.wait(5000));
}

void TestUnixSignals::previousHandlingComesBack() {
    // Ignored before the watcher, ignored after it: a SIGTERM then must neither end the
    // process nor write into the watcher's closed pipe.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    QCOMPARE(::sigaction(SIGTERM, &ignore, &old), 0);
    { UnixSignalWatcher watcher; }
    QCOMPARE(::raise(SIGTERM), 0);
    struct sigaction now {};
    QCOMPARE(::sigaction(SIGTERM, &old, &now), 0);
    QVERIFY(now.sa_handler == SIG_IGN);
}

void TestUnixSignals::fatalByDefaultSignalsIgnored() {
    ignoreFatalSignals();
    // A write to a socket whose peer is gone fails with EPIPE instead of ending the process.
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    errno = 0;
    QCOMPARE(::write(sv[0], "x", 1), ssize_t(-1));
    QCOMPARE(errno, EPIPE);
    ::close(sv[0]);
    // What a lease break sends.
    QCOMPARE(::raise(SIGIO), 0);
}

QTEST_GUILESS_MAIN(TestUnixSignals)
#include "test_unix_signals.moc"
