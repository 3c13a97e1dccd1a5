// Standard output of the headless relay: a reader that stops reading costs lines, never a
// wait; once it reads again it is told how many lines it missed, and every line it gets is
// whole.
#include "platform/line_output.h"

#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;

class TestLineOutput : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aFullOutputDropsLinesAndSaysSoOnceDrained_data();
    void aFullOutputDropsLinesAndSaysSoOnceDrained();
};

void TestLineOutput::aFullOutputDropsLinesAndSaysSoOnceDrained_data() {
    QTest::addColumn<bool>("socket");
    QTest::newRow("pipe") << false;
    QTest::newRow("socket (a service manager's log stream)") << true;
}

void TestLineOutput::aFullOutputDropsLinesAndSaysSoOnceDrained() {
    QFETCH(bool, socket);
    int fds[2];
    if (socket) {
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
        QCOMPARE(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    const int readFd = fds[0], writeFd = fds[1];
    const QByteArray line(60, 'x');
    int written = 0;
    {
        LineOutput out(writeFd);
        // Nobody reads: every call returns, the lines that do not fit are counted.
        while (out.dropped() == 0 && written < 100000) out.writeLine(line + QByteArray::number(written++));
        QVERIFY(out.dropped() > 0);
        for (int i = 0; i < 5; ++i) out.writeLine(line + QByteArray::number(written++));
        const qint64 dropped = out.dropped();
        QCOMPARE(dropped, qint64(6));
        // The caller's descriptor stays as it was (a shell may share it).
        QCOMPARE(::fcntl(writeFd, F_GETFL) & O_NONBLOCK, 0);

        // The reader drains; the notice follows on its own, then lines flow again.
        QByteArray got;
        ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
        auto drain = [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(readFd, buf, sizeof buf)) > 0) got.append(buf, n);
        };
        const QByteArray notice = "(6 lines dropped: standard output was not being read)\n";
        QTRY_VERIFY_WITH_TIMEOUT((drain(), got.contains(notice)), 5000);
        QCOMPARE(out.dropped(), qint64(0));
        out.writeLine("after");
        drain();
        QVERIFY(got.endsWith(notice + "after\n"));

        // Every line arrived whole and in order, up to the first one dropped.
        const QList<QByteArray> lines = got.split('\n');
        int next = 0;
        for (const QByteArray& l : lines) {
            if (!l.startsWith(line)) continue;
            QCOMPARE(l, line + QByteArray::number(next++));
        }
        QCOMPARE(next, written - 6);
    }
    ::close(readFd);
    ::close(writeFd);
}

QTEST_GUILESS_MAIN(TestLineOutput)
#include "test_line_output.moc"
