// The receive kinds against small fixtures: which file each name rule gives, the kind checks,
// the YER writer's branches and the fields of the auto replies.
#include "core/journal.h"
#include "inbound/recv_kinds.h"
#include "platform/codec.h"
#include "test_inbound_fixture.h"

#include <QDir>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

// Registering Msg as a metatype lets it sit in QTest data columns and be read back with QFETCH, as
// the tables below do.
Q_DECLARE_METATYPE(karvent::test::Msg)

class TestInboundKinds : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nameRules_data();
    void nameRules();
    void sameDayAppendsAndANewDayStartsANewFile();
    void individualCountersNumberTheFiles();
    void kindChecks_data();
    void kindChecks();
    void yer_data();
    void yer();
    void replies_data();
    void replies();
    void repliesLeaveInMessageOrder_data();
    void repliesLeaveInMessageOrder();
    void acrAndReceiveLogLines();
    void outcomesAreLoggedInMessageOrder();
};

// ---------------------------------------------------------------------------------------

void TestInboundKinds::nameRules_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Msg>("msg");
    // Passed to setUserDefine: whether a kind that names files by user may use the user name from
    // offsets 101..117.
    QTest::addColumn<bool>("userDefine");
    // Passed to setSaveSilgleTran: whether kinds that allow it write one file per message instead
    // of one per day.
    QTest::addColumn<bool>("singleFiles");
    QTest::addColumn<QString>("file");  // in Recv; UTF-8

    // One message with user name "ABC", shared by the rows that check the user-name rule against
    // both settings.
    const Msg ker = Msg().t("0810100").user("ABC");
    // YEKR is dated even with both settings on, so neither the user name nor single files change
    // its rule.
    QTest::newRow("D: dated") << QByteArray("YEKR") << Msg().t("0210640").svc("DY2").user("ABC") << true << true
                              << "YEKR20240105.dat";
    QTest::newRow("U off: dated") << QByteArray("KER") << ker << false << false << "KER20240105.dat";
    // With userDefine on, the name is the user field itself plus ".dat".
    QTest::newRow("U on: the user's name") << QByteArray("KER") << ker << true << false << "ABC.dat";
    QTest::newRow("U on, Korean name") << QByteArray("KER") << Msg().t("0810100").user(K("가나 다")) << true << false
                                       << QStringLiteral("가나 다.dat");
    // A blank user field falls back to the clock: the fake 2024-01-05 09:30:00.000 gives
    // 20240105093000000.
    QTest::newRow("U on, blank name: the moment") << QByteArray("KER") << Msg().t("0810100") << true << false
                                                  << "20240105093000000.dat";
    // EX_RSR ignores userDefine; only singleFiles moves it off the dated name.
    QTest::newRow("S off: dated") << QByteArray("EX_RSR") << Msg().t("0300700") << true << false
                                  << "EX_RSR20240105.dat";
    // One file per message: the moment, then a three-digit counter, here 000 for the first EX_RSR
    // file.
    QTest::newRow("S on: individual") << QByteArray("EX_RSR") << Msg().t("0300700") << false << true
                                      << "EX_RSR20240105093000000000.dat";
    // A list named by its type code is filed as the code, an underscore, then the date.
    QTest::newRow("T: by type code") << QByteArray("0811100") << Msg().t("0811100") << true << true
                                     << "0811100_20240105.dat";
    QTest::newRow("0617300 filed by type code") << QByteArray("0617300") << Msg().t("0617300") << true << true
                                                << "0617300_20240105.dat";
    QTest::newRow("0300900 filed by type code") << QByteArray("0300900") << Msg().t("0300900") << true << true
                                                << "0300900_20240105.dat";
    // 0710700 has a 250-byte body, so its record is 120 + 250 + 2 = 372 bytes.
    QTest::newRow("372-byte kind") << QByteArray("EX_RTR") << Msg().t("0710700") << true << true
                                   << "EX_RTR20240105.dat";
}

void TestInboundKinds::nameRules() {
    QFETCH(QByteArray, list);
    QFETCH(Msg, msg);
    QFETCH(bool, userDefine);
    QFETCH(bool, singleFiles);
    QFETCH(QString, file);

    // Each row gets a fresh harness, so counters, settings and files never carry over between
    // rows.
    InboundHarness h;
    h.ctx.settings.config.setUserDefine(userDefine);
    h.ctx.settings.config.setSaveSilgleTran(singleFiles);
    QVERIFY(h.add(list, msg));
    // Appending only stores the message; nothing reaches Recv until flush runs the writer.
    h.writer.flush();

    QCOMPARE(h.recvFiles(), QStringList{file});
    const QByteArray rec = h.recv(file);
    // A record is the message bytes exactly as received plus CR LF.
    QCOMPARE(rec, record(msg));
    QCOMPARE(rec.size(), findKind(list)->recordLength);
    // Flush consumes every stored message, so the store is empty afterwards.
    QCOMPARE(h.store.count(), 0);
    // The receive log names the file, except for the 372-byte kind.
    QCOMPARE(h.recvFileLog().contains("Recv File Save : [" + toCp949(h.recvPath(file)) + "]"), list != "EX_RTR");
}

void TestInboundKinds::sameDayAppendsAndANewDayStartsANewFile() {
    InboundHarness h;
    const Msg a = Msg().t("0800300").sq("000001"), b = Msg().t("0800300").sq("000002"), c = Msg().t("0800300").sq("000003");
    // Two messages in one flush and a third in a later one must all end up in the same dated file,
    // in order.
    QVERIFY(h.add("V_JE", a));
    QVERIFY(h.add("V_JE", b));
    h.writer.flush();
    QVERIFY(h.add("V_JE", c));
    h.writer.flush();
    QCOMPARE(h.recv("V_JE20240105.dat"), record(a) + record(b) + record(c));

    // One second past midnight on the next day, so the date part of the name changes to 20240106.
    h.clock.set(QDateTime(QDate(2024, 1, 6), QTime(0, 0, 1)));
    QVERIFY(h.add("V_JE", a));
    h.writer.flush();
    QCOMPARE(h.recv("V_JE20240106.dat"), record(a));

    // A receive folder changed in the settings takes the next record, the same day.
    const QString moved = h.root.path("Moved/"), before = h.recvPath("V_JE20240106.dat");
    QVERIFY(QDir().mkpath(moved));
    // The path is changed on the live context without a restart, so the writer must read it on
    // each write.
    h.ctx.paths.recvDir = moved;
    QVERIFY(h.add("V_JE", b));
    h.writer.flush();
    QCOMPARE(readAll(moved + "V_JE20240106.dat"), record(b));
    // The earlier file keeps only its own record; nothing is moved or copied to the new folder.
    QCOMPARE(readAll(before), record(a));
}

void TestInboundKinds::individualCountersNumberTheFiles() {
    InboundHarness h;
    h.ctx.settings.config.setSaveSilgleTran(true);
    // Sequence numbers 000000 to 000002, so each file can be matched to its message.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(h.add("EX_RSR", Msg().t("0300700").sq("00000" + QByteArray::number(i))));
        QVERIFY(h.add("YER", Yer("01").sq("00000" + QByteArray::number(i))));
    }
    // Presetting the BOR counter to 1000 shows the number is padded to at least three digits, not
    // cut: the name ends in 1000.
    h.ctx.individual[CntBOR] = 1000;
    QVERIFY(h.add("BOR", Msg().t("0200400")));
    h.writer.flush();

    const QString stamp = QStringLiteral("20240105093000000");
    // Sorted by name, as recvFiles lists them; EX_RSR numbers from 000 and YER from 001 in a fresh
    // harness.
    QCOMPARE(h.recvFiles(), (QStringList{"BOR" + stamp + "1000.dat", "EX_RSR" + stamp + "000.dat",
                                         "EX_RSR" + stamp + "001.dat", "EX_RSR" + stamp + "002.dat",
                                         "YER" + stamp + "001.dat", "YER" + stamp + "002.dat",
                                         "YER" + stamp + "003.dat"}));
    // The second EX_RSR file holds the second message, so numbers follow the order of appending.
    QCOMPARE(h.recv("EX_RSR" + stamp + "001.dat"), record(Msg().t("0300700").sq("000001")));
    // Each counter ends one past the last number it gave: YER used 1..3 and is left at 4.
    QCOMPARE(h.ctx.individual[CntYER], 4);
    QCOMPARE(h.ctx.individual[CntEX_RSR], 3);
}

// ---------------------------------------------------------------------------------------

void TestInboundKinds::kindChecks_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Msg>("msg");
    QTest::addColumn<bool>("accepted");
    // The good message follows the checked one, showing a rejection does not stop the list.
    QTest::addColumn<Msg>("good");  // a message the kind takes, behind the one checked

    const Msg idr = Msg().t("0110100").svc("DY2"), exRor = Msg().t("0110700"), ker = Msg().t("0810100"),
              rgkr = Msg().t("0310840");
    QTest::newRow("IDR takes DY2") << QByteArray("IDR") << idr << true << idr;
    // Msg(idr) copies the base row, so changing the service leaves idr as it was for the good
    // column.
    QTest::newRow("IDR refuses VAS") << QByteArray("IDR") << Msg(idr).svc("VAS") << false << idr;
    QTest::newRow("EX_ROR takes VAS") << QByteArray("EX_ROR") << exRor << true << exRor;
    // The service check is case-sensitive: lower-case "vas" is refused where "VAS" is taken.
    QTest::newRow("EX_ROR refuses vas") << QByteArray("EX_ROR") << Msg(exRor).svc("vas") << false << exRor;
    QTest::newRow("KER takes its code, any service") << QByteArray("KER") << Msg(ker).svc("XYZ") << true << ker;
    QTest::newRow("KER refuses another code") << QByteArray("KER") << Msg(ker).t("0810300") << false << ker;
    QTest::newRow("EX_RGKR: VAS and its code") << QByteArray("EX_RGKR") << rgkr << true << rgkr;
    QTest::newRow("EX_RGKR: VAS, another code") << QByteArray("EX_RGKR") << Msg(rgkr).t("0310740") << false << rgkr;
    // EX_RGKR needs both the VAS service and its own code; either one alone is refused.
    QTest::newRow("EX_RGKR: its code, DY2") << QByteArray("EX_RGKR") << Msg(rgkr).svc("DY2") << false << rgkr;
    // A list named by a type code takes its message whatever the service says.
    QTest::newRow("type-code list: no check") << QByteArray("0811100") << Msg().t("0811100").svc("???") << true
                                              << Msg().t("0811100");
}

void TestInboundKinds::kindChecks() {
    QFETCH(QByteArray, list);
    QFETCH(Msg, msg);
    QFETCH(bool, accepted);
    QFETCH(Msg, good);

    InboundHarness h;
    // Distinct sequence numbers let the month log be searched for each message by itself.
    msg = msg.sq("000777");
    good = good.sq("000778");
    QVERIFY(h.add(list, msg));
    QVERIFY(h.add(list, good));
    h.writer.flush();

    // A rejected message is still removed from the store; it is logged, not retried.
    QCOMPARE(h.store.count(), 0);
    // The good message is always written, so there is exactly one file whether or not the first
    // was taken.
    QCOMPARE(h.recvFiles().size(), 1);
    const QByteArray written = h.recv(h.recvFiles().first());
    // A rejected message leaves an error line naming it; the next one is still written.
    QCOMPARE(written, accepted ? record(msg) + record(good) : record(good));
    QCOMPARE(h.monthLog().contains(" Err --> 000777\r\n"), !accepted);
    // An accepted message of these kinds leaves no line naming its sequence number.
    QVERIFY(!h.monthLog().contains("000778"));
}

// ---------------------------------------------------------------------------------------

void TestInboundKinds::yer_data() {
    QTest::addColumn<Msg>("msg");
    QTest::addColumn<bool>("kukminReturn");
    QTest::addColumn<bool>("singleFiles");
    // An empty name means the message must be rejected: no file and an error line.
    QTest::addColumn<QString>("file");    // empty: rejected
    QTest::addColumn<QByteArray>("resp");  // RespCode of the reply; empty: no reply

    const QString day = QStringLiteral("YER20240105.dat");
    // TxKind must read as a number other than zero: "00", letters, a trailing blank and a bare
    // sign are refused, while "+1", "-1" and " 1" pass.
    QTest::newRow("TxKind 00: rejected") << Yer("00") << false << false << QString() << QByteArray();
    QTest::newRow("TxKind letters: rejected") << Yer("AB") << false << false << QString() << QByteArray();
    QTest::newRow("TxKind 1 and a blank: rejected") << Yer("1 ") << false << false << QString() << QByteArray();
    QTest::newRow("TxKind +1: written, 0000") << Yer("+1").bk("20") << false << false << day << QByteArray("0000");
    QTest::newRow("TxKind -1: written, 0000") << Yer("-1").bk("20") << false << false << day << QByteArray("0000");
    QTest::newRow("TxKind sign alone: rejected") << Yer(" +") << false << false << QString() << QByteArray();
    // Inside the YER list the type code is still checked: 0200301 is refused.
    QTest::newRow("another code: rejected") << Yer("01").t("0200301") << false << false << QString() << QByteArray();
    // TxKind 13 from bank 04 goes to its own YER_C file and gets no reply, even with single files
    // on.
    QTest::newRow("13, bank 04: YER_C, no reply") << Yer("13").bk("04") << false << true << "YER_C20240105.dat"
                                                 << QByteArray();
    // Bank 81 with TxKind 13 is answered with 4060 and still written to the dated file despite
    // single files.
    QTest::newRow("13, bank 81: 4060, dated even with single files") << Yer("13").bk("81") << false << true << day
                                                                     << QByteArray("4060");
    QTest::newRow("14, bank 20: 0000") << Yer("14").bk("20") << false << false << day << QByteArray("0000");
    // A leading blank is read as TxKind 1; with KukminReturn on, bank 04 then gets no reply.
    QTest::newRow("1, VAS 04, KukminReturn on: no reply") << Yer(" 1").bk("04") << true << false << day
                                                         << QByteArray();
    QTest::newRow("1, VAS 04, KukminReturn off: 0000") << Yer("01").bk("04") << false << false << day
                                                      << QByteArray("0000");
    // PartyId2 is compared without its blanks: "  BKDR430 " still counts as BKDR430.
    QTest::newRow("1, VAS 11, BKDR430: 0000") << Yer("01").bk("11").p2("  BKDR430 ") << false << false << day
                                             << QByteArray("0000");
    QTest::newRow("1, VAS 11, another party: no reply") << Yer("01").bk("11").p2("OTHER") << false << false << day
                                                       << QByteArray();
    // Under DY2 the bank-11 party check does not apply, so any party is answered.
    QTest::newRow("1, DY2 11: 0000") << Yer("01").bk("11").svc("DY2").p2("OTHER") << false << false << day
                                    << QByteArray("0000");
    // TxKind 2 with single files gets an individual file, the first YER number being 001.
    QTest::newRow("2, single files: individual") << Yer("02").bk("20") << false << true
                                                 << "YER20240105093000000001.dat" << QByteArray("0000");
}

void TestInboundKinds::yer() {
    QFETCH(Msg, msg);
    QFETCH(bool, kukminReturn);
    QFETCH(bool, singleFiles);
    QFETCH(QString, file);
    QFETCH(QByteArray, resp);

    InboundHarness h;
    h.ctx.settings.config.setKukminReturn(kukminReturn);
    h.ctx.settings.config.setSaveSilgleTran(singleFiles);
    // Every row uses 004242, so the error line can be looked up by that number.
    QVERIFY(h.add("YER", msg.sq("004242")));
    h.writer.flush();

    QCOMPARE(h.store.count(), 0);
    if (file.isEmpty()) {
        QVERIFY(h.recvFiles().isEmpty());
        QVERIFY(h.monthLog().contains(" Err --> 004242\r\n"));
    } else {
        QCOMPARE(h.recvFiles(), QStringList{file});
        QCOMPARE(h.recv(file), record(msg.sq("004242")));
    }
    // At most one reply is queued per message; an empty resp means none.
    QCOMPARE(h.ctx.sendQueue.size(), resp.isEmpty() ? 0 : 1);
    if (!resp.isEmpty()) {
        const QByteArray reply = h.ctx.sendQueue.head();
        // Every YER reply has type 0210300, whatever TxKind the request had.
        QCOMPARE(field(reply, Field::MsgType), QByteArray("0210300"));
        QCOMPARE(field(reply, Field::RespCode), resp);
        // The harness counts only calls that ask for a disconnected line, so a queued reply must
        // make at least one such call.
        QVERIFY(h.pacingCalls > 0);
    }
    // The dated YER file of TxKind 13 and 14 is named in the main log before it is written.
    if (resp == "4060") QVERIFY(h.root.mainLog().contains(toCp949(h.recvPath(file))));
}

// ---------------------------------------------------------------------------------------

void TestInboundKinds::replies_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Msg>("msg");
    QTest::addColumn<QByteArray>("replyType");

    // Each reply type is the request type with its third digit raised by one: 0800100 gives
    // 0810100.
    QTest::newRow("V_KE") << QByteArray("V_KE") << Msg().t("0800100") << QByteArray("0810100");
    QTest::newRow("V_JE") << QByteArray("V_JE") << Msg().t("0800300") << QByteArray("0810300");
    QTest::newRow("TESTCALL") << QByteArray("TESTCALL") << Msg().t("0800800") << QByteArray("0810800");
    QTest::newRow("TI") << QByteArray("TI") << Msg().t("0100320") << QByteArray("0110320");
    QTest::newRow("IXR") << QByteArray("IXR") << Msg().t("0400100") << QByteArray("0410100");
    QTest::newRow("EX_RYR, 2070 bytes") << QByteArray("EX_RYR") << Msg().t("0200700") << QByteArray("0210700");
    QTest::newRow("EX_RSR, 2070 bytes") << QByteArray("EX_RSR") << Msg().t("0300700") << QByteArray("0310700");
    QTest::newRow("EX_RGR") << QByteArray("EX_RGR") << Msg().t("0300800") << QByteArray("0310800");
    QTest::newRow("V_YER") << QByteArray("V_YER") << Msg().t("0200900") << QByteArray("0210900");
    QTest::newRow("V_YERNew") << QByteArray("V_YERNew") << Msg().t("0200901") << QByteArray("0210901");
    QTest::newRow("BOR") << QByteArray("BOR") << Msg().t("0200400") << QByteArray("0210400");
    QTest::newRow("EL_CUSR") << QByteArray("EL_CUSR") << Msg().t("0200600") << QByteArray("0210600");
    // KER is filed but never answered.
    QTest::newRow("no reply: KER") << QByteArray("KER") << Msg().t("0810100") << QByteArray();
}

void TestInboundKinds::replies() {
    QFETCH(QByteArray, list);
    QFETCH(Msg, msg);
    QFETCH(QByteArray, replyType);

    InboundHarness h;
    // The incoming RespCode 9999 proves the reply sets 0000 itself, and the body text marks where
    // the body starts.
    const QByteArray in = msg.rc("9999").b("BODY-START").bytes();
    QVERIFY(h.store.append(list, in));
    h.writer.flush();

    // The file gets the message as received, never the reply.
    QCOMPARE(h.recv(h.recvFiles().value(0)), in + "\r\n");
    QCOMPARE(h.ctx.sendQueue.size(), replyType.isEmpty() ? 0 : 1);
    if (replyType.isEmpty()) return;

    const QByteArray reply = h.ctx.sendQueue.head();
    // A reply keeps the request's length, body included.
    QCOMPARE(reply.size(), in.size());
    QCOMPARE(field(reply, Field::MsgType), replyType);
    QCOMPARE(field(reply, Field::ReplyFlag), QByteArray("2"));
    // The two party ids trade places in the reply.
    QCOMPARE(field(reply, Field::PartyId1), field(in, Field::PartyId2));
    QCOMPARE(field(reply, Field::PartyId2), field(in, Field::PartyId1));
    QCOMPARE(field(reply, Field::RespCode), QByteArray("0000"));
    // Everything else as received; the TI reply also says "2" at byte 128.
    QByteArray expected = makeReply(in, replyType, "0000");
    if (list == "TI") expected[128] = '2';
    QCOMPARE(reply, expected);
    QCOMPARE(reply.left(12), in.left(12));
    // Bytes 0..11 and 36..55 of the header come through as received.
    QCOMPARE(reply.mid(36, 20), in.mid(36, 20));
    // From byte 89 on all is as received, except that TI writes '2' at byte 128 between bytes
    // 89..127 and 129 onwards.
    QCOMPARE(reply.mid(89), list == "TI" ? in.mid(89, 39) + '2' + in.mid(129) : in.mid(89));
    QVERIFY(h.pacingCalls > 0);

    // Queued in the journal too: a restart sends it.
    SendQueue again(&h.ctx.journal);
    // A fresh queue on the same journal restores exactly the one reply, so queueing also persists
    // it.
    QCOMPARE(again.restore(), 1);
    QCOMPARE(again.head(), reply);
}

void TestInboundKinds::repliesLeaveInMessageOrder_data() {
    QTest::addColumn<QList<Msg>>("msgs");  // YER messages; their sequence numbers are 1, 2, ...
    QTest::addColumn<bool>("blocked");     // the day's YER files cannot be opened at first
    QTest::addColumn<QByteArrayList>("whileBlocked");  // sequence numbers of the replies then
    QTest::addColumn<QByteArrayList>("replies");       // of all replies in the end

    // TxKind 13 and 14 queue their reply before the record, the others after it.
    const Msg after = Yer("01").bk("20"), before = Yer("14").bk("20");
    // Whether a reply precedes or follows its record, the queue ends in message order 1, 2.
    QTest::newRow("after, before") << QList<Msg>{after, before} << false << QByteArrayList{}
                                   << QByteArrayList{"000001", "000002"};
    QTest::newRow("before, after") << QList<Msg>{before, after} << false << QByteArrayList{}
                                   << QByteArrayList{"000001", "000002"};
    QTest::newRow("alternating") << QList<Msg>{after, Yer("13").bk("81"), Yer("02").bk("20"), before}
                                 << false << QByteArrayList{}
                                 << QByteArrayList{"000001", "000002", "000003", "000004"};
    // Seq 1 (TxKind 13, bank 04) gets no reply and seq 3 (TxKind 00) is rejected, so only 2, 4 and
    // 5 are answered.
    QTest::newRow("no reply and a rejected one between")
        << QList<Msg>{Yer("13").bk("04"), after, Yer("00"), before, after} << false << QByteArrayList{}
        << QByteArrayList{"000002", "000004", "000005"};
    // A record that has to wait holds back the messages behind it, replies included; its own
    // reply goes first when it is one that precedes the record.
    QTest::newRow("after, before; blocked") << QList<Msg>{after, before} << true << QByteArrayList{}
                                            << QByteArrayList{"000001", "000002"};
    // The first message's TxKind 14 reply precedes its record, so it is queued even while that
    // record waits; message 2 waits behind it.
    QTest::newRow("before, after; blocked") << QList<Msg>{before, after} << true << QByteArrayList{"000001"}
                                            << QByteArrayList{"000001", "000002"};
}

void TestInboundKinds::repliesLeaveInMessageOrder() {
    QFETCH(QList<Msg>, msgs);
    QFETCH(bool, blocked);
    QFETCH(QByteArrayList, whileBlocked);
    QFETCH(QByteArrayList, replies);

    InboundHarness h;
    for (int i = 0; i < msgs.size(); ++i) {
        // Sequence numbers are i + 1 padded to six digits: the first message is 000001.
        QVERIFY(h.add("YER", msgs[i].sq(QByteArray::number(i + 1).rightJustified(6, '0'))));
    }
    // The queue's order as a restart would load it.
    const auto repliedSeqs = [&] {
        QByteArrayList seqs;
        Statement q = h.ctx.journal.prepare("SELECT msg FROM send_queue ORDER BY id");
        while (q.step()) seqs << field(q.blob(0), Field::MsgSeqNo);
        return seqs;
    };
    QDir recv(h.ctx.paths.recvDir);
    if (blocked) {
        // Directories under the dated file's name and its .bak name make both impossible to open
        // as files, so the first record has to wait.
        QVERIFY(recv.mkdir("YER20240105.dat"));
        QVERIFY(recv.mkdir("YER20240105.bak"));
        h.writer.flush();
        QCOMPARE(repliedSeqs(), whileBlocked);
        // No YER message leaves the store while the first record waits, even those behind it.
        QCOMPARE(h.store.count("YER"), msgs.size());
        // Removing the directories lets the next flush write everything held back.
        QVERIFY(recv.rmdir("YER20240105.dat"));
        QVERIFY(recv.rmdir("YER20240105.bak"));
    }
    h.writer.flush();
    QCOMPARE(repliedSeqs(), replies);
    QCOMPARE(h.store.count(), 0);
}

void TestInboundKinds::acrAndReceiveLogLines() {
    InboundHarness h;
    // ACR takes DY2 messages; the VAS copy below is refused.
    const Msg acr = Msg().t("0610501").svc("DY2");
    QVERIFY(h.add("ACR", acr.sq("000001")));
    QVERIFY(h.add("ACR", acr.sq("000002")));
    h.writer.flush();
    // One success line in the month log per accepted record.
    QCOMPARE(h.monthLog().count(K("     --> 수납계좌 등록/해지 전문 응답파일 처리 success\r\n")), 2);

    // Two lines per record: the file, then the type code and the record as written (its
    // CR LF inside the brackets).
    const QByteArray log = h.recvFileLog();
    // The Recv File Save line is written once per record, not once per file.
    QCOMPARE(log.count("Recv File Save : [" + toCp949(h.recvPath("ACR20240105.dat")) + "]\r\n"), 2);
    QVERIFY(log.contains("  0610501 [" + record(acr.sq("000001")) + "]\r\n"));
    QVERIFY(log.contains("  0610501 [" + record(acr.sq("000002")) + "]\r\n"));
}

void TestInboundKinds::outcomesAreLoggedInMessageOrder() {
    InboundHarness h;
    // The bad message differs from the good one only by its service.
    const Msg good = Msg().t("0610501").svc("DY2"), bad = good.svc("VAS");
    for (const Msg& m : {good.sq("000001"), bad.sq("000002"), good.sq("000003"), bad.sq("000004"), good.sq("000005")}) {
        QVERIFY(h.add("ACR", m));
    }
    h.writer.flush();

    QByteArrayList outcomes;
    for (const QByteArray& line : h.monthLog().split('\n')) {
        // Taking five bytes before the arrow keeps an "Err " prefix; the success line's blanks
        // there fall away in trimmed.
        if (line.contains("-->")) outcomes << line.mid(line.indexOf("-->") - 5).trimmed();
    }
    const QByteArray ok = toCp949(QStringLiteral("--> 수납계좌 등록/해지 전문 응답파일 처리 success"));
    // Outcomes appear in the order the messages were appended, successes and errors interleaved.
    QCOMPARE(outcomes, (QByteArrayList{ok, "Err --> 000002", ok, "Err --> 000004", ok}));
}

// Runs the tests without a GUI application; the moc include below is needed because the Q_OBJECT
// class is declared in this source.
QTEST_GUILESS_MAIN(TestInboundKinds)
#include "test_inbound_kinds.moc"
