// The pacing tick and the connection per message: what reaches the bank, what the window
// and the logs show, the pacing intervals, and the failures that must not count as sends.
#include "message/catalogue.h"
#include "platform/codec.h"
#include "support/file_holder.h"
#include "test_outbound_fixture.h"

#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// What the engine reported for the window, in order.
struct Shown {
    explicit Shown(StatusSink& s) {
        QObject::connect(&s, &StatusSink::fieldChanged, [this](StatusField f, const QByteArray& t) {
            fields.append({f, t});
        });
        QObject::connect(&s, &StatusSink::eventLine, [this](const QByteArray& l, bool) { lines.append(l); });
    }
    QList<QByteArray> of(StatusField f) const {
        QList<QByteArray> out;
        for (const auto& [field, text] : fields) {
            if (field == f) out.append(text);
        }
        return out;
    }
    QList<std::pair<StatusField, QByteArray>> fields;
    QList<QByteArray> lines;
};

// A bank in its own thread, for the failures a server in the test's thread cannot show
// while the relay blocks: it closes every connection at once, or accepts and never reads,
// or accepts and resets a while later without reading, or reads everything (to see the
// retry arrive whole).
class RawBank {
public:
    enum Mode { CloseAtOnce, NeverRead, ResetUnread, ReadAll };

    // A small receive buffer fills sooner; the smallest one (1: the kernel's minimum, about
    // 1 KB of window) leaves part of a 2070-byte message unacknowledged until the bank reads.
    explicit RawBank(Mode m, int receiveBuffer = 4096) : mode_(m) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawBank() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    void setMode(Mode m) { mode_ = m; }
    QList<QByteArray> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            switch (mode_.load()) {
            case CloseAtOnce: ::close(c); break;
            case NeverRead: held_.push_back(c); break;
            case ResetUnread: {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const linger now{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                ::close(c);
                break;
            }
            case ReadAll: {
                QByteArray all;
                char buf[65536];
                ssize_t n;
                while ((n = ::read(c, buf, sizeof buf)) > 0) all.append(buf, n);
                ::close(c);
                std::lock_guard lock(mutex_);
                received_.append(all);
                break;
            }
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<Mode> mode_;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::mutex mutex_;
    QList<QByteArray> received_;
    std::thread thread_;
};

void writeErrorCodes(const QString& path, const QByteArray& bank, const QByteArray& resp, const QByteArray& text) {
    ErrorCodeTable t;
    writeCounted(&t.bytes[0], 2, bank);
    writeCounted(&t.bytes[3], 4, resp);
    writeCounted(&t.bytes[8], 32, text);
    QVERIFY(writeFile(path, QByteArray(t.bytes.data(), ErrorCodeTable::kSize)));
}

}  // namespace

class TestOutboundTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eachMessageGoesWholeOnItsOwnConnection();
    void pacingIntervalHasAFloor_data();
    void pacingIntervalHasAFloor();
    void firstMessageAfterAnIdleQueueGoesAtOnce();
    void bankDownKeepsTheQueueAndRetriesAfter7000();
    void incompleteWriteIsNotASend_data();
    void incompleteWriteIsNotASend();
    void individualCountersWrapAbove999();
    void noSecondSendWhileAResponseFileIsAwaited();
    void sentMessageGoesOnceWhenTheJournalRefusesItsRemoval();
};

void TestOutboundTransport::eachMessageGoesWholeOnItsOwnConnection() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    writeErrorCodes(rig.paths.errorCodeFile, "03", "0000", K("정상처리"));
    rig.restart();
    Shown shown(rig.ctx->status);

    QByteArray a = makeMessage(350, "0100100", 121);
    a[200] = '\0';  // bytes after a zero byte go out as they are
    const QByteArray b = makeMessage(350, "0200100", 122, 'y', "0000");
    const QByteArray c = makeMessage(2070, "0300100", 123, 'z');
    QVERIFY(rig.ctx->sendQueue.append({a, b, c}));
    rig.road->scanAll();  // starts the pacing
    QVERIFY(rig.road->pacingTimer().isActive());

    QVERIFY(waitFor([&] { return bank.messages.size() == 3; }, 10000));
    QCOMPARE(bank.messages, (QList<QByteArray>{a, b, c}));
    QCOMPARE(bank.connections, 3);
    QVERIFY(rig.queued().isEmpty());
    QVERIFY(!rig.road->pacingTimer().isActive());

    QCOMPARE(shown.of(StatusField::Label3), (QList<QByteArray>{"2", "1", "0"}));
    QCOMPARE(shown.of(StatusField::LbTotCnt), (QList<QByteArray>{"1", "2", "3"}));
    QCOMPARE(shown.of(StatusField::PlSendTime).last(), QByteArray("2024-01-05 09:30:15"));
    QCOMPARE(rig.ctx->SendCount, 3);
    QCOMPARE(rig.root.readConfig().seqNo(), 123);

    QCOMPARE(shown.lines.size(), 3);
    QCOMPARE(shown.lines[0], MessageTypeName("0100100") + " 000121 " + K("정상 송신"));
    QCOMPARE(shown.lines[1], MessageTypeName("0200100") + " 000122 " + K("정상 송신 - 정상처리"));
    QCOMPARE(shown.of(StatusField::PlSendS).last(), "    " + K("정상 송신"));

    const QList<QByteArray> sendLog = readAll(rig.root.path("ZezOradedSend.log")).split('\n');
    QCOMPARE(sendLog.size(), 4);
    QVERIFY(sendLog[0].startsWith("01-05 09:30:15 S 0100100 [" + a.left(200) + "^"));
    QVERIFY(sendLog[2].endsWith(c + "]\r"));  // longer messages are logged whole
}

void TestOutboundTransport::pacingIntervalHasAFloor_data() {
    QTest::addColumn<int>("configured");
    QTest::addColumn<int>("interval");
    QTest::newRow("0") << 0 << 100;
    QTest::newRow("50") << 50 << 100;
    QTest::newRow("100") << 100 << 100;
    QTest::newRow("400") << 400 << 400;
    QTest::newRow("2500") << 2500 << 2500;
}

void TestOutboundTransport::pacingIntervalHasAFloor() {
    QFETCH(int, configured);
    QFETCH(int, interval);
    LocalBank bank;
    OutboundRig rig(bank.port(), configured);
    QCOMPARE(rig.road->pacingTimer().interval(), interval);  // at start-up

    // The settings dialog changes the interval at once: the next tick takes it.
    rig.ctx->PacingInterval = configured + 1;
    QVERIFY(rig.ctx->sendQueue.append({makeMessage(350, "0100100", 1), makeMessage(350, "0100100", 2)}));
    rig.road->ClientSocketTimerTimer();
    QCOMPARE(rig.road->pacingTimer().interval(), std::max(100, configured + 1));
    QVERIFY(rig.road->pacingTimer().isActive());  // the close re-enabled it: one more waits
}

// A message queued while nothing is under way goes at once when the last connection began a
// pacing interval ago or more; the spacing between messages stays the pacing interval.
void TestOutboundTransport::firstMessageAfterAnIdleQueueGoesAtOnce() {
    LocalBank bank;
    OutboundRig rig(bank.port(), 3000);
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 1)));
    rig.road->scanAll();  // the scan enables the pacing
    QVERIFY(waitFor([&] { return bank.messages.size() == 1; }, 2000));

    // Queued again right after: this one keeps its distance from the first.
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 2)));
    rig.road->scanAll();
    QVERIFY(rig.road->pacingTimer().isActive());
    QVERIFY(rig.road->pacingTimer().remainingTime() > 1500);
    QVERIFY(!waitFor([&] { return bank.messages.size() == 2; }, 1000));
    QVERIFY(waitFor([&] { return bank.messages.size() == 2; }, 5000));
}

void TestOutboundTransport::bankDownKeepsTheQueueAndRetriesAfter7000() {
    const quint16 port = freePort();
    OutboundRig rig(port, 400);
    Shown shown(rig.ctx->status);
    const QByteArray m = makeMessage(350, "0100100", 7);
    QVERIFY(rig.ctx->sendQueue.append(m));

    rig.road->ClientSocketTimerTimer();
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QCOMPARE(rig.ctx->SendCount, 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 7000);
    QVERIFY(!rig.road->pacingTimer().isActive());  // until something enables it again

    const QByteArray refused = SocketErrorText(SocketConnectError, 111);
    QCOMPARE(refused, K("접속 실패 (111)"));
    QCOMPARE(shown.lines, QList<QByteArray>{"CLIENT - " + refused});
    QCOMPARE(shown.of(StatusField::PlSendS), QList<QByteArray>{refused});
    QVERIFY(shown.of(StatusField::PlSendA).value(0).startsWith(refused + " - 127.0.0.1:" + QByteArray::number(port)));
    QVERIFY(rig.root.mainLog().contains("CLIENT - " + refused + "\r\n"));
    QVERIFY(!QFile::exists(rig.root.path("ZezOradedSend.log")));

    // The next scan tick enables it; it then waits 7000 ms, not the pacing interval.
    rig.road->scanAll();
    QVERIFY(rig.road->pacingTimer().isActive());
    QCOMPARE(rig.road->pacingTimer().remainingTime() > 6000, true);

    // The bank is back: the same message goes, and the pacing interval returns.
    QTcpServer back;
    QVERIFY(back.listen(QHostAddress::LocalHost, port));
    rig.road->ClientSocketTimerTimer();
    QCOMPARE(rig.ctx->sendQueue.size(), 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 400);
    QVERIFY(back.waitForNewConnection(5000));
    QTcpSocket* s = back.nextPendingConnection();
    QVERIFY(waitFor([&] { return s->bytesAvailable() == 350 || s->state() != QAbstractSocket::ConnectedState; }, 5000));
    QCOMPARE(s->readAll(), m);
}

void TestOutboundTransport::incompleteWriteIsNotASend_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("size");           // of the message
    QTest::addColumn<int>("receiveBuffer");  // of the bank
    QTest::addColumn<int>("errorNumber");    // in the error line; 0: any
    // Too big for the socket buffers to swallow: the write itself stays incomplete.
    const int huge = 32 * 1024 * 1024;
    QTest::newRow("bank closes at once") << int(RawBank::CloseAtOnce) << huge << 4096 << 0;
    QTest::newRow("bank never reads (5000 ms)") << int(RawBank::NeverRead) << huge << 4096 << 0;
    // Handed whole to the kernel, but the bank's host never acknowledges all of it.
    QTest::newRow("bank resets without reading") << int(RawBank::ResetUnread) << 2070 << 1 << ECONNRESET;
    QTest::newRow("bank never acknowledges the rest (5000 ms)") << int(RawBank::NeverRead) << 2070 << 1 << ETIMEDOUT;
}

void TestOutboundTransport::incompleteWriteIsNotASend() {
    QFETCH(int, mode);
    QFETCH(int, size);
    QFETCH(int, receiveBuffer);
    QFETCH(int, errorNumber);
    RawBank bank(static_cast<RawBank::Mode>(mode), receiveBuffer);
    OutboundRig rig(bank.port());
    Shown shown(rig.ctx->status);
    // A reply that would be recorded.
    const QByteArray big = makeMessage(size, "0810100", 9);
    const QByteArray next = makeMessage(350, "0100100", 10);
    QVERIFY(rig.ctx->sendQueue.append({big, next}));

    rig.road->ClientSocketTimerTimer();

    QCOMPARE(rig.ctx->sendQueue.size(), 2);
    QCOMPARE(rig.ctx->sendQueue.head(), big);
    QCOMPARE(rig.ctx->SendCount, 0);
    QVERIFY(shown.of(StatusField::LbTotCnt).isEmpty());
    QVERIFY(QDir(rig.paths.responseDir).isEmpty());
    QVERIFY(!QFile::exists(rig.root.path("ZezOradedSend.log")));
    QCOMPARE(rig.root.readConfig().seqNo(), 0);
    QCOMPARE(shown.lines.size(), 1);
    QVERIFY2(shown.lines[0].startsWith("CLIENT - " + K("송신 오류 발생 (")), shown.lines[0].constData());
    if (errorNumber != 0) QCOMPARE(shown.lines[0], "CLIENT - " + SocketErrorText(SocketSendError, errorNumber));
    QCOMPARE(shown.of(StatusField::PlSendS), QList<QByteArray>{shown.lines[0].mid(9)});
    QVERIFY(rig.root.mainLog().contains("Send Fail : 0810100 000009 : "));
    QCOMPARE(rig.root.mainLog().contains(" not acknowledged by the bank; the message stays queued"), errorNumber != 0);
    QCOMPARE(rig.road->pacingTimer().interval(), 7000);
    QVERIFY(rig.road->pacingTimer().isActive());

    // Next connection: the same message again, whole, then the next one.
    bank.setMode(RawBank::ReadAll);
    rig.road->ClientSocketTimerTimer();
    rig.road->ClientSocketTimerTimer();
    QVERIFY(waitFor([&] { return bank.received().size() == 2; }, 10000));
    QCOMPARE(bank.received().at(0).size(), big.size());
    QVERIFY(bank.received().at(0) == big);
    QCOMPARE(bank.received().at(1), next);
    QCOMPARE(rig.ctx->SendCount, 2);
    QCOMPARE(readAll(MakeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Dat, rig.clock)),
             big.left(350) + "\r\n");
}

void TestOutboundTransport::individualCountersWrapAbove999() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    rig.ctx->individual = {1000, 999, 5000, 0, 1, 2};
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 1)));
    rig.road->ClientSocketTimerTimer();
    QCOMPARE(rig.ctx->individual, (std::array<int, kIndividualCounters>{0, 999, 0, 0, 1, 2}));
}

void TestOutboundTransport::noSecondSendWhileAResponseFileIsAwaited() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    const QString rsp = MakeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Dat, rig.clock);
    QVERIFY(writeFile(rsp, QByteArray()));
    FileHolder holder;
    QVERIFY(holder.hold(rsp, ">>"));
    const QByteArray first = makeMessage(350, "0810100", 1);
    const QByteArray second = makeMessage(350, "0100100", 2);
    QVERIFY(rig.ctx->sendQueue.append({first, second}));

    // The first send waits 3000 ms for the response file; the 100 ms pacing timer fires
    // during that wait, and the bank's server runs too.
    rig.road->ClientSocketTimerTimer();
    QCOMPARE(bank.connections, 1);
    QCOMPARE(bank.messages, QList<QByteArray>{first});
    QVERIFY(rig.road->pacingTimer().isActive());
    const QString bak = MakeDatedName(rig.paths.responseDir + "V_KE_RSP", DatedMode::Bak, rig.clock);
    QCOMPARE(readAll(bak), first + "\r\n");
    QCOMPARE(readAll(rsp), QByteArray());

    QVERIFY(waitFor([&] { return bank.messages.size() == 2; }, 5000));
    QCOMPARE(bank.messages.last(), second);
    QCOMPARE(bank.connections, 2);
}

void TestOutboundTransport::sentMessageGoesOnceWhenTheJournalRefusesItsRemoval() {
    LocalBank bank;
    OutboundRig rig(bank.port());
    const QByteArray first = makeMessage(350, "0100100", 1);
    const QByteArray second = makeMessage(350, "0100100", 2);
    QVERIFY(rig.ctx->sendQueue.append({first, second}));

    // Another writer holds the journal: the removal after the first send is refused.
    Journal other;
    QVERIFY(other.open(rig.paths.journalFile));
    QVERIFY(other.exec("BEGIN IMMEDIATE"));
    rig.road->ClientSocketTimerTimer();
    QVERIFY(readAll(rig.root.path("ZezOraded.log")).contains("was sent but stays in the journal"));
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QVERIFY(other.exec("ROLLBACK"));
    other.close();

    rig.road->ClientSocketTimerTimer();
    QVERIFY(waitFor([&] { return bank.messages.size() >= 2; }, 5000));
    QTest::qWait(200);
    QCOMPARE(bank.messages, (QList<QByteArray>{first, second}));
    // The refused removal was done with the next one: a restart sends nothing again.
    QVERIFY(rig.queued().isEmpty());
    rig.restart();
    QVERIFY(rig.ctx->sendQueue.isEmpty());
}

QTEST_GUILESS_MAIN(TestOutboundTransport)
#include "test_outbound_transport.moc"
