// A connection of the bank on its descriptor, over real loopback TCP: what comes is read in
// order, the ways a connection ends are told apart (close, reset, a peer gone before its
// acknowledgement), and a peer that does not read what it is sent holds up reading instead of
// making the relay buffer without end.
#include "inbound/bank_connection.h"
#include "support/fixtures.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// A connected loopback pair: `bank` is the peer's end (blocking), `relay` the accepted one,
// served by a BankConnection.
struct Pair {
    int bank = -1;
    std::unique_ptr<BankConnection> relay;
    QByteArray got;  // what the relay received
    int endedWith = -1;
    int ends = 0;

    // bankReceiveBuffer, relaySendBuffer: small buffers make a send wait sooner (0: default).
    explicit Pair(int bankReceiveBuffer = 0, int relaySendBuffer = 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            qFatal("loopback listener: %s", std::strerror(errno));
        }
        bank = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bankReceiveBuffer > 0) ::setsockopt(bank, SOL_SOCKET, SO_RCVBUF, &bankReceiveBuffer, sizeof bankReceiveBuffer);
        if (::connect(bank, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) qFatal("connect: %s", std::strerror(errno));
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (relaySendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &relaySendBuffer, sizeof relaySendBuffer);
        relay = std::make_unique<BankConnection>(fd, QHostAddress::LocalHost);
        QObject::connect(relay.get(), &BankConnection::received, [this](const QByteArray& b) { got += b; });
        QObject::connect(relay.get(), &BankConnection::ended, [this](int e) {
            endedWith = e;
            ++ends;
        });
    }
    ~Pair() {
        if (bank >= 0) ::close(bank);
    }

    void bankSends(const QByteArray& bytes) const { QCOMPARE(::send(bank, bytes.constData(), bytes.size(), 0), bytes.size()); }
    // Reads what the bank has been sent, up to `want` bytes, serving the relay's events.
    QByteArray bankReads(qsizetype want, int ms = 5000) const {
        QByteArray in;
        waitFor([&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(bank, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                in.append(buf, n);
            }
            return in.size() >= want;
        }, ms);
        return in;
    }
    void bankResets() {
        const linger now{1, 0};
        ::setsockopt(bank, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(bank);
        bank = -1;
    }
    void bankCloses() {
        ::close(bank);
        bank = -1;
    }
};

}  // namespace

class TestBankConnection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void howAConnectionEnds_data();
    void howAConnectionEnds();
    void aPeerThatDoesNotReadHoldsUpReading();
    void abortEndsOnceAndClosesTheDescriptor();
};

void TestBankConnection::howAConnectionEnds_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("error");
    QTest::newRow("the bank closes") << "close" << 0;
    QTest::newRow("the bank resets") << "reset" << ECONNRESET;
    // Its "1111" goes to a closed peer, which answers with a reset: still the bank's close.
    QTest::newRow("the bank closes before its acknowledgement") << "close, then acknowledged" << 0;
}

void TestBankConnection::howAConnectionEnds() {
    QFETCH(QString, end);
    QFETCH(int, error);
    Pair p;
    p.bankSends("message one");
    QVERIFY(waitFor([&] { return p.got == "message one"; }, 5000));
    if (end == "reset") {
        p.bankResets();
    } else {
        p.bankCloses();
    }
    if (end.contains("acknowledged")) {
        // Both before the relay serves its events: the first is taken by the kernel, the
        // peer's reset makes the second fail.
        p.relay->write("1111");
        ::usleep(50 * 1000);
        p.relay->write("1111");
    }
    QVERIFY(waitFor([&] { return p.ends > 0; }, 5000));
    QCOMPARE(p.endedWith, error);
    QCOMPARE(p.relay->descriptor(), -1);
    QCOMPARE(p.got, QByteArray("message one"));
    QTest::qWait(50);
    QCOMPARE(p.ends, 1);
}

void TestBankConnection::aPeerThatDoesNotReadHoldsUpReading() {
    Pair p(4096, 4096);
    QByteArray acks;
    // Far more than both small buffers hold.
    for (int i = 0; acks.size() < 256 << 10; ++i) acks += QByteArray::number(i).rightJustified(8, '0');
    p.relay->write(acks.left(128 << 10));
    p.relay->write(acks.mid(128 << 10));  // behind what waits, in order
    p.bankSends("next message");
    QTest::qWait(200);
    // Not read while the peer does not read: and not taken for the relay falling behind.
    QCOMPARE(p.got, QByteArray());
    QVERIFY(!p.relay->hasBytesWaiting());

    QCOMPARE(p.bankReads(acks.size()), acks);
    QVERIFY(waitFor([&] { return p.got == "next message"; }, 5000));
    QCOMPARE(p.ends, 0);
}

void TestBankConnection::abortEndsOnceAndClosesTheDescriptor() {
    Pair p;
    p.relay->abort();
    QCOMPARE(p.ends, 1);
    QCOMPARE(p.endedWith, 0);
    p.relay->abort();
    p.relay->write("1111");
    QCOMPARE(p.ends, 1);
    // The bank sees the end.
    char c;
    QCOMPARE(::recv(p.bank, &c, 1, 0), 0);
}

QTEST_GUILESS_MAIN(TestBankConnection)
#include "test_bank_connection.moc"
