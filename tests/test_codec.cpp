// CP949 is Microsoft's code page 949: the 8,822 extended syllables (똠, 햏, 뷁 ...) that
// EUC-KR lacks must survive both directions, and bad input must never stop a conversion.
#include "platform/codec.h"

#include <QtTest>

using namespace karvent;

class TestCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void literalMacro();
    void invalidCp949_data();
    void invalidCp949();
    void unencodableText_data();
    void unencodableText();
    void longInput();
};

void TestCodec::roundTrip_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("cp949");
    QTest::newRow("ascii") << QStringLiteral("KER20240105.dat") << QByteArray("KER20240105.dat");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("wansung syllables") << QStringLiteral("가나") << QByteArray("\xB0\xA1\xB3\xAA");
    // Outside EUC-KR's 2,350 syllables: lead bytes 0x81..0xC6 with trail bytes below 0xA1.
    QTest::newRow("extended 똠") << QStringLiteral("똠") << QByteArray("\x8C\x63");
    QTest::newRow("extended 햏") << QStringLiteral("햏") << QByteArray("\xC1\x64");
    QTest::newRow("extended 뷁") << QStringLiteral("뷁") << QByteArray("\x94\xEE");
    QTest::newRow("first extended 갂") << QStringLiteral("갂") << QByteArray("\x81\x41");
    QTest::newRow("mixed with zero padding")
        << QStringLiteral("파일없음 : 똠") + QString(2, QChar(0)) << QByteArray("\xC6\xC4\xC0\xCF\xBE\xF8\xC0\xBD : \x8C\x63\0\0", 15);
}

void TestCodec::roundTrip() {
    QFETCH(QString, text);
    QFETCH(QByteArray, cp949);
    QCOMPARE(toCp949(text), cp949);
    const QByteArray utf8 = text.toUtf8();
    QCOMPARE(toCp949(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))), cp949);
    QCOMPARE(fromCp949(cp949), text);
    QCOMPARE(cp949ToUtf8(cp949), text.toUtf8());
}

void TestCodec::literalMacro() {
    // A plain literal picks the UTF-8 overload, and K() converts once per call site.
    QCOMPARE(toCp949("햏"), QByteArray("\xC1\x64"));
    const QByteArray& a = K("로그 똠");
    QCOMPARE(a, QByteArray("\xB7\xCE\xB1\xD7 \x8C\x63"));
    const QByteArray* first = nullptr;
    for (int i = 0; i < 2; ++i) {
        const QByteArray& k = K("같은 자리");
        if (first) QCOMPARE(&k, first);
        first = &k;
    }
}

void TestCodec::invalidCp949_data() {
    QTest::addColumn<QByteArray>("cp949");
    QTest::addColumn<QString>("text");
    const QString bad(QChar(0xFFFD));
    QTest::newRow("0xFF byte") << QByteArray("A\xFF" "B") << QString("A" + bad + "B");
    QTest::newRow("lead byte then space") << QByteArray("\xB0 X") << QString(bad + " X");
    QTest::newRow("lead byte at the end") << QByteArray("AB\xB0") << QString("AB" + bad);
    QTest::newRow("good after bad") << QByteArray("\xFF\x8C\x63") << QString(bad + QStringLiteral("똠"));
}

void TestCodec::invalidCp949() {
    QFETCH(QByteArray, cp949);
    QFETCH(QString, text);
    QCOMPARE(fromCp949(cp949), text);
    QCOMPARE(cp949ToUtf8(cp949), text.toUtf8());
    // The converter is kept between calls: what a broken input left behind is not carried on.
    QCOMPARE(fromCp949(QByteArray("\xB0\xA1")), QStringLiteral("가"));
}

void TestCodec::unencodableText_data() {
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("cp949");
    QTest::newRow("emoji between syllables")
        << QByteArray("\xEA\xB0\x80\xF0\x9F\x98\x80\xEB\x98\xA0") << QByteArray("\xB0\xA1?\x8C\x63");
    // A stray byte of broken UTF-8 must not swallow the character after it.
    QTest::newRow("stray continuation byte") << QByteArray("\x80" "A") << QByteArray("?A");
    QTest::newRow("lead byte before ascii") << QByteArray("\xEA" "AB") << QByteArray("?AB");
    QTest::newRow("truncated at the end") << QByteArray("A\xEA\xB0") << QByteArray("A?");
}

void TestCodec::unencodableText() {
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, cp949);
    QCOMPARE(toCp949(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))), cp949);
    QCOMPARE(toCp949("가"), QByteArray("\xB0\xA1"));
}

void TestCodec::longInput() {
    // Longer than the converter's 4 KiB buffer, with an extended syllable across its edges.
    QString text;
    QByteArray expected;
    for (int i = 0; i < 3000; ++i) {
        text += QStringLiteral("똠a");
        expected += QByteArray("\x8C\x63" "a");
    }
    QCOMPARE(toCp949(text), expected);
    QCOMPARE(fromCp949(expected), text);
}

QTEST_GUILESS_MAIN(TestCodec)
#include "test_codec.moc"
