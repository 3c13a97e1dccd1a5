/*
 * Tests the inspect tool by building byte-exact message files in temporary folders, running
 * runInspect on them and matching its text or JSON output. Each check goes through the local
 * inspect helper, which captures the return status and both output streams in a Run. initTestCase
 * must run first: it writes the Data/Bank.dat and Data/ErrorCode.dat tables into the shared root,
 * and the readable bank and response names checked in the text and JSON tests come from those
 * tables. Tests that need no tables use their own empty temporary folder as the root instead.
 */
#include "tools/lib/inspect.h"

#include "platform/codec.h"
#include "settings/settings_files.h"

#include <QLocalServer>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace karvent;

namespace {

// A message with every header field set; the body is spaces.
QByteArray message(const QByteArray& type, int length, const QByteArray& resp = "    ") {
    // Starts from all spaces, so header bytes 36 to 55 and the whole body stay blank unless a
    // caller overwrites them.
    QByteArray m(length, ' ');
    m.replace(0, 12, "HDR000000001");
    m.replace(12, 3, "DY2");
    m.replace(15, 1, "1");
    m.replace(16, 10, "PARTY00001");
    m.replace(26, 10, "PARTY00002");
    // Bytes 56-57 hold "03", which the tests expect to read as BankCode and resolve through
    // Bank.dat.
    m.replace(56, 2, "03");
    m.replace(58, 7, type);
    m.replace(65, 6, "000123");
    m.replace(71, 8, "20240105");
    m.replace(79, 6, "093000");
    // The default of four spaces is the response code that the output shows as "(no response)".
    m.replace(85, 4, resp);
    return m;
}

// A YE request record: a name at body field 153/13, a zero byte in field 166/1.
QByteArray yeRecord(const QByteArray& resp) {
    // 350 message bytes plus the two-byte line end make the 352-byte records that the YE tests
    // expect, so record n starts at (n-1)*352, for example record 3 at 704.
    QByteArray m = message("0600300", 350, resp);
    // The name is converted to CP949 before padding, so the 13 bytes are counted in encoded bytes,
    // not characters.
    m.replace(153, 13, toCp949("홍길동").leftJustified(13, ' '));
    // A single zero byte checks that the output escapes it as \x00 instead of cutting the text.
    m[166] = '\0';
    return m + "\r\n";
}

// On failure QVERIFY2 and QCOMPARE return only from this helper, and the path is printed so the
// file that failed is known.
void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The result of one inspect run: the exit status and everything written to standard output and
// standard error.
struct Run {
    int status;
    QString out;
    QString err;
};

// Sends both streams into strings, so tests match output text without a process or a console.
Run inspect(const QStringList& args, const QString& root) {
    Run r;
    QTextStream out(&r.out);
    QTextStream err(&r.err);
    r.status = runInspect(args, root, out, err);
    return r;
}

}  // namespace

// Shares a single temporary root across all test functions; its Data tables are written once in
// initTestCase.
class TestInspect : public QObject {
    Q_OBJECT

    QTemporaryDir root_;

    // Resolves a name against the shared root. Files written here stay until the root is removed,
    // so each test uses a file name of its own.
    QString path(const QString& name) const { return root_.filePath(name); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(root_.isValid());
        QVERIFY(QDir(root_.path()).mkpath(QStringLiteral("Data")));
        // The bank table is built on the stack and the error code table on the heap, each sized by
        // its own kSize when written out.
        BankTable banks;
        writeCounted(&banks.bytes[0], 2, "03");
        writeCounted(&banks.bytes[3], 20, toCp949("가람은행"));
        write(path(QStringLiteral("Data/Bank.dat")), QByteArray(banks.bytes.data(), BankTable::kSize));
        // Response code "0012" maps to 잔액부족, the text the YE and JSON tests expect for their
        // second record.
        auto codes = std::make_unique<ErrorCodeTable>();
        writeCounted(&codes->bytes[0], 2, "03");
        writeCounted(&codes->bytes[3], 4, "0012");
        writeCounted(&codes->bytes[8], 32, toCp949("잔액부족"));
        write(path(QStringLiteral("Data/ErrorCode.dat")), QByteArray(codes->bytes.data(), ErrorCodeTable::kSize));
    }

    // Two YE records, then nothing, a partial third record, or a tail too short for a type.
    void requestFile_data() {
        QTest::addColumn<int>("tail");
        QTest::addColumn<int>("namedTypes");
        QTest::addColumn<QString>("problem");
        QTest::newRow("whole") << 0 << 2 << QString();
        // A 100-byte tail still reaches the type and bank fields at offsets 56-64, so the partial
        // third record is named too: three named types.
        QTest::newRow("100-byte tail") << 100 << 3
                                       << QStringLiteral("record 3 at offset 704 is incomplete: 100 bytes of 352");
        // A 40-byte tail ends before offset 56, so only the two whole records get a type and bank
        // name.
        QTest::newRow("tail inside the header") << 40 << 2
                                                << QStringLiteral("record 3 at offset 704 is incomplete: 40 bytes of 352");
    }
    void requestFile() {
        QFETCH(int, tail);
        QFETCH(int, namedTypes);
        QFETCH(QString, problem);
        const QString file = path(QStringLiteral("YE20240105_%1.dat").arg(tail));
        // Record 1 has no response, record 2 has "0012" and the third record is cut to tail bytes
        // (none when tail is 0).
        write(file, yeRecord("    ") + yeRecord("0012") + yeRecord("0000").left(tail));

        const Run r = inspect({file}, root_.path());
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        QVERIFY2(r.out.contains(QStringLiteral("kind: request file YE, records of 352 bytes")), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("record 1 at offset 0 (352 bytes)\n")));
        QVERIFY(r.out.contains(QStringLiteral("record 2 at offset 352 (352 bytes)\n")));
        // The type line is counted, not just found, because the count shows whether the partial
        // record was decoded.
        QCOMPARE(r.out.count(QStringLiteral("MsgType     [0600300]  잔액조회\n")), namedTypes);
        QCOMPARE(r.out.count(QStringLiteral("BankCode    [03]  가람은행\n")), namedTypes);
        QVERIFY(r.out.contains(QStringLiteral("RespCode    [    ]  (no response)\n")));
        QVERIFY(r.out.contains(QStringLiteral("RespCode    [0012]  잔액부족\n")));
        // Body fields by offset and width, Korean decoded, a zero byte visible.
        QVERIFY(r.out.contains(QStringLiteral(" 153/13   [홍길동       ]\n")));
        // Body fields appear as offset/width: 166/1 is the zero byte and 350/2 the line end at the
        // end of each 352-byte record.
        QVERIFY(r.out.contains(QStringLiteral(" 166/1    [\\x00]\n")));
        QVERIFY(r.out.contains(QStringLiteral(" 350/2    [\\r\\n]\n")));
        if (problem.isEmpty()) {
            QVERIFY(!r.out.contains(QStringLiteral("problem:")));
            QVERIFY(r.out.contains(QStringLiteral("2 whole records\n")));
        } else {
            QVERIFY2(r.out.contains(QStringLiteral("problem: ") + problem), qPrintable(r.out));
            QVERIFY(r.out.contains(QStringLiteral("2 whole records and %1 bytes over").arg(tail)));
            QVERIFY(r.out.contains(QStringLiteral("record 3 at offset 704 (%1 bytes, incomplete)").arg(tail)));
        }
    }

    void receiveFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("description");
        QTest::newRow("KER") << "KER20240105.dat" << QByteArray("0810100") << 350
                             << "receive file KER" << "업무 개시 요구 결과";
        QTest::newRow("EX_ROR") << "EX_ROR20240105.dat" << QByteArray("0110700") << 2070
                                << "receive file EX_ROR" << "외화송금의뢰 결과";
        QTest::newRow("EX_RTR fallback") << "EX_RTR20240105.bak" << QByteArray("0710700") << 370
                                         << "receive file EX_RTR" << "외화송금집계결과";
        QTest::newRow("individual YER") << "YER20240105093015123001.dat" << QByteArray("0200300") << 350
                                        << "receive file YER" << "예금거래명세통지";
        QTest::newRow("named by type") << "0811100_20240105.dat" << QByteArray("0811100") << 350
                                       << "receive file 0811100" << "국민은행 업무 재개시 결과";
        QTest::newRow("response") << "V_KE_RSP20240105.dat" << QByteArray("0810100") << 350
                                  << "response file V_KE_RSP" << "업무 개시 요구 결과";
    }
    void receiveFiles() {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        QFETCH(int, length);
        QFETCH(QString, kind);
        QFETCH(QString, description);
        // Two identical records, each length+2 bytes with the line end, so the expected record
        // size is length+2 for every kind.
        const QByteArray rec = message(type, length, "0000") + "\r\n";
        write(path(name), rec + rec);

        const Run r = inspect({path(name)}, root_.path());
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains(QStringLiteral("kind: %1, records of %2 bytes\n").arg(kind).arg(length + 2)),
                 qPrintable(r.out));
        // The same argument fills both places: the second record starts at length+2, which is also
        // its size, for example 352 for a 350-byte type.
        QVERIFY(r.out.contains(QStringLiteral("record 2 at offset %1 (%1 bytes)\n").arg(length + 2)));
        // Each of the two records must show its type code with the description for that type.
        QCOMPARE(r.out.count(QStringLiteral("[%1]  %2\n").arg(QString::fromLatin1(type), description)), 2);
        QVERIFY(r.out.contains(QStringLiteral(" %1/2    [\\r\\n]\n").arg(length)));
        QVERIFY2(!r.out.contains(QStringLiteral("problem:")), qPrintable(r.out));
    }

    // Inside a receive file: a record whose type wants another length, a missing line end.
    void receiveRecordProblems() {
        // A 0110700 record is placed in a file whose first record sets 350-byte messages, and its
        // line end is replaced with two zero bytes.
        QByteArray second = message("0110700", 350) + "\r\n";
        second.replace(350, 2, QByteArray(2, '\0'));
        const QString file = path(QStringLiteral("JER20240105.dat"));
        write(file, message("0810300", 350) + "\r\n" + second);
        const Run r = inspect({file}, root_.path());
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains(QStringLiteral("problem: record 2 at offset 352 does not end in \\r\\n but in [\\x00\\x00]")),
                 qPrintable(r.out));
        // The type check compares the record's own type length, 2070, with the file's 350, so both
        // problems are reported for record 2 at offset 352.
        QVERIFY(r.out.contains(QStringLiteral("problem: record 2 at offset 352 has type code 0110700, whose "
                                              "messages are 2070 bytes, in a file of 350-byte messages")));
    }

    void unknownKind_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("read by the first type code")
            << "notes_20240105.dat" << message("0800100", 350) + "\r\n"
            << QStringList{QStringLiteral("kind: unknown file, records of 352 bytes"),
                           QStringLiteral("note: records of 352 bytes, by the type code 0800100 of the first header"),
                           QStringLiteral("[0800100]  업무 개시 요구")};
        // 200 bytes with a type code that has no known length: with no record size the tool falls
        // back to a hex dump of 16 bytes per line.
        QTest::newRow("unknown type code: dump")
            << "XYZ.bin" << message("ABCDEFG", 200)
            << QStringList{QStringLiteral("note: the first header's type code [ABCDEFG] has no known message length"),
                           QStringLiteral("00000000  48 44 52 30 30 30 30 30 30 30 30 31 44 59 32 31  |HDR000000001DY21|")};
        // Four bytes, shorter than a header: the dump's single line ends after the four hex bytes.
        QTest::newRow("too short: dump")
            << "hello.txt" << QByteArray("hi\r\n")
            << QStringList{QStringLiteral("note: too short for a header"),
                           QStringLiteral("00000000  68 69 0d 0a ")};
    }
    void unknownKind() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        write(path(name), content);
        const Run r = inspect({path(name)}, root_.path());
        QCOMPARE(r.status, 0);
        QVERIFY(r.out.contains(QStringLiteral("note: unknown file kind: the name does not start with a request")));
        for (const QString& e : expected) QVERIFY2(r.out.contains(e), qPrintable(e + QStringLiteral("\n---\n") + r.out));
    }

    // A file that cannot be read fails the run, but the others are still shown.
    void unreadable_data() {
        QTest::addColumn<QString>("bad");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "KE20240105_missing.dat" << "cannot be read";
        QTest::newRow("folder") << "Data" << "is a folder";
    }
    void unreadable() {
        QFETCH(QString, bad);
        QFETCH(QString, reason);
        // The readable file comes after the bad one, so a failure on the first file is shown not
        // to stop the run.
        const QString good = path(QStringLiteral("KE20240105_good.dat"));
        write(good, message("0800100", 350) + "\r\n");
        const Run r = inspect({path(bad), good}, root_.path());
        // Status 1 marks a failed file even though the other file is printed in full.
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(path(bad)) && r.err.contains(reason), qPrintable(r.err));
        QVERIFY(r.out.contains(QStringLiteral("== ") + good));
        QVERIFY(r.out.contains(QStringLiteral("[0800100]  업무 개시 요구")));
    }

    // Regular files only, as the relay takes them: anything else is named, never opened
    // (a FIFO would wait for a writer for good, /dev/zero never end).
    void fileKinds_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");  // empty: read
        QTest::newRow("FIFO") << "fifo" << "not a regular file: a FIFO: only regular files are inspected";
        QTest::newRow("link to /dev/zero") << "link-zero"
                                           << "not a regular file: a device (behind a symbolic link): only regular files";
        QTest::newRow("character device") << "device" << "not a regular file: a device: only regular files";
        QTest::newRow("socket") << "socket" << "not a regular file: a socket";
        QTest::newRow("link to a folder") << "link-folder" << "is a folder, not a file";
        QTest::newRow("dangling link") << "link-nowhere" << "cannot be read: No such file or directory";
        QTest::newRow("link to a regular file") << "link-file" << QString();
    }
    void fileKinds() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("KE20240105_%1.dat").arg(kind));
        const QString target = dir.filePath(QStringLiteral("target.dat"));
        write(target, message("0800100", 350) + "\r\n");
        const QByteArray native = QFile::encodeName(name);
        // Holds the result of each creation call, so a special file that cannot be made fails here
        // and not in the inspect checks.
        int made = 0;
        std::unique_ptr<QLocalServer> listening;
        if (kind == QLatin1String("fifo")) made = ::mkfifo(native.constData(), 0600);
        if (kind == QLatin1String("link-zero")) made = ::symlink("/dev/zero", native.constData());
        if (kind == QLatin1String("device")) {
            // Clears any earlier entry; a symbolic link to a device is made first and replaced
            // with a character device node only when running as root.
            QFile::remove(name);
            made = ::symlink("/dev/null", native.constData());
            // A device node itself where the test may make one; a link to one otherwise.
            if (::geteuid() == 0 && QFile::remove(name)) made = ::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3));
        }
        if (kind == QLatin1String("socket")) {
            listening = std::make_unique<QLocalServer>();
            // listen returns a bool, so it is turned into the 0 or -1 that the system calls
            // return.
            made = listening->listen(name) ? 0 : -1;
        }
        if (kind == QLatin1String("link-folder")) made = ::symlink(QFile::encodeName(dir.path()).constData(), native.constData());
        if (kind == QLatin1String("link-nowhere")) made = ::symlink("/nonexistent/x", native.constData());
        if (kind == QLatin1String("link-file")) made = ::symlink(QFile::encodeName(target).constData(), native.constData());
        // Every kind has to be created; kinds that are not matched leave made at 0.
        QCOMPARE(made, 0);

        const QString good = path(QStringLiteral("KE20240105_next.dat"));
        write(good, message("0800100", 350) + "\r\n");
        const Run r = inspect({name, good}, root_.path());
        // A row with an empty reason expects the file to be read; any other row expects exit
        // status 1 and the reason on standard error.
        QCOMPARE(r.status, reason.isEmpty() ? 0 : 1);
        if (reason.isEmpty()) {
            QVERIFY2(r.out.contains(QStringLiteral("== ") + name + QStringLiteral("\nkind: request file KE")), qPrintable(r.out));
        } else {
            QVERIFY2(r.err.contains(name + QStringLiteral(": ") + reason), qPrintable(r.err));
            QVERIFY(r.out.contains(QStringLiteral("== ") + name + QStringLiteral("\nerror: ")));
        }
        // When the link is followed the target shows the type line as well, so there are two such
        // lines; otherwise only the next file shows it.
        QCOMPARE(r.out.count(QStringLiteral("[0800100]  업무 개시 요구")), reason.isEmpty() ? 2 : 1);
    }

    // Problems beyond the first thousand are counted, not listed: a file of a million bad
    // records takes no more memory than one of a thousand.
    void manyProblemsAreCounted() {
        const QString file = path(QStringLiteral("YE20240105_many.dat"));
        // Overwriting the line end with "XX" gives each record exactly one problem, so 1005
        // records give 1005 problems.
        QByteArray bad = yeRecord("    ");
        bad.replace(350, 2, "XX");
        QByteArray bytes;
        for (int i = 0; i < 1005; ++i) bytes += bad;
        write(file, bytes);
        Run r = inspect({file}, root_.path());
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out.count(QStringLiteral("problem: record ")), 1000);
        // The thousandth listed problem is record 1000 at offset 999*352 = 351648; records 1001 to
        // 1005 are only counted.
        QVERIFY(r.out.contains(QStringLiteral("problem: record 1000 at offset 351648 does not end in")));
        // The count line is the last output, followed by the blank line that ends the file's
        // section.
        QVERIFY2(r.out.endsWith(QStringLiteral("problem: 5 more, not listed\n\n")), qPrintable(r.out.right(300)));
        QCOMPARE(r.out.count(QStringLiteral("\nrecord ")), 1005);

        // The JSON form keeps the same limit: 1000 problem strings, while problemCount still holds
        // all 1005 and every record is listed.
        r = inspect({QStringLiteral("--json"), file}, root_.path());
        const QJsonObject f = QJsonDocument::fromJson(r.out.toUtf8()).object()[QStringLiteral("files")].toArray()[0].toObject();
        QCOMPARE(f[QStringLiteral("problems")].toArray().size(), 1000);
        QCOMPARE(f[QStringLiteral("problemCount")].toInteger(), 1005);
        QCOMPARE(f[QStringLiteral("records")].toArray().size(), 1005);
        QCOMPARE(f[QStringLiteral("wholeRecords")].toInteger(), 1005);
    }

    void json() {
        const QString file = path(QStringLiteral("YE20240105_json.dat"));
        write(file, yeRecord("    ") + yeRecord("0012") + yeRecord("0000").left(100));
        const QString missing = path(QStringLiteral("nothing_here.dat"));
        const Run r = inspect({QStringLiteral("--json"), file, missing}, root_.path());
        QCOMPARE(r.status, 1);

        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray files = doc.object()[QStringLiteral("files")].toArray();
        QCOMPARE(files.size(), 2);

        const QJsonObject ye = files[0].toObject();
        QCOMPARE(ye[QStringLiteral("prefix")].toString(), QStringLiteral("YE"));
        QCOMPARE(ye[QStringLiteral("recordSize")].toInt(), 352);
        const QJsonArray records = ye[QStringLiteral("records")].toArray();
        QCOMPARE(records.size(), 3);
        const QJsonObject first = records[0].toObject();
        QCOMPARE(first[QStringLiteral("msgType")].toObject()[QStringLiteral("description")].toString(),
                 QStringLiteral("잔액조회"));
        QCOMPARE(first[QStringLiteral("bank")].toObject()[QStringLiteral("name")].toString(), QStringLiteral("가람은행"));
        QCOMPARE(records[1].toObject()[QStringLiteral("resp")].toObject()[QStringLiteral("text")].toString(),
                 QStringLiteral("잔액부족"));
        // Index 8 of the header array is expected to be MsgType at offset 58, which fixes the
        // order of the header fields.
        const QJsonObject header8 = first[QStringLiteral("header")].toArray()[8].toObject();
        QCOMPARE(header8[QStringLiteral("name")].toString(), QStringLiteral("MsgType"));
        QCOMPARE(header8[QStringLiteral("offset")].toInt(), 58);
        QCOMPARE(header8[QStringLiteral("value")].toString(), QStringLiteral("0600300"));
        bool nameFound = false;
        for (const QJsonValue& v : first[QStringLiteral("body")].toArray()) {
            const QJsonObject p = v.toObject();
            if (p[QStringLiteral("offset")].toInt() == 153) {
                QCOMPARE(p[QStringLiteral("width")].toInt(), 13);
                QCOMPARE(p[QStringLiteral("value")].toString(), QStringLiteral("홍길동       "));
                nameFound = true;
            }
        }
        QVERIFY(nameFound);
        // The default of true makes sure a missing complete key fails the check rather than
        // passing.
        QCOMPARE(records[2].toObject()[QStringLiteral("complete")].toBool(true), false);
        QCOMPARE(records[2].toObject()[QStringLiteral("length")].toInt(), 100);
        QVERIFY(ye[QStringLiteral("problems")].toArray()[0].toString().contains(QStringLiteral("100 bytes of 352")));

        QVERIFY(files[1].toObject()[QStringLiteral("error")].toString().contains(missing));
        QVERIFY(r.err.contains(missing));

        // The document written piece by piece holds together: a dump, the tables' notes, an
        // empty file.
        QTemporaryDir empty;
        const QString dumped = empty.filePath(QStringLiteral("hello.txt"));
        const QString none = empty.filePath(QStringLiteral("KER20240105.dat"));
        // Forty bytes with an unknown kind dump as 16 + 16 + 8 bytes, so three dump lines.
        write(dumped, QByteArray("hi\r\n").repeated(10));
        write(none, QByteArray());
        const Run d = inspect({QStringLiteral("--json"), dumped, none}, empty.path());
        const QJsonDocument whole = QJsonDocument::fromJson(d.out.toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray both = whole.object()[QStringLiteral("files")].toArray();
        // An empty KER file yields an empty records array, not an error.
        QCOMPARE(both[0].toObject()[QStringLiteral("dump")].toArray().size(), 3);
        QCOMPARE(both[1].toObject()[QStringLiteral("records")].toArray().size(), 0);
        // The empty root has neither table, so the top-level notes array holds two notes, one for
        // each table.
        QCOMPARE(whole.object()[QStringLiteral("notes")].toArray().size(), 2);
    }

    // Without the working root's tables banks and response codes appear as codes.
    void withoutSettings() {
        QTemporaryDir empty;
        const QString file = empty.filePath(QStringLiteral("KER20240105.dat"));
        // With no Data tables, bank "03" and response "0012" have nothing to resolve to, so each
        // is shown as its own code.
        write(file, message("0810100", 350, "0012") + "\r\n");
        const Run r = inspect({file}, empty.path());
        QCOMPARE(r.status, 0);
        QVERIFY(r.out.contains(QStringLiteral("Bank.dat not found")));
        QVERIFY(r.out.contains(QStringLiteral("ErrorCode.dat not found")));
        QVERIFY2(r.out.contains(QStringLiteral("BankCode    [03]  03\n")), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("RespCode    [0012]  0012\n")));
    }

    void usage_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        // Misuse returns 2 with the usage text on standard error; --help alone returns 0 with the
        // usage on standard output.
        QTest::newRow("no file") << QStringList{} << 2;
        QTest::newRow("only --json") << QStringList{QStringLiteral("--json")} << 2;
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--hex"), QStringLiteral("x.dat")} << 2;
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0;
    }
    void usage() {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        const Run r = inspect(args, root_.path());
        QCOMPARE(r.status, status);
        QVERIFY((status == 0 ? r.out : r.err).contains(QStringLiteral("usage: karvent inspect")));
    }

    void visibleText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("visible");
        QTest::newRow("ascii") << QByteArray("AB 12") << QStringLiteral("AB 12");
        QTest::newRow("line end") << QByteArray("\r\n") << QStringLiteral("\\r\\n");
        QTest::newRow("tab and zero") << QByteArray("\t\0x", 3) << QStringLiteral("\\t\\x00x");
        // A backslash is doubled, so a literal "\x00" in the data never reads as an escaped zero
        // byte.
        QTest::newRow("backslash") << QByteArray("a\\x00") << QStringLiteral("a\\\\x00");
        QTest::newRow("korean") << toCp949("한글") << QStringLiteral("한글");
        QTest::newRow("extended syllable") << toCp949("똠방각하") << QStringLiteral("똠방각하");
        // "한글" is four CP949 bytes; the first three leave a lead byte with no second byte, which
        // is shown escaped after the decoded 한.
        QTest::newRow("cut lead byte") << toCp949("한글").left(3) << QStringLiteral("한\\xB1");
        // A lead byte followed by a space is not a valid pair, so the lead byte is escaped and the
        // space is kept.
        QTest::newRow("lead before space") << QByteArray("\xC7 ") << QStringLiteral("\\xC7 ");
        // Bytes from 0x80 up that form no valid pair, and the control byte 0x7F, are shown as
        // uppercase \x escapes.
        QTest::newRow("high bytes") << QByteArray("\x80\xFF\x7F") << QStringLiteral("\\x80\\xFF\\x7F");
    }
    void visibleText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, visible);
        QCOMPARE(visibleTextOf(bytes), visible);
    }
};

QTEST_GUILESS_MAIN(TestInspect)
#include "test_inspect.moc"
