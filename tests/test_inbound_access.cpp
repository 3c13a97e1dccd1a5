// Who may connect to the system port: the [Inbound] allow list as a table, malformed
// entries, a refused peer on a real socket (closed, no "1111", nothing filed, one log line
// per minute), the connection limit and TCP keepalive on accepted connections.
#include "inbound/bank_connection.h"
#include "inbound/inbound_gate.h"
#include "inbound/inbound_road.h"
#include "settings/inbound_settings.h"
#include "platform/codec.h"
#include "settings/ini.h"
#include "test_inbound_fixture.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <netinet/in.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// A listening gate with a road attached, on the IPv4 loopback and a port the system picks (port
// 0), which tests read back with serverPort(). The allow text goes through the same AllowList
// parse as an ini value. Because road is declared after gate, it is destroyed first, while the
// gate it was attached to still exists.
struct GateHarness : InboundHarness {
    std::unique_ptr<InboundGate> gate;
    std::unique_ptr<InboundRoad> road;

    explicit GateHarness(const QString& allow, int maxConnections = kDefaultMaxConnections,
                         int messageTimeoutSec = kDefaultMessageTimeoutSec) {
        InboundSettings s;
        s.allow.parse(allow);
        s.maxConnections = maxConnections;
        s.messageTimeoutSec = messageTimeoutSec;
        gate = std::make_unique<InboundGate>(ctx, s);
        road = std::make_unique<InboundRoad>(ctx);
        road->restore();
        road->attach(gate.get());
        gate->listen(QHostAddress::LocalHost, 0);
    }

    // Connects a fresh client to the gate's port and waits up to 5 s. The outcome is not checked
    // here, so a test that needs the connection up checks it itself.
    std::unique_ptr<QTcpSocket> connectBank() {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, gate->serverPort());
        s->waitForConnected(5000);
        return s;
    }
};

// Sends one message; returns what came back before the peer closed or `ms` ran out.
QByteArray exchange(QTcpSocket& s, const QByteArray& message, int ms = 3000) {
    // The wait ends at 4 bytes, the length of an acknowledgement "1111", or when the peer has
    // closed. The final readAll picks up bytes that arrived after the last check.
    s.write(message);
    QByteArray got;
    waitFor([&] {
        got += s.readAll();
        return got.size() >= 4 || s.state() == QAbstractSocket::UnconnectedState;
    }, ms);
    return got + s.readAll();
}

// The data read in the loop is dropped. Returns false if the socket is still connected after ms
// milliseconds.
bool closedByPeer(QTcpSocket& s, int ms = 3000) {
    return waitFor([&] {
        s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    }, ms);
}

}  // namespace

// Qt Test runs each private slot as a test function. A slot whose name ends in _data fills the
// table for the slot of the same name, which then runs once per row with the values taken by
// QFETCH.
class TestInboundAccess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void allowList_data();
    void allowList();
    void malformedEntriesStopStartUp_data();
    void malformedEntriesStopStartUp();
    void unreadableFilesFailClosed_data();
    void unreadableFilesFailClosed();
    void filesThatReadWellKeepTheirMeaning_data();
    void filesThatReadWellKeepTheirMeaning();
    void settingsFromTheIni();
    void refusedPeerIsClosedUnansweredAndLoggedOncePerMinute();
    void aNewConnectionPastTheLimitTakesTheSilentestPlace();
    void eachMessageMustBeCompletedInTime();
    void acceptedConnectionsProbeTheirPeer();
    void listenAddresses_data();
    void listenAddresses();
    void aPortInUseIsReportedAndFreedByClose();
    void runningOutOfDescriptorsPausesAcceptingWithoutDeafeningThePort();
};

// Each row holds the allow text, a peer address and whether that peer gets in. The rows pin down
// that an empty list lets every peer in and that entries may be split by commas and runs of
// spaces. They also pin down that IPv4 and IPv4-mapped IPv6 forms match each other either way,
// while other IPv6 addresses never match IPv4 entries.
void TestInboundAccess::allowList_data() {
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("empty list: any peer") << "" << "203.0.113.9" << true;
    QTest::newRow("single address") << "192.0.2.7" << "192.0.2.7" << true;
    QTest::newRow("single address, other peer") << "192.0.2.7" << "192.0.2.8" << false;
    QTest::newRow("network") << "10.20.0.0/16" << "10.20.255.1" << true;
    QTest::newRow("network, outside") << "10.20.0.0/16" << "10.21.0.1" << false;
    QTest::newRow("host bits in the network") << "10.20.3.4/16" << "10.20.9.9" << true;
    QTest::newRow("list with commas and spaces") << "192.0.2.7, 198.51.100.0/24  2001:db8::1" << "198.51.100.77" << true;
    QTest::newRow("IPv6 address") << "2001:db8::1" << "2001:db8::1" << true;
    QTest::newRow("IPv6 network") << "2001:db8::/32" << "2001:db8:ffff::5" << true;
    QTest::newRow("IPv6 network, outside") << "2001:db8::/32" << "2001:db9::5" << false;
    QTest::newRow("IPv4-mapped peer, IPv4 entry") << "10.0.0.0/8" << "::ffff:10.1.2.3" << true;
    QTest::newRow("IPv4-mapped peer, outside") << "10.0.0.0/8" << "::ffff:11.1.2.3" << false;
    QTest::newRow("IPv4 peer, IPv4-mapped entry") << "::ffff:10.0.0.0/104" << "10.9.9.9" << true;
    QTest::newRow("IPv6 loopback is not IPv4 0.0.0.1") << "0.0.0.1" << "::1" << false;
    QTest::newRow("IPv4 peer, IPv6 entry") << "2001:db8::/32" << "10.0.0.1" << false;
    // A zero prefix matches every address of the entry's family.
    QTest::newRow("zero prefix: everything of its family") << "0.0.0.0/0" << "198.51.100.1" << true;
}

// Every row's text must parse before the match is checked, so a row that failed to parse fails
// here rather than showing up as a refused peer.
void TestInboundAccess::allowList() {
    QFETCH(QString, allow);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    AllowList l;
    QVERIFY(l.parse(allow));
    QCOMPARE(l.allows(QHostAddress(peer)), allowed);
}

// Each row sets one [Inbound] key to a bad value. The refusal message must name the key and quote
// the offending text, as given in the third column.
void TestInboundAccess::malformedEntriesStopStartUp_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("named");  // what the message must name
    // Only the second entry of the list is bad, and the message must quote that entry alone; the
    // whole value quoted would not contain it with a quote directly in front.
    QTest::newRow("octet above 255") << "Allow" << "10.0.0.1, 10.0.0.300" << "\"10.0.0.300\"";
    QTest::newRow("IPv4 prefix above 32") << "Allow" << "10.0.0.0/33" << "\"10.0.0.0/33\"";
    QTest::newRow("IPv6 prefix above 128") << "Allow" << "2001:db8::/129" << "\"2001:db8::/129\"";
    QTest::newRow("empty prefix") << "Allow" << "10.0.0.0/" << "\"10.0.0.0/\"";
    // Two-part shorthand, which inet_aton-style parsers widen to a full address, is refused, as
    // are host names and scoped IPv6 addresses below.
    QTest::newRow("shorthand address") << "Allow" << "10.1" << "\"10.1\"";
    QTest::newRow("host name") << "Allow" << "bank.example" << "\"bank.example\"";
    QTest::newRow("scoped IPv6") << "Allow" << "fe80::1%eth0" << "\"fe80::1%eth0\"";
    QTest::newRow("listen address") << "ListenAddress" << "0.0.0" << "\"0.0.0\"";
    // Zero is refused for both counts, just like text that is not a number.
    QTest::newRow("zero connections") << "MaxConnections" << "0" << "\"0\"";
    QTest::newRow("connections not a number") << "MaxConnections" << "lots" << "\"lots\"";
    QTest::newRow("zero seconds for a message") << "MessageTimeout" << "0" << "\"0\"";
    QTest::newRow("seconds not a number") << "MessageTimeout" << "1m" << "\"1m\"";
}

// The key is set through setValue on an otherwise empty file, so only its value can be at fault.
// readInboundSettings must return false and leave an error naming both the key and the quoted
// value.
void TestInboundAccess::malformedEntriesStopStartUp() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, named);
    IniFile ini;
    ini.setValue(QStringLiteral("Inbound"), key, value);
    InboundSettings s;
    QString error;
    QVERIFY(!readInboundSettings(ini, &s, &error));
    QVERIFY2(error.contains(key) && error.contains(named), qPrintable(error));
}

namespace {

// Iterating a QString walks its UTF-16 code units, so each gives exactly two bytes, high byte
// first when bigEndian. For example, 'A' (0x0041) becomes 00 41 big-endian and 41 00
// little-endian. No byte order mark is added; rows prepend one where they want it.
QByteArray utf16(const QString& text, bool bigEndian) {
    QByteArray out;
    for (QChar c : text) {
        const char hi = static_cast<char>(c.unicode() >> 8), lo = static_cast<char>(c.unicode() & 0xFF);
        out += bigEndian ? QByteArray{hi, lo} : QByteArray{lo, hi};
    }
    return out;
}

}  // namespace

// Files the relay cannot read as it reads an ini: each would have left the port open to
// every peer while the operator meant to close it. The start stops, naming the line.
void TestInboundAccess::unreadableFilesFailClosed_data() {
    // Each file row is raw bytes, parsed as if read from disk. The message column gives the file
    // line and the reason the error must contain.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("named");  // what the message must say
    const QString plain = QStringLiteral("[Config]\r\nDataPath=Data\r\n[Inbound]\r\nAllow=10.0.0.1\r\n");
    QTest::newRow("UTF-16 with its mark") << QByteArray("\xFF\xFE") + utf16(plain, false)
                                          << "line 1: the file starts with a UTF-16 byte order mark";
    QTest::newRow("UTF-16 big-endian with its mark") << QByteArray("\xFE\xFF") + utf16(plain, true)
                                                     << "line 1: the file starts with a UTF-16 byte order mark";
    // Without a mark, every ASCII character has a zero high byte, so the very first character
    // already brings a NUL on the first line.
    QTest::newRow("UTF-16 without a mark") << utf16(plain, false) << "line 1: a NUL byte";
    QTest::newRow("a NUL further down") << QByteArray("[Inbound]\nAllow=10.0.0.1\0\n", 26) << "line 2: a NUL byte";
    QTest::newRow("colon for the equals sign") << QByteArray("[Inbound]\r\nAllow: 10.0.0.1\r\n")
                                               << "line 2: [Inbound] \"Allow: 10.0.0.1\" is not KEY=VALUE";
    QTest::newRow("CR-only line ends") << QByteArray("[Inbound]\rAllow=10.0.0.1\r")
                                       << "line 1: a carriage return that ends no line";
    QTest::newRow("CR-only line ends behind a comment") << QByteArray("; settings\r[Inbound]\rAllow=10.0.0.1\r")
                                                        << "line 1: a carriage return that ends no line";
    QTest::newRow("misspelt key") << QByteArray("[Inbound]\nAlow=10.0.0.1\n")
                                  << "line 2: [Inbound] \"Alow\" is not one of its keys";
    // Keys match without regard to case, so allow on the fourth line repeats Allow from the
    // second, even though that first value was empty. The blank third line still counts.
    QTest::newRow("key given twice") << QByteArray("[Inbound]\nAllow=\n\nallow=10.0.0.1\n")
                                     << "line 4: [Inbound] Allow is given again (first on line 2)";
    // Section names also match without regard to case, so [inbound] is a second [Inbound].
    QTest::newRow("second section") << QByteArray("[Inbound]\nMaxConnections=8\n[inbound]\nAllow=10.0.0.1\n")
                                    << "line 3: a second [Inbound] (the first is on line 1)";
    QTest::newRow("section not closed") << QByteArray("[Config]\nDataPath=d\n[Inbound\nAllow=10.0.0.1\n")
                                        << "line 3: \"[Inbound\" opens no section";
    // A comment after the closing bracket is not accepted on a section line, and the whole line is
    // quoted.
    QTest::newRow("comment after the section") << QByteArray("[Inbound] ; the bank\nAllow=10.0.0.1\n")
                                               << "line 1: \"[Inbound] ; the bank\" opens no section";
    QTest::newRow("key in [Config]") << QByteArray("[Config]\nDataPath=d\nAllow=10.0.0.1\n")
                                     << "line 3: Allow stands in [Config]: it belongs in [Inbound]";
    QTest::newRow("key before any section") << QByteArray("MaxConnections=4\n[Config]\nDataPath=d\n")
                                            << "line 1: MaxConnections stands before any section";
    QTest::newRow("bad value names its line") << QByteArray("[Config]\nDataPath=d\n\n[Inbound]\nAllow=10.0.0.300\n")
                                              << "line 5: [Inbound] Allow: \"10.0.0.300\"";
}

// The result of ini.parse is not checked here. The refusal must come from readInboundSettings, and
// its message must start with the file name karvent.ini and a space.
void TestInboundAccess::unreadableFilesFailClosed() {
    QFETCH(QByteArray, file);
    QFETCH(QString, named);
    IniFile ini;
    ini.parse(file);
    InboundSettings s;
    QString error;
    QVERIFY(!readInboundSettings(ini, &s, &error));
    QVERIFY2(error.startsWith(QStringLiteral("karvent.ini ")) && error.contains(named), qPrintable(error));
}

// What valid files say today they keep saying: either encoding, either line end, comments,
// another program's section with its own ways.
void TestInboundAccess::filesThatReadWellKeepTheirMeaning_data() {
    // Each row is a file that must be read without error, giving the DataPath of [Config], the
    // allow entries and the message timeout. An empty dataPath expects the key to be absent.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("dataPath");
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<int>("timeout");
    // The comment and the DataPath value are CP949 bytes with CR LF line ends, and DataPath must
    // come back as the same Korean text.
    QTest::newRow("CP949, CR LF") << QByteArray("; ") + toCp949("설정") + "\r\n[Config]\r\nDataPath=" +
                                         toCp949("데이터") + "\r\n[Inbound]\r\nAllow=10.0.0.0/8\r\n"
                                  << QStringLiteral("데이터") << QStringList{"10.0.0.0/8"} << kDefaultMessageTimeoutSec;
    QTest::newRow("UTF-8 with its mark, LF") << QByteArray("\xEF\xBB\xBF[Config]\nDataPath=데이터\n[Inbound]\nAllow=::1\n")
                                             << QStringLiteral("데이터") << QStringList{"::1"} << kDefaultMessageTimeoutSec;
    QTest::newRow("mixed line ends, no final one")
        << QByteArray("[Config]\r\nDataPath=d\n[Inbound]\r\nMessageTimeout=5") << "d" << QStringList{} << 5;
    // Both # and ; start comments, and section and key names are trimmed and matched without
    // regard to case. Here [Config] is empty, so there is no DataPath.
    QTest::newRow("comments, blanks, spaced names")
        << QByteArray("# relay\n[ inbound ]\n; who may connect\n\n  allow = 192.0.2.7  \n[Config]\n") << QString()
        << QStringList{"192.0.2.7"} << kDefaultMessageTimeoutSec;
    // Lines in a section other than [Config] and [Inbound] are not checked. A colon line and a key
    // named Allow there neither fail the read nor reach the allow list.
    QTest::newRow("another program's section") << QByteArray("[Other]\nAllow: x\nAllow=x\n[Config]\nDataPath=d\n")
                                               << "d" << QStringList{} << kDefaultMessageTimeoutSec;
    QTest::newRow("only DataPath") << QByteArray("[Config]\r\nDataPath=/srv/kv\r\n") << "/srv/kv" << QStringList{}
                                   << kDefaultMessageTimeoutSec;
}

// Besides a successful read, formatError must be empty, so the parser records no complaint for any
// of these files.
void TestInboundAccess::filesThatReadWellKeepTheirMeaning() {
    QFETCH(QByteArray, file);
    QFETCH(QString, dataPath);
    QFETCH(QStringList, allow);
    QFETCH(int, timeout);
    IniFile ini;
    ini.parse(file);
    InboundSettings s;
    QString error;
    QVERIFY2(readInboundSettings(ini, &s, &error), qPrintable(error));
    QCOMPARE(ini.formatError(), QString());
    QCOMPARE(ini.value(u"Config", u"DataPath"), dataPath.isEmpty() ? QString() : dataPath);
    QCOMPARE(s.allow.entries(), allow);
    QCOMPARE(s.messageTimeoutSec, timeout);
}

// A lower-case section and key, spaces around the equals sign and a space-separated list all read
// as the canonical names. The entries keep the order and text they were written in.
void TestInboundAccess::settingsFromTheIni() {
    IniFile ini;
    ini.parse("[Config]\r\nDataPath=Data\r\n[inbound]\r\nallow = 10.0.0.0/8 ::1\r\nListenAddress=127.0.0.1\r\nMaxConnections=5\r\n");
    InboundSettings s;
    QString error;
    QVERIFY2(readInboundSettings(ini, &s, &error), qPrintable(error));
    QCOMPARE(s.allow.entries(), (QStringList{"10.0.0.0/8", "::1"}));
    QCOMPARE(s.listenAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(s.maxConnections, 5);

    // The same settings object is read again from an empty file. Every field must return to its
    // default, so the read overwrites earlier values rather than only setting keys it finds.
    IniFile none;
    QVERIFY(readInboundSettings(none, &s, &error));
    QVERIFY(s.allow.isEmpty());
    QCOMPARE(s.listenAddress, QHostAddress(QHostAddress::Any));
    QCOMPARE(s.maxConnections, kDefaultMaxConnections);
}

void TestInboundAccess::refusedPeerIsClosedUnansweredAndLoggedOncePerMinute() {
    GateHarness h(QStringLiteral("10.0.0.0/8"));
    for (int i = 0; i < 3; ++i) {
        auto bank = h.connectBank();
        const QByteArray got = exchange(*bank, Msg().sq(QByteArray::number(i + 1).rightJustified(6, '0')).bytes());
        QVERIFY(!got.contains("1111"));
        QVERIFY(closedByPeer(*bank));
    }
    QCOMPARE(h.store.count(), 0);
    QCOMPARE(h.ctx.receivedToday, 0);
    QByteArray log = h.root.mainLog();
    QCOMPARE(log.count("Connection Refused : 127.0.0.1 : not in [Inbound] Allow"), 1);
    QVERIFY(!log.contains("VAS"));  // no byte of the peer reached a log

    // A minute later the next refusal is logged again, with the count of the quiet ones.
    h.clock.advanceMs(kRefusalLogEveryMs);
    // Once the clock has moved on by kRefusalLogEveryMs, this fourth refusal writes a second line,
    // which carries the two refusals that were not logged.
    auto bank = h.connectBank();
    QVERIFY(closedByPeer(*bank));
    log = h.root.mainLog();
    QCOMPARE(log.count("Connection Refused : 127.0.0.1"), 2);
    QVERIFY(log.contains("(2 more refused since the last line)"));
}

// All places taken: the connection silent longest gives way, the others go on.
void TestInboundAccess::aNewConnectionPastTheLimitTakesTheSilentestPlace() {
    // The limit is two connections. The 50 ms pause before b's second message makes a's last
    // activity older than b's, so a is the one chosen when c arrives.
    GateHarness h{QString(), 2};
    auto a = h.connectBank();
    auto b = h.connectBank();
    QCOMPARE(exchange(*a, Msg().sq("000001").bytes()), QByteArray("1111"));
    QCOMPARE(exchange(*b, Msg().sq("000002").bytes()), QByteArray("1111"));
    QTest::qWait(50);
    QCOMPARE(exchange(*b, Msg().sq("000003").bytes()), QByteArray("1111"));  // a is now the silent one

    // The third connection is accepted, not refused: a is closed, c and b go on being
    // acknowledged, and the count stays at 2.
    auto c = h.connectBank();
    QVERIFY(closedByPeer(*a));
    QCOMPARE(exchange(*c, Msg().sq("000004").bytes()), QByteArray("1111"));
    QCOMPARE(exchange(*b, Msg().sq("000005").bytes()), QByteArray("1111"));
    QCOMPARE(h.gate->connections(), 2);
    const QByteArray log = h.root.mainLog();
    QVERIFY2(log.contains("Connection Evicted : 127.0.0.1 : silent for ") &&
                 log.contains(", its place given to 127.0.0.1 (MaxConnections 2 reached)"),
             log.constData());
    QVERIFY(!log.contains("Connection Refused"));

    // Every acknowledged message is filed, the evicted connection's included.
    b->disconnectFromHost();
    c->disconnectFromHost();
    // Filing is checked once both remaining connections have ended and the store is empty. The
    // single receive file must hold five records, including the one sent over the evicted
    // connection.
    QVERIFY(waitFor([&] { return h.store.count() == 0 && h.gate->connections() == 0; }, 5000));
    QCOMPARE(h.recvFiles().size(), 1);
    QCOMPARE(h.recv(h.recvFiles().first()).count("HDR-RESERVED"), 5);
}

// The limit runs from the accept and from each completed message: a connection that says
// nothing, or stalls in a message, is closed; one that pushes message after message stays,
// however long it takes altogether.
void TestInboundAccess::eachMessageMustBeCompletedInTime() {
    // The message timeout is 1 s. silent never writes, stalled writes only the first 200 bytes of
    // a message, and busy completes a message about every 350 ms.
    GateHarness h{QString(), kDefaultMaxConnections, 1};
    auto silent = h.connectBank();
    auto stalled = h.connectBank();
    auto busy = h.connectBank();
    // busy must be connected before timing starts, since connectBank does not check it.
    QVERIFY(busy->waitForConnected(5000));
    stalled->write(Msg().sq("000009").bytes().left(200));  // the header and part of the body

    QElapsedTimer t;
    t.start();
    QByteArray acks;
    // Five rounds with a 350 ms pause last at least 1750 ms, beyond both 1500 ms and the 1 s
    // limit. Yet each gap between busy's completed messages stays under 1 s. The acknowledgements
    // add up to 5 × "1111", 20 bytes.
    for (int i = 1; i <= 5; ++i) {
        acks += exchange(*busy, Msg().sq(QByteArray::number(i).rightJustified(6, '0')).bytes());
        QTest::qWait(350);
    }
    QCOMPARE(acks, QByteArray("11111111111111111111"));
    QVERIFY(t.elapsed() > 1500);  // longer than the limit altogether
    QCOMPARE(busy->state(), QAbstractSocket::ConnectedState);
    QVERIFY(closedByPeer(*silent));
    QVERIFY(closedByPeer(*stalled));
    QVERIFY(!stalled->readAll().contains("1111"));

    const QByteArray log = h.root.mainLog();
    QCOMPARE(log.count("Connection Timeout : 127.0.0.1 : no message completed in 1 s"), 1);
    // The stalled connection's 200 bytes are discarded when it is closed, and the log gives their
    // count and, in brackets, the message type.
    QVERIFY(log.contains("Partial message discarded at disconnect : 200 bytes [0810100]"));
    // Silent now: it goes too, and is counted in the next line of its address.
    QVERIFY(closedByPeer(*busy));
    QCOMPARE(h.gate->connections(), 0);
}

// The accepted connection is found as a BankConnection child of the gate. Its descriptor is read
// directly with getsockopt to check that keepalive is on and that the idle time before the first
// probe is kKeepAliveIdleSec. TCP_KEEPIDLE is a Linux option.
void TestInboundAccess::acceptedConnectionsProbeTheirPeer() {
    GateHarness h{QString()};
    auto bank = h.connectBank();
    QVERIFY(waitFor([&] { return !h.gate->findChildren<BankConnection*>().isEmpty(); }, 5000));
    const int fd = h.gate->findChildren<BankConnection*>().first()->descriptor();
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    len = sizeof idle;
    QCOMPARE(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    QCOMPARE(on, 1);
    QCOMPARE(idle, kKeepAliveIdleSec);
}

// Each row gives the address the gate listens on and whether a client on the IPv4 loopback and one
// on the IPv6 loopback are answered. Any is expected to take both families on one socket.
void TestInboundAccess::listenAddresses_data() {
    QTest::addColumn<QHostAddress>("listen");
    QTest::addColumn<bool>("v4");  // a bank on 127.0.0.1 gets its "1111"
    QTest::addColumn<bool>("v6");  // a bank on ::1 gets its "1111"
    QTest::newRow("any: IPv6 and IPv4 on one socket") << QHostAddress(QHostAddress::Any) << true << true;
    QTest::newRow("any IPv4") << QHostAddress(QHostAddress::AnyIPv4) << true << false;
    QTest::newRow("any IPv6") << QHostAddress(QHostAddress::AnyIPv6) << false << true;
    QTest::newRow("IPv4 loopback") << QHostAddress(QHostAddress::LocalHost) << true << false;
    QTest::newRow("IPv6 loopback") << QHostAddress(QHostAddress::LocalHostIPv6) << false << true;
}

void TestInboundAccess::listenAddresses() {
    QFETCH(QHostAddress, listen);
    QFETCH(bool, v4);
    QFETCH(bool, v6);
    // Binding a throwaway IPv6 socket to ::1 on port 0 shows whether the host has an IPv6
    // loopback. Rows that need one are skipped otherwise.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    const bool hasV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
    if (probe >= 0) ::close(probe);
    if ((v6 || listen == QHostAddress::Any) && !hasV6) QSKIP("no IPv6 loopback on this host");

    // Only the bank's own address: an IPv4 peer of a dual-stack socket is named without ::ffff:.
    GateHarness h(QStringLiteral("127.0.0.1 ::1"));
    // The harness's listener is closed so the same gate can listen again on the row's address,
    // again with a system-chosen port.
    h.gate->close();
    QVERIFY2(h.gate->listen(listen, 0), qPrintable(h.gate->errorString()));
    QVERIFY(h.gate->isListening());
    const struct {
        QHostAddress peer;
        bool answered;
    } banks[] = {{QHostAddress(QHostAddress::LocalHost), v4}, {QHostAddress(QHostAddress::LocalHostIPv6), v6}};
    // A client of a family the gate is not listening on cannot connect, so exchange returns
    // nothing. No Connection Refused line may appear, since both loopback peers are on the allow
    // list.
    for (const auto& b : banks) {
        QTcpSocket s;
        s.connectToHost(b.peer, h.gate->serverPort());
        s.waitForConnected(5000);
        QCOMPARE(exchange(s, Msg().bytes()), b.answered ? QByteArray("1111") : QByteArray());
    }
    QVERIFY(!h.root.mainLog().contains("Connection Refused"));
}

// A second gate on the port already held must fail with the system's "Address already in use" text
// and must not report listening. Once the first gate closes, the same port must be free for the
// second.
void TestInboundAccess::aPortInUseIsReportedAndFreedByClose() {
    GateHarness h{QString()};
    InboundGate second(h.ctx, InboundSettings{});
    QVERIFY(!second.listen(QHostAddress::LocalHost, h.gate->serverPort()));
    QVERIFY(!second.isListening());
    QVERIFY2(second.errorString().contains(QLatin1String("Address already in use")), qPrintable(second.errorString()));

    const quint16 port = h.gate->serverPort();
    h.gate->close();
    QVERIFY(!h.gate->isListening());
    QVERIFY2(second.listen(QHostAddress::LocalHost, port), qPrintable(second.errorString()));
}

// An accept that fails for want of descriptors leaves the connection in the backlog; the
// port takes it once descriptors are free again, instead of giving up accepting for good.
void TestInboundAccess::runningOutOfDescriptorsPausesAcceptingWithoutDeafeningThePort() {
    // The client socket is made first, while descriptors remain, because connect and send need no
    // new descriptor but the gate's accept does.
    GateHarness h{QString()};
    // The bank's socket, made while descriptors remain.
    const int bank = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(bank >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(h.gate->serverPort());

    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Every new descriptor is at or above the lowest free one: a limit there refuses them all.
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = old;
    // If descriptors 0 to 11 are open, dup returns 12, and a soft limit of 12 then allows only 0
    // to 11.
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // The kernel completes the handshake into the listen backlog without any new descriptor, so
    // connect and send succeed. The 300 ms wait gives the gate time to try an accept under the
    // limit before the old limit is restored.
    QCOMPARE(::connect(bank, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const QByteArray m = Msg().bytes();
    QCOMPARE(::send(bank, m.constData(), m.size(), 0), m.size());
    QTest::qWait(300);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &old), 0);

    QByteArray got;
    // recv with MSG_DONTWAIT returns at once when nothing has arrived, so the loop polls until the
    // 4-byte acknowledgement is in or 5 s pass.
    QVERIFY(waitFor([&] {
        char buf[16];
        const ssize_t n = ::recv(bank, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, n);
        return got.size() >= 4;
    }, 5000));
    QCOMPARE(got, QByteArray("1111"));
    ::close(bank);
    // After the client closes, the message must leave the store and show up in a receive file.
    QVERIFY(waitFor([&] { return h.store.count() == 0 && !h.recvFiles().isEmpty(); }, 5000));
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication. The .moc include provides the
// meta-object code for the Q_OBJECT class declared in this source file.
QTEST_GUILESS_MAIN(TestInboundAccess)
#include "test_inbound_access.moc"
