// The inbound road on a real listening socket in this process: acknowledgements, what the
// window is told, the log lines of each message, the kind steps, the end of a connection
// and the journal behind the "1111".
#include "core/journal.h"
#include "inbound/inbound_gate.h"
#include "inbound/inbound_road.h"
#include "message/catalogue.h"
#include "platform/codec.h"
#include "platform/file_wait.h"
#include "support/failing_syncs.h"
#include "support/file_holder.h"
#include "test_inbound_fixture.h"

#include <QDataStream>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

struct RoadHarness : InboundHarness {
    InboundGate server{ctx, InboundSettings{}};
    InboundRoad road{ctx};

    RoadHarness() {
        road.restore();
        road.attach(&server);
        server.listen(QHostAddress::LocalHost, 0);
        // The bank table and a response text, as the settings files give them.
        writeCounted(&ctx.settings.banks.bytes[0], 2, "20");
        writeCounted(&ctx.settings.banks.bytes[3], 20, K("한빛은행"));
        writeCounted(&ctx.settings.errorCodes.bytes[0], 2, "00");
        writeCounted(&ctx.settings.errorCodes.bytes[3], 4, "0000");
        writeCounted(&ctx.settings.errorCodes.bytes[8], 32, K("정상처리"));
    }

    std::unique_ptr<QTcpSocket> connectBank() {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server.serverPort());
        return s;
    }
};

// Acknowledgements received so far on s (serving events while waiting for `count`).
QByteArray acks(QTcpSocket& s, int count, int ms = 5000) {
    QByteArray got;
    waitFor([&] {
        got += s.readAll();
        return got.size() >= 4 * count;
    }, ms);
    return got;
}

bool closeAndWaitForFlush(RoadHarness& h, QTcpSocket& s) {
    s.disconnectFromHost();
    return waitFor([&] { return s.state() == QAbstractSocket::UnconnectedState && h.store.count() == 0; }, 10000);
}

}  // namespace

class TestInboundRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aMessageIsJournaledShownCountedAndAcknowledged();
    void statusAndGridTexts_data();
    void statusAndGridTexts();
    void unknownCodeIsAcknowledgedAndItsBodyReadAsTheNextHeader();
    void aBlankOrASignBeforeTheCodeKeepsTheBodyWhole();
    void kindStepsOfTheFraming();
    void everyBufferedMessageIsHandled();
    void connectionsKeepTheirOwnFramingAndPartialMessagesAreDropped();
    void aMessageThatCannotBeJournaledIsNotAcknowledged();
    void theMessagesOfOneReadShareOneCommit();
    void connectionsWaitingTogetherShareOneSync();
    void anOlderJournalIsTakenOverWithItsEntries();
    void removalsAndIntentsNameExactlyTheirEntries();
    void howTheBankEndsAConnection_data();
    void howTheBankEndsAConnection();
    void journaledMessagesAreWrittenOnceTheRelayListens();
    void whatThePreviousVersionJournaledIsFiledAfterTheUpgrade();
    void anotherConnectionIsAnsweredWhileAFlushWaitsForAHeldFile();
};

void TestInboundRoad::aMessageIsJournaledShownCountedAndAcknowledged() {
    RoadHarness h;
    QSignalSpy fields(&h.ctx.status, &StatusSink::fieldChanged);
    QSignalSpy lines(&h.ctx.status, &StatusSink::eventLine);
    QSignalSpy rows(&h.ctx.status, &StatusSink::bankRowSet);
    const Msg m = Msg().t("0810100").rc("0000").sq("000123");

    auto bank = h.connectBank();
    bank->write(m.bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    // Durable before the acknowledgement went out.
    QCOMPARE(h.store.count("KER"), 1);
    QCOMPARE(h.ctx.receivedToday, 1);

    QHash<StatusField, QByteArray> shown;
    for (const QList<QVariant>& f : fields) shown[f[0].value<StatusField>()] = f[1].toByteArray();
    const QByteArray desc = messageTypeName("0810100");
    const QByteArray status = K("정상 수신 - 정상처리");
    QCOMPARE(shown[StatusField::LastReceiveTime], QByteArray("2024-01-05 09:30:00"));
    QCOMPARE(shown[StatusField::ReceivedToday], QByteArray("1"));
    QCOMPARE(shown[StatusField::LastReceiveKind], "    " + desc);
    QCOMPARE(shown[StatusField::LastReceiveState], "    " + status);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0][0].toByteArray(), desc + " 000123 " + status);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0].toInt(), 1);
    QCOMPARE(rows[0][1].toByteArray(), K(" 한빛은행"));
    QCOMPARE(rows[0][2].toByteArray(), K(" 개시성공"));
    QCOMPARE(rows[0][3].toByteArray(), K("2024년01월05일09시30분00초"));

    // The header and the body each leave a receive line; the monthly log the read sizes.
    const QByteArray log = h.root.mainLog();
    QVERIFY(log.contains("R 0810100 [" + m.bytes().left(120) + "]\r\n"));
    QVERIFY(log.contains("R " + m.bytes().mid(120 + 58, 7) + " [" + m.bytes().mid(120) + "]\r\n"));
    QVERIFY(h.monthLog().contains("20240105 09:30     --> 120\r\n20240105 09:30     --> 230\r\n"));

    // The next message a second later, and one in that same second, show their own moment.
    fields.clear();
    rows.clear();
    h.clock.set(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 1, 500)));
    bank->write(m.bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    h.clock.set(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 1, 900)));
    bank->write(m.bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    h.clock.set(QDateTime(QDate(2024, 2, 5), QTime(9, 30, 1, 0)));
    bank->write(m.bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    QList<QByteArray> times;
    for (const QList<QVariant>& f : fields) {
        if (f[0].value<StatusField>() == StatusField::LastReceiveTime) times << f[1].toByteArray();
    }
    QCOMPARE(times, (QList<QByteArray>{"2024-01-05 09:30:01", "2024-01-05 09:30:01", "2024-02-05 09:30:01"}));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[1][3].toByteArray(), K("2024년01월05일09시30분01초"));
    QCOMPARE(rows[2][3].toByteArray(), K("2024년02월05일09시30분01초"));

    QVERIFY(closeAndWaitForFlush(h, *bank));
    // Named by the day of the writing.
    QCOMPARE(h.recv("KER20240205.dat"), record(m).repeated(4));
}

void TestInboundRoad::statusAndGridTexts_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("resp");
    QTest::addColumn<QByteArray>("state");  // UTF-8; empty: no grid row
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("rowsBefore");

    const QByteArray plain = "정상 수신", normal = "정상 수신 - 정상처리";
    QTest::newRow("0810300 0000") << QByteArray("0810300") << QByteArray("0000") << QByteArray(" 개시종료") << normal << 3;
    QTest::newRow("0810300 other") << QByteArray("0810300") << QByteArray("1234") << QByteArray(" 개시성공")
                                   << QByteArray("정상 수신 - 1234") << 3;
    QTest::newRow("0800100 blank") << QByteArray("0800100") << QByteArray("    ") << QByteArray(" 개시성공") << plain << 3;
    QTest::newRow("0800100 other") << QByteArray("0800100") << QByteArray("9999") << QByteArray(" 개시종료")
                                   << QByteArray("정상 수신 - 9999") << 3;
    QTest::newRow("0810100 other") << QByteArray("0810100") << QByteArray("9999") << QByteArray(" 개시실패")
                                   << QByteArray("정상 수신 - 9999") << 3;
    QTest::newRow("0800300 blank") << QByteArray("0800300") << QByteArray("    ") << QByteArray(" 개시종료") << plain << 3;
    QTest::newRow("no grid: 0110100") << QByteArray("0110100") << QByteArray("    ") << QByteArray() << plain << 3;
    // The one-byte row count: after 255 rows the grid starts again at its first data row.
    QTest::newRow("full grid") << QByteArray("0810100") << QByteArray("0000") << QByteArray(" 개시성공") << normal
                               << 255;
}

void TestInboundRoad::statusAndGridTexts() {
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, resp);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, status);

    QFETCH(int, rowsBefore);
    RoadHarness h;
    h.ctx.bankRows = static_cast<quint8>(rowsBefore);
    QSignalSpy rows(&h.ctx.status, &StatusSink::bankRowSet);
    QSignalSpy resets(&h.ctx.status, &StatusSink::bankRowsReset);
    auto bank = h.connectBank();
    bank->write(Msg().t(type).rc(resp).bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    QCOMPARE(h.ctx.status.lastEvents.receiveState, toCp949(status.constData()));
    QCOMPARE(rows.size(), state.isEmpty() ? 0 : 1);
    if (!state.isEmpty()) {
        QCOMPARE(rows[0][0].toInt(), rowsBefore == 255 ? 1 : rowsBefore + 1);
        QCOMPARE(resets.size(), rowsBefore == 255 ? 1 : 0);
        QCOMPARE(rows[0][2].toByteArray(), toCp949(state.constData()));
    }
}

void TestInboundRoad::unknownCodeIsAcknowledgedAndItsBodyReadAsTheNextHeader() {
    RoadHarness h;
    auto bank = h.connectBank();
    bank->write(Msg().t("0999999").bytes());  // a header, then 230 bytes of a body
    // The header is a message; so are the body's first 120 bytes; 110 bytes wait.
    QCOMPARE(acks(*bank, 2), QByteArray("11111111"));
    QCOMPARE(h.ctx.receivedToday, 2);
    QCOMPARE(h.ctx.status.lastEvents.receiveKind, messageTypeName("       "));
    QTest::qWait(100);
    QCOMPARE(bank->readAll(), QByteArray());

    bank->disconnectFromHost();
    QVERIFY(waitFor([&] { return h.root.mainLog().contains("Partial message discarded at disconnect : 110 bytes\r\n"); },
                    5000));
    QVERIFY(h.recvFiles().isEmpty());
}

void TestInboundRoad::aBlankOrASignBeforeTheCodeKeepsTheBodyWhole() {
    RoadHarness h;
    Msg a = Msg().t(" 310840").sq("000001"), b = Msg().t("+810300").sq("000002");
    a.bodyLength = 1950;
    b.bodyLength = 230;
    auto bank = h.connectBank();
    bank->write(a.bytes() + b.bytes());
    // Two messages, two acknowledgements: no body taken for headers.
    QCOMPARE(acks(*bank, 2), QByteArray("11111111"));
    QTest::qWait(100);
    QCOMPARE(bank->readAll(), QByteArray());
    QCOMPARE(h.ctx.receivedToday, 2);
    QCOMPARE(h.store.count("EX_RGKR"), 1);
    QCOMPARE(h.store.count("JER"), 1);
    QCOMPARE(h.ctx.status.lastEvents.receiveKind, messageTypeName("0810300"));
}

void TestInboundRoad::kindStepsOfTheFraming() {
    RoadHarness h;
    QByteArray rsr = Msg().t("0300700").b("RSR-TEXT").bytes();
    rsr[120 + 20] = '\0';  // the monthly line ends at the first NUL
    const QByteArray ga = K("가나다라마바사");
    const Msg cut = Msg().t("0200900").b(QByteArray(62, 'c') + ga + "\xB0 ");
    const Msg sia = Msg().t("0619100").svc("DY2");

    auto bank = h.connectBank();
    bank->write(rsr + cut.bytes() + sia.bytes());
    QCOMPARE(acks(*bank, 3), QByteArray("111111111111"));

    // The body of 0300700 up to its first NUL, before the line of the body's read size.
    const QByteArray month = h.monthLog();
    const qsizetype textAt = month.indexOf("     --> " + rsr.mid(120, 20) + "\r\n");
    QVERIFY(textAt > 0);
    QVERIFY(QRegularExpression("^20240105 09:30     --> \\d+\r\n")
                .match(QString::fromLatin1(month.mid(month.indexOf('\n', textAt) + 1)))
                .hasMatch());
    const QByteArray log = h.root.mainLog();
    // "sia" stands just before the body line of 0619100.
    const qsizetype siaAt = log.indexOf("R  [sia]\r\n");
    QVERIFY(siaAt > 0);
    QVERIFY(log.indexOf("[" + sia.bytes().mid(120) + "]", siaAt) > siaAt);
    // The body line of 0200900 shows the bytes as received; the file gets them fixed.
    QVERIFY(log.contains(" [" + cut.bytes().mid(120) + "]\r\n"));

    QVERIFY(closeAndWaitForFlush(h, *bank));
    QByteArray fixed = cut.bytes();
    fixed.replace(182, 16, ga + "  ");
    QCOMPARE(h.recv("V_YER20240105.dat"), fixed + "\r\n");
    QByteArray rsrFiled = rsr;
    rsrFiled[140] = ' ';
    QCOMPARE(h.recv("EX_RSR20240105.dat"), rsrFiled + "\r\n");
}

void TestInboundRoad::everyBufferedMessageIsHandled() {
    RoadHarness h;
    QByteArray burst;
    for (int i = 0; i < 60; ++i) burst += Msg().t("0800300").sq(QByteArray::number(100000 + i)).bytes();
    auto bank = h.connectBank();
    bank->write(burst);
    QCOMPARE(acks(*bank, 60, 20000), QByteArray(240, '1'));
    QVERIFY(closeAndWaitForFlush(h, *bank));
    QCOMPARE(h.recv("V_JE20240105.dat").size(), 60 * 352);
    QCOMPARE(h.ctx.sendQueue.size(), 60);
}

void TestInboundRoad::connectionsKeepTheirOwnFramingAndPartialMessagesAreDropped() {
    RoadHarness h;
    const Msg x = Msg().t("0810300").sq("000001"), y = Msg().t("0810300").sq("000002"),
              z = Msg().t("0810300").sq("000003");
    auto a = h.connectBank();
    auto b = h.connectBank();
    a->write(x.bytes().left(200));
    QVERIFY(waitFor([&] { return h.root.mainLog().contains("R 0810300"); }, 5000));
    b->write(y.bytes());
    QCOMPARE(acks(*b, 1), QByteArray("1111"));

    a->disconnectFromHost();
    QVERIFY(waitFor([&] { return h.root.mainLog().contains("Partial message discarded"); }, 5000));
    QVERIFY(h.root.mainLog().contains("Partial message discarded at disconnect : 200 bytes [0810300]\r\n"));
    QCOMPARE(a->readAll(), QByteArray());

    // The rest of x, sent on another connection, is not glued to its start.
    auto c = h.connectBank();
    c->write(x.bytes().mid(200) + z.bytes());
    b->write(z.bytes());
    QCOMPARE(acks(*b, 1), QByteArray("1111"));
    QVERIFY(closeAndWaitForFlush(h, *b));
    QVERIFY(closeAndWaitForFlush(h, *c));
    QCOMPARE(h.recv("JER20240105.dat"), record(y) + record(z));
}

void TestInboundRoad::aMessageThatCannotBeJournaledIsNotAcknowledged() {
    RoadHarness h;
    auto bank = h.connectBank();
    bank->write(Msg().t("0800300").sq("000001").bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    h.ctx.journal.close();
    bank->write(Msg().t("0800300").sq("000002").bytes());
    QVERIFY(waitFor([&] { return bank->state() == QAbstractSocket::UnconnectedState; }, 5000));
    QCOMPARE(bank->readAll(), QByteArray());
    QVERIFY(h.root.mainLog().contains("Recv Journal Fail : "));
    QVERIFY(h.root.mainLog().contains("0800300 000002 not acknowledged"));
    QCOMPARE(h.ctx.receivedToday, 1);
}

void TestInboundRoad::theMessagesOfOneReadShareOneCommit() {
    RoadHarness h;
    const QByteArray log = QFile::encodeName(QFileInfo(h.store.logPath()).canonicalFilePath());
    syncs::reset();
    QByteArray burst;
    for (int i = 0; i < 8; ++i) burst += Msg().t("0810300").sq(QByteArray::number(100 + i).rightJustified(6, '0')).bytes();
    auto bank = h.connectBank();
    bank->write(burst);
    QCOMPARE(acks(*bank, 8), QByteArray(32, '1'));
    // One sync of the arrival log for the whole read, and nothing of the journal.
    QCOMPARE(syncs::countOf(log), 1);
    QCOMPARE(syncs::done().size(), 1);
    QCOMPARE(h.store.count("JER"), 8);

    // A read the journal refuses is not acknowledged at all: none of it is durable.
    h.ctx.journal.close();
    bank->write(Msg().t("0810300").sq("000201").bytes() + Msg().t("0810300").sq("000202").bytes());
    QVERIFY(waitFor([&] { return bank->state() == QAbstractSocket::UnconnectedState; }, 5000));
    QCOMPARE(bank->readAll(), QByteArray());
    QVERIFY(h.root.mainLog().contains("0810300 000201 not acknowledged"));
    QVERIFY(h.root.mainLog().contains("0810300 000202 not acknowledged"));
    QCOMPARE(h.ctx.receivedToday, 8);
}

// Three banks' messages that are in by the same turn of the event loop: one sync of the
// arrival log answers all of them.
void TestInboundRoad::connectionsWaitingTogetherShareOneSync() {
    RoadHarness h;
    const QByteArray log = QFile::encodeName(QFileInfo(h.store.logPath()).canonicalFilePath());
    // Plain sockets: what they send is in before the event loop looks at any of them.
    QList<int> banks;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(h.server.serverPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        banks.append(fd);
    }
    QTest::qWait(200);  // accepted
    syncs::reset();
    for (int i = 0; i < banks.size(); ++i) {
        const QByteArray m = Msg().t("0810300").sq(QByteArray::number(300 + i).rightJustified(6, '0')).bytes();
        QCOMPARE(::send(banks[i], m.constData(), static_cast<size_t>(m.size()), 0), ssize_t(m.size()));
    }
    ::usleep(100 * 1000);
    QByteArray got[3];
    QVERIFY(waitFor([&] {
        bool all = true;
        for (int i = 0; i < banks.size(); ++i) {
            char buf[16];
            const ssize_t n = ::recv(banks[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got[i].append(buf, n);
            all = all && got[i] == "1111";
        }
        return all;
    }, 5000));
    QCOMPARE(syncs::countOf(log), 1);
    QCOMPARE(h.store.count("JER"), 3);
    for (int fd : std::as_const(banks)) ::close(fd);
    QVERIFY(waitFor([&] { return h.store.count() == 0; }, 10000));
    QCOMPARE(h.recv("JER20240105.dat").size(), 3 * 352);
}

void TestInboundRoad::anOlderJournalIsTakenOverWithItsEntries() {
    Root root;
    const QString path = root.path("journal.sqlite");
    const Msg a = Msg().t("0810300").sq("000001"), b = Msg().t("0810100").sq("000002"),
              c = Msg().t("0810300").sq("000003");
    {
        Journal old;
        QVERIFY(old.open(path));
        QVERIFY(old.exec("CREATE TABLE recv_list(id INTEGER PRIMARY KEY AUTOINCREMENT, list TEXT NOT NULL,"
                         " msg BLOB NOT NULL, path TEXT, offset INTEGER, replied INTEGER NOT NULL DEFAULT 0)"));
        QVERIFY(old.exec("CREATE INDEX recv_list_order ON recv_list(list, id)"));
        Statement ins = old.prepare("INSERT INTO recv_list(id, list, msg, path, offset, replied) VALUES(?, ?, ?, ?, ?, ?)");
        ins.bind(1, 7).bindText(2, "JER").bind(3, a.bytes()).bindText(4, "/r/JER20240105.dat").bind(5, 704).bind(6, 1);
        ins.step();
        QVERIFY(ins.ok());
        ins.reset();
        ins.bind(1, 9).bindText(2, "KER").bind(3, b.bytes()).bind(6, 0);
        ins.step();
        QVERIFY(ins.ok());
        ins.reset();
        ins.bind(1, 12).bindText(2, "JER").bind(3, c.bytes()).bind(6, 0);
        ins.step();
        QVERIFY(ins.ok());
    }
    Journal j;
    QVERIFY(j.open(path));
    RecvStore store(j), other(j);
    QVERIFY(store.open());
    QVERIFY(other.open());
    QCOMPARE(store.count(), 3);
    const QList<RecvStore::Entry> jer = store.head("JER", 0, 10);
    QCOMPARE(jer.size(), 2);
    QCOMPARE(jer[0].id, qint64(7));
    QCOMPARE(jer[0].message, a.bytes());
    QCOMPARE(jer[0].path, QStringLiteral("/r/JER20240105.dat"));
    QCOMPARE(jer[0].offset, qint64(704));
    QVERIFY(jer[0].replied);
    QCOMPARE(jer[1].id, qint64(12));
    QCOMPARE(jer[1].path, QString());

    // New entries come after the old ones, whichever store on the journal adds them.
    for (int i = 0; i < 4; ++i) QVERIFY((i % 2 ? other : store).append("JER", Msg().t("0810300").sq("00010" + QByteArray::number(i)).bytes()));
    const QList<RecvStore::Entry> all = store.head("JER", 0, 10);
    QCOMPARE(all.size(), 6);
    for (int i = 1; i < all.size(); ++i) QVERIFY(all[i].id > all[i - 1].id);
    QCOMPARE(all[5].message, Msg().t("0810300").sq("000103").bytes());

    // Intents, replies and removals reach the rows they name.
    QVERIFY(store.commit([&] { return store.setIntent(12, QStringLiteral("/r/x.dat"), 5) && store.setReplied(12); }));
    store.markDone(7);
    QVERIFY(store.commit());
    const QList<RecvStore::Entry> left = store.head("JER", 0, 1);
    QCOMPARE(left[0].id, qint64(12));
    QCOMPARE(left[0].path, QStringLiteral("/r/x.dat"));
    QCOMPARE(left[0].offset, qint64(5));
    QVERIFY(left[0].replied);
    QCOMPARE(store.count(), 6);
    Statement q = j.prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('recv_list_old', 'recv_list_order')");
    QVERIFY(q.step());
    QCOMPARE(q.int64(0), 0);
}

// Entries of two lists interleaved by id, removed in batches with holes, intents rewritten:
// only what was marked leaves, the latest intent of an entry counts, and an intent never
// outlives its entries to land on a new one.
void TestInboundRoad::removalsAndIntentsNameExactlyTheirEntries() {
    Root root;
    const QString path = root.path("journal.sqlite");
    Journal j;
    QVERIFY(j.open(path));
    RecvStore store(j);
    QVERIFY(store.open());
    // ids 1..8: JER on the odd ones, KER on the even ones.
    for (int i = 1; i <= 8; ++i) QVERIFY(store.append(i % 2 ? "JER" : "KER", "m" + QByteArray::number(i)));
    const auto ids = [&](const QByteArray& list) {
        QList<qint64> out;
        for (const RecvStore::Entry& e : store.head(list, 0, 100)) out << e.id;
        return out;
    };
    QCOMPARE(ids("JER"), (QList<qint64>{1, 3, 5, 7}));

    // A hole: 3 stays while 1 and 5 go; the other list is untouched by the span 1..5.
    store.markDone(1);
    store.markDone(5);
    store.markDone(5);
    QVERIFY(store.commit());
    QCOMPARE(ids("JER"), (QList<qint64>{3, 7}));
    QCOMPARE(ids("KER"), (QList<qint64>{2, 4, 6, 8}));

    // A whole run of one list goes, with the other list's ids inside its span.
    ids("KER");
    for (qint64 id : {2, 4, 6}) store.markDone(id);
    QVERIFY(store.commit());
    QCOMPARE(ids("KER"), (QList<qint64>{8}));

    // Intents of a batch in one row, one of them written again later: the later one counts.
    QVERIFY(store.commit([&] {
        return store.setIntents({{3, "/r/a.dat", 0}, {7, "/r/a.dat", 352}, {8, "/r/k.dat", 0}});
    }));
    QVERIFY(store.commit([&] { return store.setIntent(7, "/r/a.bak", 0); }));
    QList<RecvStore::Entry> jer = store.head("JER", 0, 10);
    QCOMPARE(jer[0].path, QStringLiteral("/r/a.dat"));
    QCOMPARE(jer[0].offset, qint64(0));
    QCOMPARE(jer[1].path, QStringLiteral("/r/a.bak"));
    QCOMPARE(jer[1].offset, qint64(0));
    QCOMPARE(store.head("KER", 0, 10)[0].path, QStringLiteral("/r/k.dat"));

    // 7 and 8 go out of order, 3 stays: the row naming 3 and 7 stays with 3, and after a
    // restart no new entry takes id 7 (it would inherit 7's intent).
    store.markDone(7);
    store.head("KER", 0, 10);
    store.markDone(8);
    QVERIFY(store.commit());
    RecvStore restarted(j);
    QVERIFY(restarted.open());
    QCOMPARE(restarted.head("JER", 0, 10)[0].path, QStringLiteral("/r/a.dat"));
    for (int i = 0; i < 4; ++i) QVERIFY(restarted.append("JER", "n" + QByteArray::number(i)));
    const QList<RecvStore::Entry> after = restarted.head("JER", 0, 10);
    QCOMPARE(after.size(), 5);
    for (int i = 1; i < after.size(); ++i) {
        QVERIFY(after[i].id > 7);
        QCOMPARE(after[i].path, QString());
    }

    // Once every entry a row names is gone, so is the row.
    for (const RecvStore::Entry& e : after) restarted.markDone(e.id);
    restarted.markDone(after[0].id);
    restarted.unmarkDone(after[0].id);
    QVERIFY(restarted.commit());
    QCOMPARE(restarted.head("JER", 0, 10).size(), 1);
    restarted.markDone(after[0].id);
    QVERIFY(restarted.commit());
    QCOMPARE(restarted.count(), 0);
    // The log starts over: no place of an entry that is gone is left to be read.
    int records = 0;
    QVERIFY(ArrivalLog::readChain(restarted.logPath(), [&](const ArrivalLog::Record&) { return ++records > 0; }, nullptr));
    QCOMPARE(records, 1);
}

void TestInboundRoad::howTheBankEndsAConnection_data() {
    QTest::addColumn<bool>("reset");    // RST instead of FIN
    QTest::addColumn<int>("trailing");  // bytes of a second message sent before the end
    QTest::newRow("closed") << false << 0;
    QTest::newRow("closed inside a message") << false << 200;
    QTest::newRow("reset") << true << 0;
    QTest::newRow("reset inside a message") << true << 200;
}

void TestInboundRoad::howTheBankEndsAConnection() {
    QFETCH(bool, reset);
    QFETCH(int, trailing);
    RoadHarness h;
    // Error lines, each with the number of messages still waiting to be filed when it came.
    QByteArrayList errors;
    QObject::connect(&h.ctx.status, &StatusSink::eventLine, [&](const QByteArray& line, bool) {
        if (line.startsWith("SERVER - ")) errors << line + " @" + QByteArray::number(h.store.count());
    });
    const Msg m = Msg().t("0810300").sq("000001");
    auto bank = h.connectBank();
    bank->write(m.bytes() + Msg().t("0810300").sq("000002").bytes().left(trailing));
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    if (trailing > 0) QVERIFY(waitFor([&] { return h.root.mainLog().contains("0810300000002"); }, 5000));
    if (reset) {
        const linger now{1, 0};
        QVERIFY(::setsockopt(static_cast<int>(bank->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now) == 0);
        bank->abort();
    } else {
        bank->disconnectFromHost();
    }
    QVERIFY(waitFor([&] { return h.store.count() == 0 && !h.recvFiles().isEmpty(); }, 10000));
    QCOMPARE(h.recv("JER20240105.dat"), record(m));

    // A reset is a read error: reported as one, before the flush; a close is not.
    const QByteArray error = "SERVER - " + socketErrorText(SocketReceiveError, ECONNRESET);
    QCOMPARE(errors, reset ? QByteArrayList{error + " @1"} : QByteArrayList{});
    QCOMPARE(h.root.mainLog().count("SERVER - "), reset ? 1 : 0);
    QCOMPARE(h.root.mainLog().contains(error + "\r\n"), reset);
    QCOMPARE(h.root.mainLog().contains("Partial message discarded at disconnect : 200 bytes"), trailing > 0);
    QCOMPARE(h.ctx.status.lastEvents.receiveState == socketErrorText(SocketReceiveError, ECONNRESET), reset);
}

void TestInboundRoad::journaledMessagesAreWrittenOnceTheRelayListens() {
    InboundHarness h;
    const Msg a = Msg().t("0800300").sq("000001"), b = Msg().t("0810100").sq("000002");
    QVERIFY(h.add("V_JE", a));
    QVERIFY(h.add("KER", b));

    InboundRoad road(h.ctx);
    road.restore();
    QVERIFY(h.root.mainLog().contains("Recv Journal Restore : 2\r\n"));
    QVERIFY(h.recvFiles().isEmpty());
    road.afterListen();
    QVERIFY(waitFor([&] { return h.store.count() == 0; }, 10000));
    QCOMPARE(h.recv("V_JE20240105.dat"), record(a));
    QCOMPARE(h.recv("KER20240105.dat"), record(b));
}

// A root a previous version left with acknowledged messages in the journal itself (its
// layout: recv_list keyed by list and id, intents in recv_intent rows): after the upgrade
// each is filed exactly once, a record already at its intent is not written again, and a
// reply already queued is not queued twice.
void TestInboundRoad::whatThePreviousVersionJournaledIsFiledAfterTheUpgrade() {
    InboundHarness h;
    h.store.close();
    QVERIFY(QFile::remove(ArrivalLog::pathFor(h.ctx.paths.journalFile)));  // that version had none
    const Msg a = Msg().t("0800100").sq("000001"), b = Msg().t("0810100").sq("000002"),
              c = Msg().t("0810100").sq("000003"), d = Msg().t("0800100").sq("000004");
    const QString vke = h.recvPath("V_KE20240105.dat"), ker = h.recvPath("KER20240105.dat");
    // a was written and its reply queued before the crash; b has an intent and nothing written.
    QVERIFY(writeFile(vke, record(a)));
    Journal& j = h.ctx.journal;
    QVERIFY(j.exec("CREATE TABLE recv_list(list TEXT NOT NULL, id INTEGER NOT NULL, msg BLOB NOT NULL, path TEXT,"
                   " offset INTEGER, replied INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(list, id)) WITHOUT ROWID"));
    QVERIFY(j.exec("CREATE TABLE recv_intent(seq INTEGER PRIMARY KEY, list TEXT NOT NULL, last INTEGER NOT NULL,"
                   " data BLOB NOT NULL)"));
    Statement ins = j.prepare("INSERT INTO recv_list(list, id, msg, replied) VALUES(?, ?, ?, ?)");
    const QList<std::tuple<QByteArray, int, Msg, int>> rows{{"V_KE", 3, a, 1}, {"KER", 4, b, 0}, {"KER", 5, c, 0}, {"V_KE", 6, d, 0}};
    for (const auto& [list, id, m, replied] : rows) {
        ins.bindText(1, list).bind(2, id).bind(3, m.bytes()).bind(4, replied);
        ins.step();
        QVERIFY(ins.ok());
        ins.reset();
    }
    // That version's intent rows: the paths once each, then (id, offset, path index) per entry.
    const auto intentRow = [&](const QByteArray& list, qint64 id, const QString& path) {
        QByteArray data;
        QDataStream out(&data, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        out << quint32(1) << path.toUtf8() << quint32(1) << id << qint64(0) << quint32(0);
        Statement row = j.prepare("INSERT INTO recv_intent(list, last, data) VALUES(?, ?, ?)");
        row.bindText(1, list).bind(2, id).bind(3, data);
        row.step();
        return row.ok();
    };
    QVERIFY(intentRow("V_KE", 3, vke));
    QVERIFY(intentRow("KER", 4, ker));
    QVERIFY(h.ctx.sendQueue.append(Msg(a).t("0810100").bytes()));
    const int queued = h.ctx.sendQueue.size();

    {
        InboundRoad road(h.ctx);
        QVERIFY(road.restore());
        QVERIFY(h.root.mainLog().contains("Recv Journal Restore : 4\r\n"));
        road.afterListen();
        QVERIFY(waitFor([&] { return road.store().count() == 0; }, 10000));
    }
    QCOMPARE(h.recv("V_KE20240105.dat"), record(a) + record(d));
    QCOMPARE(h.recv("KER20240105.dat"), record(b) + record(c));
    QCOMPARE(h.ctx.sendQueue.size(), queued + 1);  // d's reply only
    // The journal lets go of them; the next start finds nothing more to file.
    QVERIFY(!j.prepare("SELECT 1 FROM sqlite_master WHERE name = 'recv_list'").step());
    RecvStore again(j);
    QVERIFY(again.open());
    QCOMPARE(again.count(), 0);
}

void TestInboundRoad::anotherConnectionIsAnsweredWhileAFlushWaitsForAHeldFile() {
    RoadHarness h;
    const QString main = h.recvPath("JER20240105.dat");
    QVERIFY(writeFile(main, QByteArray()));
    FileHolder holder;
    QVERIFY(holder.hold(main));
    const Msg first = Msg().t("0810300").sq("000001"), second = Msg().t("0810300").sq("000002");

    // The second connection is driven by its own events: the flush of the first one waits
    // for the held file inside the disconnect's handler, below everything this test runs.
    auto late = h.connectBank();
    QByteArray lateAcks;
    bool answeredDuringTheWait = false;
    QObject::connect(late.get(), &QTcpSocket::readyRead, [&] {
        lateAcks += late->readAll();
        if (lateAcks == "1111") answeredDuringTheWait = fileWaitActive();
    });
    QTimer whenWaiting;
    QObject::connect(&whenWaiting, &QTimer::timeout, [&] {
        if (!fileWaitActive()) return;
        whenWaiting.stop();
        late->write(second.bytes());
    });
    whenWaiting.start(20);

    auto bank = h.connectBank();
    bank->write(first.bytes());
    QCOMPARE(acks(*bank, 1), QByteArray("1111"));
    bank->disconnectFromHost();
    QVERIFY(waitFor([&] { return lateAcks.size() >= 4; }, 10000));
    QVERIFY(answeredDuringTheWait);
    QVERIFY(closeAndWaitForFlush(h, *late));
    // Each record waited for the main file, in turn, and took the ".bak".
    QCOMPARE(h.recv("JER20240105.bak"), record(first) + record(second));
    QCOMPARE(h.recv("JER20240105.dat"), QByteArray());
}

QTEST_GUILESS_MAIN(TestInboundRoad)
#include "test_inbound_road.moc"
