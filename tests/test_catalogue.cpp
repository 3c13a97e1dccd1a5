/*
 * Checks three lookups against fixed expectations: message codes turned into CP949 descriptions,
 * socket error kinds turned into CP949 text, and bank response codes looked up in an
 * ErrorCodeTable image. Description rows compare whole byte arrays, so blank padding to 34 bytes
 * counts as much as the text. Each response row builds its own table through errorTable and then
 * asks both findRespText and respCodeText. Those two show the fallback order: the bank's own
 * entry, then the generic bank "00" entry, then the response code itself.
 */
#include "message/catalogue.h"

#include "platform/codec.h"
#include "settings/settings_files.h"

#include <QtTest>

#include <memory>
#include <set>

using namespace karvent;

namespace {

// Converts to CP949 and pads with blanks to 34 bytes. qMax keeps the blank count from going
// negative, so a 35-byte text is left as it is. A 12-byte text gets 22 blanks, which matches the
// "0100100 bytes" row.
QByteArray padded(const char* utf8) {
    QByteArray t = toCp949(utf8);
    return t + QByteArray(qMax<qsizetype>(0, 34 - t.size()), ' ');
}

// An ErrorCode.dat image from "bank|resp|text" rows, in file order.
std::unique_ptr<ErrorCodeTable> errorTable(const QStringList& rows) {
    auto t = std::make_unique<ErrorCodeTable>();
    for (int i = 0; i < rows.size(); ++i) {
        const QStringList parts = rows[i].split(QLatin1Char('|'));
        // Entry i starts at i * kEntrySize. Its bank, response and text fields go at offsets 0, 3
        // and 8, with widths 2, 4 and 32. Slots past the last row stay as a fresh ErrorCodeTable
        // leaves them.
        char* entry = &t->bytes[static_cast<size_t>(i * ErrorCodeTable::kEntrySize)];
        writeCounted(entry, 2, toCp949(parts[0]));
        writeCounted(entry + 3, 4, toCp949(parts[1]));
        writeCounted(entry + 8, 32, toCp949(parts[2]));
    }
    return t;
}

}  // namespace

class TestCatalogue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Known codes expect a padded description. Unknown codes expect the unknown text with the code
    // quoted in parentheses exactly as passed, blanks and letters included. Zero codes expect an
    // empty array.
    void descriptions_data() {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QByteArray>("expected");

        // The bytes spelled out once, so the codec is not the only witness.
        QTest::newRow("0100100 bytes") << QByteArray("0100100")
            << QByteArray::fromHex("b4e7c7e0c0ccc3bcc0c7b7da") + QByteArray(22, ' ');
        QTest::newRow("without leading zero") << QByteArray("100100") << padded("당행이체의뢰");
        QTest::newRow("35 bytes, unpadded") << QByteArray("0610501")
            << QByteArray::fromHex("bcf6b3b3b0e8c1c2b5eeb7cf2fc7d8c1f620b0e1b0fa28c0fcb1ddb9fd20c0fbbfeb29");
        QTest::newRow("test call") << QByteArray("0800800") << padded("테스트 콜");
        QTest::newRow("shares 0200900's text") << QByteArray("0200901") << padded("조흥 가상계좌명세통지");
        QTest::newRow("32 bytes") << QByteArray("0210971") << padded("조흥 가상계좌명세통지결번요구 결과");
        QTest::newRow("as written") << QByteArray("0800900") << padded("외화엄무종료 요구");
        QTest::newRow("last") << QByteArray("0811100") << padded("국민은행 업무 재개시 결과");
        // "0000000" and "0" both give nothing, so the code is taken by its numeric value rather
        // than its spelling.
        QTest::newRow("zero") << QByteArray("0000000") << QByteArray();
        QTest::newRow("short zero") << QByteArray("0") << QByteArray();
        // 0800800 is catalogued, but 0810800 is not, so the reply to the test call gets the
        // unknown text.
        QTest::newRow("reply of test call is unknown") << QByteArray("0810800")
            << QByteArray::fromHex("becbbcf6bef8c0bd2028") + "0810800)";
        QTest::newRow("received but not catalogued") << QByteArray("0810310") << toCp949("알수없음 (0810310)");
        QTest::newRow("letters, as given") << QByteArray("ABCDEFG") << toCp949("알수없음 (ABCDEFG)");
        // The leading blank is read away as a number would be, so this finds the same entry as
        // 0800100. A blank inside the code (next row) makes it unknown instead.
        QTest::newRow("leading blank, read as a number") << QByteArray(" 800100") << padded("업무 개시 요구");
        QTest::newRow("blank inside") << QByteArray("0800 100") << toCp949("알수없음 (0800 100)");
        QTest::newRow("empty") << QByteArray() << toCp949("알수없음 ()");
    }
    void descriptions() {
        QFETCH(QByteArray, code);
        QFETCH(QByteArray, expected);
        QCOMPARE(messageTypeName(code), expected);
    }

    // Transcription faults in the table: a wrong or missing code breaks a request/result
    // pair, a wrong text its width.
    void catalogueShape() {
        const auto cat = messageCatalogue();
        // The catalogue must hold exactly 97 entries.
        QCOMPARE(cat.size(), size_t(97));
        std::set<int> codes;
        for (const CatalogueEntry& e : cat) QVERIFY2(codes.insert(e.code).second, "duplicate code");
        for (const CatalogueEntry& e : cat) {
            // This is the third digit of the 7-digit form, and it must be 0 (a request) or 1 (a
            // result). For 800100, 800100 / 10000 % 10 = 80 % 10 = 0, and its result must be
            // 800100 + 10000 = 810100. The test call 800800 is the one request exempted.
            const int third = e.code / 10000 % 10;
            QVERIFY2(third == 0 || third == 1, qPrintable(QString::number(e.code)));
            if (third == 0 && e.code != 800800) {
                QVERIFY2(codes.count(e.code + 10000), qPrintable(QStringLiteral("%1 has no result").arg(e.code)));
            }
            // The catalogue stores plain ints, so 800100 is written back as "0800100" before it is
            // looked up.
            const QByteArray name = messageTypeName(QByteArray::number(e.code).rightJustified(7, '0'));
            // 610501's text is 35 bytes and so escapes padding; every other name must come out at
            // 34.
            QCOMPARE(name.size(), e.code == 610501 ? 35 : 34);
            QCOMPARE(name.trimmed(), toCp949(e.utf8));
        }
        QVERIFY(!codes.count(810800));
    }

    // Kinds 0 to 4 have their own wording. Kinds 5, 6 and -1 all fall to the unknown wording, and
    // the number is printed as given, negatives included.
    void socketErrors_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("general") << 0 << 0 << QStringLiteral("일반 오류 발생 (0)");
        QTest::newRow("send") << 1 << 32 << QStringLiteral("송신 오류 발생 (32)");
        QTest::newRow("receive") << 2 << 104 << QStringLiteral("수신 오류 발생 (104)");
        QTest::newRow("connect") << 3 << 111 << QStringLiteral("접속 실패 (111)");
        QTest::newRow("disconnect") << 4 << 10053 << QStringLiteral("접속 단절 (10053)");
        QTest::newRow("accept") << 5 << 24 << QStringLiteral("알 수 없는 오류 발생 (24)");
        QTest::newRow("lookup") << 6 << 0 << QStringLiteral("알 수 없는 오류 발생 (0)");
        QTest::newRow("negative kind") << -1 << 7 << QStringLiteral("알 수 없는 오류 발생 (7)");
        QTest::newRow("negative number") << 3 << -1 << QStringLiteral("접속 실패 (-1)");
    }
    void socketErrors() {
        QFETCH(int, kind);
        QFETCH(int, number);
        QFETCH(QString, expected);
        QCOMPARE(socketErrorText(kind, number), toCp949(expected));
    }

    // "own" holds what findRespText returns, which is only the exact bank's entry. "expected"
    // holds what respCodeText returns after falling back to bank "00" and then to the response
    // code. An entry with empty text is treated as absent, and among duplicates the first in file
    // order wins.
    void responseTexts_data() {
        QTest::addColumn<QStringList>("table");
        QTest::addColumn<QString>("bank");
        QTest::addColumn<QString>("resp");
        QTest::addColumn<QString>("own");       // findRespText(bank, resp)
        QTest::addColumn<QString>("expected");  // respCodeText(bank, resp)

        const QString own = QStringLiteral("03|0012|자행 잔액부족");
        const QString generic = QStringLiteral("00|0012|잔액부족");
        QTest::newRow("own wins") << QStringList{generic, own} << "03" << "0012"
                                  << "자행 잔액부족" << "자행 잔액부족";
        QTest::newRow("generic") << QStringList{QStringLiteral("05|0012|타행"), generic} << "03" << "0012"
                                 << "" << "잔액부족";
        QTest::newRow("neither: the code") << QStringList{QStringLiteral("03|0013|다른 코드")} << "03" << "0012"
                                           << "" << "0012";
        QTest::newRow("empty table") << QStringList{} << "03" << "0000" << "" << "0000";
        QTest::newRow("empty own text falls through") << QStringList{QStringLiteral("03|0012|"), generic}
                                                      << "03" << "0012" << "" << "잔액부족";
        QTest::newRow("empty generic text too") << QStringList{QStringLiteral("03|0012|"), QStringLiteral("00|0012|")}
                                                << "03" << "0012" << "" << "0012";
        QTest::newRow("first of two") << QStringList{QStringLiteral("03|0012|첫째"), QStringLiteral("03|0012|둘째")}
                                      << "03" << "0012" << "첫째" << "첫째";
        QTest::newRow("bank compared exactly") << QStringList{QStringLiteral("3|0012|짧은 코드"), generic}
                                               << "03" << "0012" << "" << "잔액부족";
        QTest::newRow("response compared exactly") << QStringList{QStringLiteral("03|012|짧은 코드")}
                                                   << "03" << "0012" << "" << "0012";
        QTest::newRow("generic asked directly") << QStringList{generic} << "00" << "0012"
                                                << "잔액부족" << "잔액부족";
    }
    void responseTexts() {
        QFETCH(QStringList, table);
        QFETCH(QString, bank);
        QFETCH(QString, resp);
        QFETCH(QString, own);
        QFETCH(QString, expected);
        const auto t = errorTable(table);
        // toLatin1 passes the ASCII bank and response codes through as bytes. The expected texts
        // go through toCp949 because the table stores CP949.
        QCOMPARE(findRespText(*t, bank.toLatin1(), resp.toLatin1()), toCp949(own));
        QCOMPARE(respCodeText(*t, bank.toLatin1(), resp.toLatin1()), toCp949(expected));
    }

    // The table holds 256 entries; the last one is searched too.
    void lastEntryFound() {
        // Only slot 255 is filled. Bank "11" has no entry of its own, so the answer can come only
        // from the generic "00" lookup reaching the final slot.
        auto t = std::make_unique<ErrorCodeTable>();
        char* last = &t->bytes[static_cast<size_t>(255 * ErrorCodeTable::kEntrySize)];
        writeCounted(last, 2, "00");
        writeCounted(last + 3, 4, "9999");
        writeCounted(last + 8, 32, toCp949("마지막"));
        QCOMPARE(respCodeText(*t, "11", "9999"), toCp949("마지막"));
    }
};

QTEST_GUILESS_MAIN(TestCatalogue)
#include "test_catalogue.moc"
