// The 36 request kinds, each driven through a real scan: which reads are records, how a
// message is cut from its record, what happens to the file and to the start-check flag.
#include "message/layouts.h"
#include "outbound/send_kinds.h"
#include "test_outbound_fixture.h"

#include <QTest>

using namespace karvent;
using namespace karvent::test;

// Cross-checks the send kinds against the record layouts, then drops a real file per kind and
// checks what is queued, where the file ends up and how the start-check flag changes.
class TestOutboundKinds : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void agreesWithTheRecordLayouts();
    void eachKindReadsCutsDisposesAndFlags_data();
    void eachKindReadsCutsDisposesAndFlags();
};

// The layouts describe the same files field by field; both must give every prefix the same
// place in the scan order, record size and message length.
void TestOutboundKinds::agreesWithTheRecordLayouts() {
    const auto kinds = sendKinds();
    const auto layouts = sendLayouts();
    QCOMPARE(kinds.size(), layouts.size());
    // Kinds and layouts are compared row by row, so both lists must also keep the same order.
    for (size_t i = 0; i < kinds.size(); ++i) {
        const SendKind& k = kinds[i];
        const SendLayout& l = layouts[i];
        const QByteArray where = QByteArray("row ") + QByteArray::number(i) + " " + k.prefix;
        QVERIFY2(QByteArray(k.prefix) == QByteArray(l.prefix), where);
        QVERIFY2(k.recordSize == l.recordSize, where);
        QVERIFY2(k.messageLength == l.messageLength(), where);
        // A read is a record when it is whole, or (for the lenient kinds) holds the message area.
        QVERIFY2(k.minRead == (k.accept == SendKind::Accept::Full ? l.recordSize : l.messageArea), where);
    }
}

// How processing a kind's file changes the config's start-check flag; stored in the data column as
// an int.
enum Effect { Clears = -1, Keeps = 0, Sets = 1 };

void TestOutboundKinds::eachKindReadsCutsDisposesAndFlags_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("recordSize");
    QTest::addColumn<int>("messageLength");
    QTest::addColumn<bool>("shortLastAccepted");
    QTest::addColumn<int>("effect");
    QTest::addColumn<bool>("deleted");

    struct Row {
        const char* prefix;
        int record, message;
        bool atLeast;
        Effect effect;
        bool deleted;
    };
    // The table of the back office's contract, written out independently of the code's.
    const Row rows[] = {
        {"KE", 352, 350, true, Keeps, false},        {"EX_RO", 2072, 2070, false, Keeps, false},
        {"EX_RC", 2072, 2070, false, Keeps, false},  {"EX_RTO", 2072, 2070, false, Keeps, false},
        {"EX_RT", 372, 370, false, Keeps, false},    {"EX_RSO", 2072, 2070, false, Sets, false},
        {"EX_JQR", 2072, 2070, false, Sets, false},  {"ID", 352, 350, true, Keeps, false},
        {"ID_NEW", 352, 350, true, Keeps, false},    {"AC", 352, 350, true, Keeps, false},
        {"IQ", 352, 352, true, Keeps, false},        {"IQ_NEW", 352, 352, true, Keeps, false},
        {"JQ", 352, 352, true, Keeps, false},        {"YE", 352, 352, true, Keeps, false},
        {"YEK", 352, 352, true, Keeps, false},       {"YER_CR", 352, 352, true, Keeps, false},
        {"YER_NHR", 352, 352, true, Keeps, false},   {"IX", 352, 352, true, Keeps, false},
        {"IXK", 352, 352, true, Keeps, false},       {"INQ", 352, 352, true, Keeps, false},
        {"V_RECVR", 352, 350, true, Keeps, false},   {"V_TRSUMBR", 352, 350, true, Keeps, false},
        {"V_TRSUM", 352, 350, true, Keeps, false},   {"V_YEK", 352, 352, true, Keeps, false},
        {"V_YEKNew", 352, 352, true, Keeps, false},  {"BO", 352, 350, true, Sets, false},
        {"BOK", 352, 350, true, Sets, true},         {"BI", 352, 350, true, Sets, false},
        {"P_JE", 352, 350, true, Clears, false},     {"JE", 352, 350, true, Clears, false},
        {"EXRS", 352, 352, true, Keeps, false},      {"EL_BD", 352, 350, true, Keeps, false},
        {"EX_DF", 2072, 2070, true, Keeps, false},   {"EL_BDS", 352, 350, true, Keeps, false},
        {"EL_CUSK", 352, 350, true, Keeps, false},   {"EX_RGK", 2072, 2070, true, Keeps, false},
    };
    // The hand-written table must hold one row per kind, so a kind added in code fails here until
    // it is listed.
    QCOMPARE(std::size(rows), sendKinds().size());
    for (const Row& r : rows) {
        QTest::newRow(r.prefix) << QString::fromLatin1(r.prefix) << r.record << r.message << r.atLeast
                                << int(r.effect) << r.deleted;
    }
}

void TestOutboundKinds::eachKindReadsCutsDisposesAndFlags() {
    QFETCH(QString, prefix);
    QFETCH(int, recordSize);
    QFETCH(int, messageLength);
    QFETCH(bool, shortLastAccepted);
    QFETCH(int, effect);
    QFETCH(bool, deleted);

    OutboundRig rig;
    ConfigRecord& config = rig.ctx->settings.config;
    // A Sets kind starts with the flag off so its effect shows; the other kinds start with it on,
    // so Clears can turn it off and Keeps must leave it on.
    config.setCheckAtStart(effect != Sets);
    QVERIFY(saveConfigFile(rig.paths.configFile, config));
    // The saved bytes let a Keeps kind be checked for leaving the config file byte for byte
    // unchanged.
    const QByteArray configBefore = readAll(rig.paths.configFile);

    // Two whole records and a last one that lacks its line end.
    const QByteArray r1 = makeRecord(recordSize, "0100100", 1, 'a');
    const QByteArray r2 = makeRecord(recordSize, "0100100", 2, 'b');
    // The third record lacks its CR LF, so the file ends recordSize - 2 bytes into it.
    const QByteArray r3 = makeRecord(recordSize, "0100100", 3, 'c').left(recordSize - 2);
    // E.g. "KE20240105_001.dat" for the KE kind.
    const QString name = prefix + QLatin1String(kToday) + QStringLiteral("_001.dat");
    QVERIFY(rig.drop(name, r1 + r2 + r3));

    rig.road->scanAll();

    QList<QByteArray> expected{r1.left(messageLength), r2.left(messageLength)};
    // The short record is read over the previous one: its missing line end is r2's.
    if (shortLastAccepted) expected.append((r3 + r2.right(2)).left(messageLength));
    QCOMPARE(rig.queued(), expected);
    QCOMPARE(rig.ctx->sendQueue.size(), expected.size());
    // The journal, the queue's size and its head must all agree after the scan.
    QCOMPARE(rig.ctx->sendQueue.head(), expected.first());

    QVERIFY(rig.inSend().isEmpty());
    if (deleted) {
        QVERIFY(rig.sent().isEmpty());
    } else {
        // A file that is kept moves to the sent folder under its name plus "_" and the fake
        // clock's stamp, e.g. "KE20240105_001.dat_20240105093015123", with its bytes unchanged.
        QCOMPARE(rig.sent(), QStringList{name + QLatin1Char('_') + QLatin1String(kStamp)});
        QCOMPARE(readAll(rig.paths.sentDir + rig.sent().first()), r1 + r2 + r3);
    }

    // The month log shows the path converted to CP949, so the expected text is converted the same
    // way.
    const QByteArray shown = toCp949(rig.sendPath(name));
    QVERIFY(rig.monthLog().contains("#==============> Send_File Open: [" + shown + "]"));
    QVERIFY(rig.monthLog().contains("#==============> Send_File Close: [" + shown + "]"));

    switch (effect) {
    case Sets:
        QVERIFY(config.checkAtStart());
        QVERIFY(rig.root.readConfig().checkAtStart());
        break;
    case Clears:
        QVERIFY(!config.checkAtStart());
        QVERIFY(!rig.root.readConfig().checkAtStart());
        // A Clears kind also fills the server file with zero bytes of its full size.
        QCOMPARE(readAll(rig.paths.serverFile), QByteArray(ServerRecord::kSize, '\0'));
        break;
    default:
        QVERIFY(config.checkAtStart());
        QCOMPARE(readAll(rig.paths.configFile), configBefore);
    }
    // Every row queues at least two messages, so the pacing timer must be running after the scan.
    QVERIFY(rig.road->pacingTimer().isActive());
}

QTEST_GUILESS_MAIN(TestOutboundKinds)
#include "test_outbound_kinds.moc"
