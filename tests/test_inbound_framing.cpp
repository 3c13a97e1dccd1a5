// Framing as a pure function: any split of the stream gives the same messages, each part's
// count is that of the read that completed it, and the dispatch table agrees with the body
// lengths of the message model.
#include "inbound/framing.h"
#include "inbound/recv_kinds.h"
#include "platform/codec.h"
#include "test_inbound_fixture.h"

#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

// What one event says, as text: "H120/230" (header, its last read, the body length that
// follows) or "M230" (a body and its last read).
QString describe(const FrameEvent& ev) {
    return ev.kind == FrameEvent::Kind::Header ? QStringLiteral("H%1/%2").arg(ev.lastRead).arg(ev.bodyLength)
                                               : QStringLiteral("M%1").arg(ev.lastRead);
}

}  // namespace

class TestInboundFraming : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void splits_data();
    void splits();
    void nulBytesBecomeSpacesButTheRawBodyIsKept();
    void statesOfTwoConnectionsDoNotMix();
    void dispatchTableMatchesTheBodyLengths();
    void fixCutDoubleByte_data();
    void fixCutDoubleByte();
    void cutFixOnAMessage_data();
    void cutFixOnAMessage();
};

void TestInboundFraming::splits_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("reads");  // sizes of the reads; the last one takes the rest
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("pending");       // bytes of an unfinished message at the end

    const QByteArray m350 = Msg().t("0810100").bytes();
    const QByteArray m2070 = Msg().t("0110700").bytes();
    const QByteArray m370 = Msg().t("0710700").bytes();
    const QByteArray unknown = Msg().t("0999999").bytes();  // 120 + 230 body bytes

    QTest::newRow("one read") << m350 << QList<int>{} << QStringList{"H120/230", "M230"} << 0;
    QTest::newRow("header 50/50/20") << m350 << QList<int>{50, 50, 20} << QStringList{"H20/230", "M230"} << 0;
    QTest::newRow("header end and body in one read")
        << m350 << QList<int>{100} << QStringList{"H20/230", "M230"} << 0;
    QTest::newRow("body 1000/950") << m2070 << QList<int>{120, 1000} << QStringList{"H120/1950", "M950"} << 0;
    QTest::newRow("250-byte body in three") << m370 << QList<int>{120, 100, 100}
                                            << QStringList{"H120/250", "M50"} << 0;
    QTest::newRow("two back to back") << m350 + m350 << QList<int>{}
                                      << QStringList{"H120/230", "M230", "H120/230", "M230"} << 0;
    QTest::newRow("second message split") << m350 + m350 << QList<int>{400}
                                          << QStringList{"H120/230", "M230", "H70/230", "M230"} << 0;
    QTest::newRow("byte by byte") << m350 << QList<int>(349, 1) << QStringList{"H1/230", "M1"} << 0;
    // The unknown header is the whole message; its body's first 120 bytes are the next
    // header (not a known code either) and 110 bytes wait.
    QTest::newRow("unknown code followed by a body")
        << unknown << QList<int>{} << QStringList{"H120/0", "H120/0"} << 110;
    // A blank before the type code does not change it: the long body is one body.
    Msg blankLong = Msg().t(" 310840");
    blankLong.bodyLength = 1950;
    QTest::newRow("blank before a long code") << blankLong.bytes() << QList<int>{} << QStringList{"H120/1950", "M1950"}
                                              << 0;
    Msg signedMid = Msg().t("+710700");
    signedMid.bodyLength = 250;
    QTest::newRow("sign before a code") << signedMid.bytes() << QList<int>{} << QStringList{"H120/250", "M250"} << 0;
    QTest::newRow("stops inside a body") << m2070.left(1500) << QList<int>{} << QStringList{"H120/1950"} << 1500;
    QTest::newRow("zero-length reads change nothing") << m350 << QList<int>{0, 120, 0, 0} << QStringList{"H120/230", "M230"} << 0;
}

void TestInboundFraming::splits() {
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, reads);
    QFETCH(QStringList, events);
    QFETCH(int, pending);

    FrameState state;
    QList<FrameEvent> got;
    qsizetype at = 0;
    for (int n : reads) {
        got += feedFrames(state, stream.mid(at, n));
        at += n;
    }
    got += feedFrames(state, stream.mid(at));

    QStringList described;
    QByteArray reassembled;
    for (const FrameEvent& ev : got) {
        described << describe(ev);
        if (ev.kind == FrameEvent::Kind::Message) {
            QCOMPARE(ev.body.size(), ev.bodyLength);
            reassembled += ev.header + ev.body;
        } else if (ev.bodyLength == 0) {
            reassembled += ev.header;
        }
    }
    QCOMPARE(described, events);
    QCOMPARE(state.pendingBytes(), pending);
    // Every byte ends up in a message or in the unfinished one, in order.
    QCOMPARE(reassembled, stream.left(stream.size() - pending));
}

void TestInboundFraming::nulBytesBecomeSpacesButTheRawBodyIsKept() {
    QByteArray m = Msg().t("0117100").bytes();
    m[5] = '\0';
    m[200] = '\0';
    m[2069] = '\0';
    FrameState state;
    const QList<FrameEvent> ev = feedFrames(state, m);
    QCOMPARE(ev.size(), 2);
    QCOMPARE(ev[0].header[5], ' ');
    QCOMPARE(ev[1].header[5], ' ');
    QCOMPARE(ev[1].body[80], ' ');
    QCOMPARE(ev[1].body[1949], ' ');
    QVERIFY(!ev[1].body.contains('\0'));
    QCOMPARE(ev[1].rawBody, m.mid(120));
}

void TestInboundFraming::statesOfTwoConnectionsDoNotMix() {
    const QByteArray a = Msg().t("0810100").sq("000001").bytes();
    const QByteArray b = Msg().t("0110700").sq("000002").bytes();
    FrameState sa, sb;
    QVERIFY(feedFrames(sa, a.left(200)).size() == 1);
    QList<FrameEvent> eb = feedFrames(sb, b);
    QList<FrameEvent> ea = feedFrames(sa, a.mid(200));
    QCOMPARE(eb.size(), 2);
    QCOMPARE(eb[1].header + eb[1].body, b);
    QCOMPARE(ea.size(), 1);
    QCOMPARE(ea[0].header + ea[0].body, a);
}

void TestInboundFraming::dispatchTableMatchesTheBodyLengths() {
    // The framing takes the body length from the message model, the list from the dispatch
    // table: both must know exactly the same codes, and every list must have a kind.
    int known = 0;
    for (int c = 0; c < 10000000; ++c) {
        const std::optional<int> body = inboundBodyLength(c);
        const DispatchRow* row = findDispatch(c);
        if (!row && !body) continue;
        QVERIFY2(row && body, QByteArray::number(c));
        ++known;
        const RecvKind* kind = findKind(row->list);
        QVERIFY2(kind, row->list);
        QCOMPARE(kind->recordLength, *body + kHeaderSize + 2);
    }
    QCOMPARE(known, static_cast<int>(dispatchTable().size()));
}

void TestInboundFraming::fixCutDoubleByte_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("fixed");
    const QByteArray ga = K("가나다라마바사");  // seven double-byte characters, 14 bytes
    QTest::newRow("seven and a half characters and a space") << ga + "\xB0 " << ga + " ";
    QTest::newRow("whole characters") << ga + "  " << ga;
    QTest::newRow("ascii, blanks trimmed") << QByteArray("  AB12 \x01") << QByteArray("AB12");
    QTest::newRow("ascii then a cut character") << QByteArray("AB\xB0") << QByteArray("AB ");
    QTest::newRow("empty") << QByteArray("    ") << QByteArray();
    QTest::newRow("one cut byte alone") << QByteArray("\xB0") << QByteArray(" ");
}

void TestInboundFraming::fixCutDoubleByte() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, fixed);
    QCOMPARE(mendCutDoubleByte(text), fixed);
}

void TestInboundFraming::cutFixOnAMessage_data() {
    QTest::addColumn<QByteArray>("field");  // the 16 bytes at body offset 62
    QTest::addColumn<QByteArray>("filed");
    const QByteArray ga = K("가나다라마바사");
    QTest::newRow("cut: seven characters and two spaces") << ga + "\xB0 " << ga + "  ";
    QTest::newRow("whole: as received") << ga + " X" << ga + " X";
    QTest::newRow("blank: as received") << QByteArray(16, ' ') << QByteArray(16, ' ');
    QTest::newRow("ascii with blanks: as received") << QByteArray(" AB             ") << QByteArray(" AB             ");
}

void TestInboundFraming::cutFixOnAMessage() {
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, filed);
    QByteArray m = Msg().t("0200900").b(QByteArray(62, 'x') + field).bytes();
    const QByteArray before = m;
    applyCutFix(m);
    QCOMPARE(m.mid(182, 16), filed);
    QCOMPARE(m.left(182), before.left(182));
    QCOMPARE(m.mid(198), before.mid(198));
}

QTEST_GUILESS_MAIN(TestInboundFraming)
#include "test_inbound_framing.moc"
