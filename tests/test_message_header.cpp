/*
 * Tests the header helpers a relay uses on fixed-width messages: turning a type code into a number
 * and that number into an inbound message and body length, reading and writing named header fields
 * at fixed offsets, building a reply from a request, and recognising a normal response code. The
 * tests assume a 120-byte header: every known body length plus 120 must equal the message length,
 * and a reply needs at least 120 bytes. distinctMessage gives each test a message where a shifted
 * or swapped field changes the bytes read.
 */
#include "message/header.h"

#include <QtTest>

using namespace karvent;

class TestMessageHeader : public QObject {
    Q_OBJECT

private:
    // A 350-byte message whose every byte differs from its neighbours, so a field
    // written one position off or two fields mixed up show.
    static QByteArray distinctMessage(const QByteArray& type, int length = 350) {
        QByteArray m(length, '\0');
        // The bytes cycle through 90 printable characters from '!', so byte 0 is '!' and byte 89
        // is 'z'. Two positions fewer than 90 apart never hold the same byte, so the two party ids
        // 10 bytes apart always differ.
        for (int i = 0; i < length; ++i) m[i] = static_cast<char>('!' + i % 90);
        // Every caller passes a 7-byte type, so the replacement keeps the length and only fills
        // the MsgType field.
        m.replace(58, 7, type);
        return m;
    }

private Q_SLOTS:
    void typeCodeLengths_data() {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<int>("value");
        // messageLength is compared against value_or(0), so 0 stands for a value with no known
        // length.
        QTest::addColumn<int>("messageLength");  // 0: no body length, the header is the message

        QTest::newRow("business start") << QByteArray("0800100") << 800100 << 350;
        QTest::newRow("reply of end, not in catalogue") << QByteArray("0810310") << 810310 << 350;
        // 370 is a 250-byte body plus the 120-byte header; 350 and 2070 likewise hold 230 and 1950
        // bytes of body.
        QTest::newRow("250-byte body") << QByteArray("0710700") << 710700 << 370;
        // All ten long bodies: a code missing here would cut a 1950-byte body into headers.
        for (const char* c : {"0110700", "0110740", "0117100", "0200700", "0210740", "0300700",
                              "0300800", "0310740", "0310840", "0617300"}) {
            // The expected value is the code read as a number, e.g. "0110700" gives 110700.
            QTest::newRow(c) << QByteArray(c) << QByteArray(c).toInt() << 2070;
        }
        QTest::newRow("leading zero dropped") << QByteArray("100320") << 100320 << 350;
        QTest::newRow("extra leading zeros") << QByteArray("000200901") << 200901 << 350;
        // Zero parses as a number but has no length.
        QTest::newRow("zero") << QByteArray("0000000") << 0 << 0;
        QTest::newRow("sent but never received") << QByteArray("0100100") << 100100 << 0;
        QTest::newRow("test call reply") << QByteArray("0810800") << 810800 << 0;
        // Text that is not a number gives -1, which has no length either.
        QTest::newRow("letters") << QByteArray("ABCDEFG") << -1 << 0;
        QTest::newRow("digit then letter") << QByteArray("080010O") << -1 << 0;
        // Decimal text: leading blanks and one sign are allowed, nothing else.
        QTest::newRow("leading blank") << QByteArray(" 800100") << 800100 << 350;
        QTest::newRow("leading blank, long body") << QByteArray(" 310840") << 310840 << 2070;
        QTest::newRow("plus sign") << QByteArray("+800100") << 800100 << 350;
        QTest::newRow("blanks then a sign") << QByteArray("  +710700") << 710700 << 370;
        // A minus sign is read, and the negative value has no length.
        QTest::newRow("minus sign") << QByteArray("-800100") << -800100 << 0;
        QTest::newRow("trailing blank") << QByteArray("800100 ") << -1 << 0;
        QTest::newRow("blank after the sign") << QByteArray("+ 800100") << -1 << 0;
        QTest::newRow("two signs") << QByteArray("+-800100") << -1 << 0;
        QTest::newRow("sign alone") << QByteArray("      +") << -1 << 0;
        // Only spaces count as leading blanks; a tab makes the code unreadable.
        QTest::newRow("tab before the digits") << QByteArray("\t800100") << -1 << 0;
        QTest::newRow("blanks") << QByteArray("       ") << -1 << 0;
        QTest::newRow("empty") << QByteArray() << -1 << 0;
        // Any count of leading zeros is read, even when the text is longer than an int has digits.
        QTest::newRow("many leading zeros") << QByteArray("0000000000000800100") << 800100 << 350;
        // A value beyond the int range gives -1 rather than a wrapped number.
        QTest::newRow("too long for an int") << QByteArray("99999999999") << -1 << 0;
    }
    void typeCodeLengths() {
        QFETCH(QByteArray, code);
        QFETCH(int, value);
        QFETCH(int, messageLength);
        QCOMPARE(msgTypeValue(code), value);
        // The parsed value goes straight into the length lookups, so -1 and negative values must
        // come back with no length.
        const std::optional<int> len = inboundMessageLength(msgTypeValue(code));
        QCOMPARE(len.value_or(0), messageLength);
        const std::optional<int> body = inboundBodyLength(msgTypeValue(code));
        QCOMPARE(body.has_value(), len.has_value());
        // Body and message length must be known for the same codes and differ by exactly the
        // 120-byte header.
        if (body) QCOMPARE(*body + 120, *len);
    }

    void fieldsByName_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("width");
        QTest::newRow("ServiceCode") << int(Field::ServiceCode) << 12 << 3;
        QTest::newRow("ReplyFlag") << int(Field::ReplyFlag) << 15 << 1;
        QTest::newRow("PartyId1") << int(Field::PartyId1) << 16 << 10;
        QTest::newRow("PartyId2") << int(Field::PartyId2) << 26 << 10;
        QTest::newRow("BankCode") << int(Field::BankCode) << 56 << 2;
        QTest::newRow("MsgType") << int(Field::MsgType) << 58 << 7;
        QTest::newRow("MsgSeqNo") << int(Field::MsgSeqNo) << 65 << 6;
        QTest::newRow("SendDate") << int(Field::SendDate) << 71 << 8;
        QTest::newRow("SendTime") << int(Field::SendTime) << 79 << 6;
        QTest::newRow("RespCode") << int(Field::RespCode) << 85 << 4;
        // UserArea ends at byte 120, the end of the header.
        QTest::newRow("UserArea") << int(Field::UserArea) << 96 << 24;
    }
    void fieldsByName() {
        QFETCH(int, field);
        QFETCH(int, offset);
        QFETCH(int, width);
        // The field travels through the data column as an int and is cast back here.
        const Field f = static_cast<Field>(field);
        const QByteArray m = distinctMessage("0800100");
        // Reading from distinctMessage proves the offset and width: one byte off would return
        // different characters.
        QCOMPARE(karvent::field(m, f), m.mid(offset, width));

        // Writing touches exactly the field's bytes.
        QByteArray w = m;
        // The '#' run is exactly the field width, so any spill shows as a change before or after
        // it.
        QVERIFY(setField(w, f, QByteArray(width, '#')));
        QCOMPARE(w.left(offset), m.left(offset));
        QCOMPARE(w.mid(offset, width), QByteArray(width, '#'));
        QCOMPARE(w.mid(offset + width), m.mid(offset + width));
    }

    void setFieldFitsTheWidth() {
        QByteArray m(120, 'x');
        QVERIFY(setField(m, Field::MsgType, "12"));
        // A shorter value is padded on the right with spaces to the full width.
        QCOMPARE(m.mid(58, 7), QByteArray("12     "));
        QVERIFY(setField(m, Field::MsgType, "0123456789"));
        QCOMPARE(m.mid(58, 7), QByteArray("0123456"));
        // A longer value is cut to the width and leaves MsgSeqNo, starting at 65, untouched.
        QCOMPARE(m.mid(65, 3), QByteArray("xxx"));

        // A message that ends inside the field is not grown or half written.
        QByteArray shortMsg(60, 'x');
        // The 60-byte message ends two bytes into MsgType at 58, so the write is refused and
        // nothing changes.
        QVERIFY(!setField(shortMsg, Field::MsgType, "0800100"));
        QCOMPARE(shortMsg, QByteArray(60, 'x'));
        // Reading returns just the part of the field the message holds, bytes 58 and 59; RespCode
        // at 85 lies wholly beyond the end and reads empty.
        QCOMPARE(field(shortMsg, Field::MsgType), QByteArray("xx"));
        QCOMPARE(field(shortMsg, Field::RespCode), QByteArray());
    }

    // A received 0800300: every byte of the reply checked against the request.
    void replyToBusinessEnd() {
        QByteArray request = distinctMessage("0800300");
        request.replace(16, 10, "PARTYONE01");
        request.replace(26, 10, "partytwo02");
        request.replace(85, 4, "9999");
        // A zero byte in the body shows whether the reply copies all bytes rather than stopping at
        // the first zero.
        request[200] = '\0';  // the body goes back as received, zero bytes included

        // An empty reply type asks makeReply to derive it from the request: here "0800300" becomes
        // "0810300".
        const QByteArray reply = makeReply(request, QByteArray());
        QCOMPARE(reply.size(), request.size());
        QCOMPARE(reply.mid(58, 7), QByteArray("0810300"));
        QCOMPARE(reply.mid(15, 1), QByteArray("2"));
        // The request's "9999" is replaced by the default response code.
        QCOMPARE(reply.mid(85, 4), QByteArray("0000"));
        for (int i = 0; i < reply.size(); ++i) {
            char expected = request[i];
            // The two party ids swap places; every other byte outside type, flag and response code
            // must equal the request.
            if (i >= 16 && i < 26) expected = request[i + 10];
            else if (i >= 26 && i < 36) expected = request[i - 10];
            else if (i >= 58 && i < 65) expected = "0810300"[i - 58];
            else if (i == 15) expected = '2';
            else if (i >= 85 && i < 89) expected = "0000"[i - 85];
            if (reply[i] != expected) {
                // Reports the first differing byte with both values in hex.
                QFAIL(qPrintable(QStringLiteral("byte %1 is 0x%2, expected 0x%3")
                                     .arg(i).arg(uchar(reply[i]), 2, 16, QLatin1Char('0'))
                                     .arg(uchar(expected), 2, 16, QLatin1Char('0'))));
            }
        }
    }

    void replyCodes_data() {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("replyType");
        QTest::addColumn<QByteArray>("respCode");
        QTest::addColumn<QByteArray>("expectedType");
        QTest::addColumn<QByteArray>("expectedResp");

        // An empty replyType is derived by changing the third character from 0 to 1; an empty
        // respCode makes the test call the two-argument overload.
        QTest::newRow("derived, default code") << QByteArray("0200901") << 350 << QByteArray()
                                               << QByteArray() << QByteArray("0210901") << QByteArray("0000");
        QTest::newRow("given code") << QByteArray("0800800") << 350 << QByteArray("0810800")
                                    << QByteArray() << QByteArray("0810800") << QByteArray("0000");
        QTest::newRow("given response code") << QByteArray("0200300") << 350 << QByteArray()
                                             << QByteArray("0012") << QByteArray("0210300") << QByteArray("0012");
        QTest::newRow("long message") << QByteArray("0300700") << 2070 << QByteArray()
                                      << QByteArray() << QByteArray("0310700") << QByteArray("0000");
    }
    void replyCodes() {
        QFETCH(QByteArray, type);
        QFETCH(int, length);
        QFETCH(QByteArray, replyType);
        QFETCH(QByteArray, respCode);
        QFETCH(QByteArray, expectedType);
        QFETCH(QByteArray, expectedResp);
        const QByteArray request = distinctMessage(type, length);
        // Choosing the overload this way checks that the two-argument call fills in "0000" itself.
        const QByteArray reply = respCode.isEmpty() ? makeReply(request, replyType)
                                                    : makeReply(request, replyType, respCode);
        QCOMPARE(reply.size(), length);
        QCOMPARE(field(reply, Field::MsgType), expectedType);
        QCOMPARE(field(reply, Field::RespCode), expectedResp);
        // Everything after the 120-byte header goes back unchanged, the 1950-byte body included.
        QCOMPARE(reply.mid(120), request.mid(120));
    }

    void replyNeedsAHeader() {
        // One byte short of a header gives an empty reply; exactly a header gives a header-only
        // reply.
        QCOMPARE(makeReply(QByteArray(119, '0'), QByteArray()), QByteArray());
        QCOMPARE(makeReply(QByteArray(120, '0'), QByteArray()).size(), 120);
    }

    void normalResponse_data() {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<bool>("normal");
        QTest::newRow("0000") << QByteArray("0000") << true;
        // Four spaces count as normal just as "0000" does.
        QTest::newRow("four spaces") << QByteArray("    ") << true;
        QTest::newRow("error") << QByteArray("0012") << false;
        QTest::newRow("three zeros and a space") << QByteArray("000 ") << false;
        // The code must be four bytes long: three spaces or an empty code are not normal.
        QTest::newRow("three spaces") << QByteArray("   ") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void normalResponse() {
        QFETCH(QByteArray, code);
        QFETCH(bool, normal);
        QCOMPARE(isNormalResp(code), normal);
    }
};

QTEST_GUILESS_MAIN(TestMessageHeader)
#include "test_message_header.moc"
