// Paths, the four settings files byte for byte, and the small helpers that read them.
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/ini.h"
#include "settings/paths.h"
#include "settings/settings_files.h"
#include "support/fixtures.h"

#include <QDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

// These tests cover how the settings folder is found from karvent.ini, the fixed byte layouts of
// the .dat records, how loading and saving treat short, missing, unreadable and linked files, and
// the line-preserving ini editor.
class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dataPath_data();
    void dataPath();
    void configRecordFieldsAtTheirOffsets();
    void shortConfigReadsMissingTailAsZero();
    void countedTextLengthIsClamped();
    void missingFilesAreLoggedAndZero();
    void unreadableFileIsAFailure();
    void saveKeepsReservedBytesAndReplacesAtomically();
    void saveKeepsTheFilesIdentity_data();
    void saveKeepsTheFilesIdentity();
    void saveInAFolderThatOnlyLetsTheFileBeWritten();
    void serverAddress_data();
    void serverAddress();
    void bankNameFirstEntryWins();
    void datedNamesAndUserStamp();
    void iniEditKeepsEncodingAndTheRest_data();
    void iniEditKeepsEncodingAndTheRest();
};

// Section and key match regardless of case, CR LF and quotes are stripped, and a trailing slash is
// added; when no usable value exists, the settings folder is Data/ under the root.
void TestSettings::dataPath_data() {
    QTest::addColumn<QByteArray>("ini");  // empty: no ini file at all
    QTest::addColumn<QString>("expectedRel");  // relative to the root, or absolute if it starts with '/'
    QTest::newRow("no ini") << QByteArray() << "Data/";
    QTest::newRow("no Config section") << QByteArray("[Other]\nDataPath=/x\n") << "Data/";
    QTest::newRow("empty value") << QByteArray("[Config]\nDataPath=\n") << "Data/";
    // /srv/kv/settings gains its trailing slash, and the CR of each CR LF line is not kept in the
    // value.
    QTest::newRow("absolute, no slash") << QByteArray("[Config]\r\nDataPath=/srv/kv/settings\r\n") << "/srv/kv/settings/";
    QTest::newRow("relative") << QByteArray("[config]\ndatapath = conf\n") << "conf/";
    QTest::newRow("quoted") << QByteArray("[Config]\nDataPath=\"/a b/\"\n") << "/a b/";
    // A Windows editor writes CP949, a Linux editor UTF-8: both name the same folder.
    QTest::newRow("Korean in CP949") << QByteArray("[Config]\r\nDataPath=") + toCp949("설정 폴더") + "\r\n"
                                     << QStringLiteral("설정 폴더/");
    QTest::newRow("Korean in UTF-8") << QByteArray("[Config]\nDataPath=설정 폴더\n") << QStringLiteral("설정 폴더/");
    // The UTF-8 byte order mark must be skipped before the section header is matched.
    QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF[Config]\nDataPath=설정\n") << QStringLiteral("설정/");
    // The line starting with ';' is a comment, so the later /yes is the value used.
    QTest::newRow("comment before the key") << QByteArray("[Config]\n;DataPath=/no\nDataPath=/yes\n") << "/yes/";
}

void TestSettings::dataPath() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, expectedRel);
    Root root;
    if (!ini.isEmpty()) QVERIFY(writeFile(root.path("karvent.ini"), ini));
    // The root is passed without its final slash, and appDir must equal root.dir(), which has the
    // slash added back.
    const Paths p = initPaths(root.dir().chopped(1));  // without the final slash
    QCOMPARE(p.appDir, root.dir());
    // Absolute expectations are used as they stand; relative ones are joined to the root.
    const QString expected = expectedRel.startsWith('/') ? expectedRel : root.dir() + expectedRel;
    QCOMPARE(p.dataDir, expected);
    QCOMPARE(p.configFile, expected + "Config.dat");
    // The work folders never follow DataPath.
    QCOMPARE(p.sendDir, root.dir() + "Send/");
    QCOMPARE(p.responseDir, root.dir() + "Response/");
}

// Every field is set to a nonzero value and the whole 72-byte record is compared with a hand-built
// image, which pins each offset.
void TestSettings::configRecordFieldsAtTheirOffsets() {
    ConfigRecord c;
    c.setSendPort(0x01020304);
    c.setRecvPort(-2);
    c.setStartAtStart(true);
    c.setUseStartTime(true);
    c.setUseCloseTime(true);
    c.setCheckAtStart(true);
    c.setSeqDate("20240105");
    c.setSeqNo(123);
    c.setUserDefine(true);
    c.setSaveSilgleTran(true);
    c.setSendDelayTime(400);
    c.setKukminReturn(true);
    QByteArray expected(72, '\0');
    // Ports are little-endian 32-bit values: 0x01020304 is stored as 04 03 02 01 at offset 0, and
    // -2 as fe ff ff ff at offset 4.
    expected.replace(0, 4, QByteArray("\x04\x03\x02\x01", 4));
    expected.replace(4, 4, QByteArray("\xfe\xff\xff\xff", 4));
    expected[8] = 1;
    expected[9] = 1;
    expected[24] = 1;
    expected[40] = 1;
    // The date is counted text, with a length byte of 8 at offset 41 followed by the characters;
    // the literal is split so the \x08 escape does not swallow the digits after it.
    expected.replace(41, 9, QByteArray("\x08" "20240105"));
    // SeqNo 123 is 0x7b, stored little-endian at offset 52.
    expected.replace(52, 4, QByteArray("\x7b\0\0\0", 4));
    expected[56] = 1;
    expected[57] = 1;
    // SendDelayTime 400 is 0x0190, stored as 90 01 00 00 at offset 60.
    expected.replace(60, 4, QByteArray("\x90\x01\0\0", 4));
    expected[64] = 1;
    // All 72 bytes are compared, so any byte the setters should not touch must still be zero.
    QCOMPARE(QByteArray(c.bytes.data(), 72), expected);
}

void TestSettings::shortConfigReadsMissingTailAsZero() {
    Root root;
    // 0x55 fills every byte so loaded data is easy to tell from zero.
    QByteArray full(72, '\x55');
    full[64] = 1;  // KukminReturn, beyond a 64-byte file
    QVERIFY(writeFile(root.path("Data/Config.dat"), full.left(64)));
    ConfigRecord c;
    c.bytes.fill('\x77');  // loading clears first
    // A 64-byte file still loads; the eight bytes it lacks read as zero instead of the 0x77
    // filling.
    QCOMPARE(loadRecordFile(root.path("Data/Config.dat"), c.bytes.data(), 72, nullptr), LoadResult::Loaded);
    QCOMPARE(c.kukminReturn(), false);
    QCOMPARE(QByteArray(c.bytes.data() + 64, 8), QByteArray(8, '\0'));
    QCOMPARE(QByteArray(c.bytes.data(), 64), full.left(64));

    // Bytes beyond the record size are ignored.
    QVERIFY(writeFile(root.path("Data/Server.dat"), QByteArray("10.1.2.3") + QByteArray(20, 'x')));
    ServerRecord s;
    QCOMPARE(loadRecordFile(root.path("Data/Server.dat"), s.bytes.data(), 16, nullptr), LoadResult::Loaded);
    // Only the first 16 of the 28 bytes in Server.dat are taken.
    QCOMPARE(QByteArray(s.bytes.data(), 16), QByteArray("10.1.2.3xxxxxxxx"));
}

void TestSettings::countedTextLengthIsClamped() {
    ConfigRecord c;
    c.bytes[41] = static_cast<char>(200);  // length byte far beyond the capacity of 8
    std::memcpy(&c.bytes[42], "2024010599", 10);  // runs into the reserved bytes
    // The length 200 is clamped to the capacity of 8, so only the first eight digits are returned.
    QCOMPARE(c.seqDate(), QByteArray("20240105"));

    ErrorCodeTable t;
    t.bytes[8] = static_cast<char>(40);  // RespText capacity 32
    std::memset(&t.bytes[9], 'A', 32);
    t.bytes[41] = 'B';  // first byte of the next entry must not leak in
    // Length 40 is clamped to the capacity of 32, giving 32 'A's and no 'B'.
    QCOMPARE(t.respText(0), QByteArray(32, 'A'));

    // Writing keeps what lies after the text within the field.
    writeCounted(&c.bytes[41], 8, "2025");
    // writeCounted sets the length to 4 and overwrites only 42..45, so "0105" from the old date is
    // still at 46..49.
    QCOMPARE(c.seqDate(), QByteArray("2025"));
    QCOMPARE(QByteArray(&c.bytes[46], 4), QByteArray("0105"));
}

void TestSettings::missingFilesAreLoggedAndZero() {
    Root root;
    // The fixed clock makes the log line's stamp exact: 01-05 09:30:15.
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 15)));
    Logs logs(root.dir(), clock);
    BankTable b;
    b.bytes.fill('\x11');
    // A missing file returns Missing and still clears the 0x11 filling to zeros.
    QCOMPARE(loadRecordFile(root.path("Data/Bank.dat"), b.bytes.data(), BankTable::kSize, &logs), LoadResult::Missing);
    QCOMPARE(QByteArray(b.bytes.data(), BankTable::kSize), QByteArray(BankTable::kSize, '\0'));
    // The logged path is encoded with toCp949, and the line ends in CR LF.
    QCOMPARE(root.mainLog(), "01-05 09:30:15 " + K("파일없음 : ") + toCp949(root.path("Data/Bank.dat")) + "\r\n");
}

void TestSettings::unreadableFileIsAFailure() {
    Root root;
    // A folder where the file should be cannot be read: start-up must not take it as empty.
    QVERIFY(QDir(root.dir()).mkpath("Data/ErrorCode.dat"));
    ErrorCodeTable t;
    QString error;
    // A folder in the file's place gives Failed rather than Missing, and the error text names the
    // file.
    QCOMPARE(loadRecordFile(root.path("Data/ErrorCode.dat"), t.bytes.data(), ErrorCodeTable::kSize, nullptr, &error),
             LoadResult::Failed);
    QVERIFY2(error.contains("ErrorCode.dat"), qPrintable(error));
}

void TestSettings::saveKeepsReservedBytesAndReplacesAtomically() {
    Root root;
    const QString path = root.path("Data/Config.dat");
    QByteArray original(72, '\0');
    // Since 7 and 256 share no factor, i * 7 + 1 gives 72 distinct nonzero bytes, so any byte the
    // save rewrote by mistake would show.
    for (int i = 0; i < 72; ++i) original[i] = static_cast<char>(i * 7 + 1);
    QVERIFY(writeFile(path, original));
    // A second name for the old file: an in-place rewrite would change it too.
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(path + ".old").constData()) == 0);

    ConfigRecord c;
    QCOMPARE(loadRecordFile(path, c.bytes.data(), 72, nullptr), LoadResult::Loaded);
    c.setSeqNo(42);
    QVERIFY(saveConfigFile(path, c));

    QByteArray expected = original;
    // Only SeqNo's four bytes change (42 is 2a 00 00 00); every other loaded byte is written back
    // as read.
    expected.replace(52, 4, QByteArray("\x2a\0\0\0", 4));
    QCOMPARE(readAll(path), expected);
    // The hard link still holds the original bytes, so the save made a new file under the name
    // rather than rewriting the old one.
    QCOMPARE(readAll(path + ".old"), original);
    // No .tmp file is left beside the target after a successful save.
    QVERIFY(!QFile::exists(path + ".tmp"));

    // A folder that cannot take the temporary file: the save fails and says so.
    QString error;
    QVERIFY(!saveConfigFile(root.path("NoSuchDir/Config.dat"), c, &error));
    QVERIFY(error.contains("NoSuchDir"));
}

void TestSettings::saveKeepsTheFilesIdentity_data() {
    // How Config.dat (or Server.dat) is reached from the settings folder.
    QTest::addColumn<QString>("link");  // empty: the file itself; else the link's text
    QTest::addColumn<bool>("chained");  // through a second link
    QTest::newRow("plain file") << QString() << false;
    QTest::newRow("relative link to another folder") << "../real/Config.dat" << false;
    // ABS is replaced below by the target's absolute path.
    QTest::newRow("absolute link") << "ABS" << false;
    // With chained set, Config.dat links to Second.dat, which holds the link text to the real
    // file.
    QTest::newRow("link to a link") << "../real/Config.dat" << true;
}

void TestSettings::saveKeepsTheFilesIdentity() {
    QFETCH(QString, link);
    QFETCH(bool, chained);
    Root root;
    QVERIFY(QDir(root.dir()).mkpath("real"));
    const QString shown = root.path("Data/Config.dat");
    // With a link, the record lives in real/, and Data/Config.dat only points at it.
    const QString target = link.isEmpty() ? shown : root.path("real/Config.dat");
    QVERIFY(writeFile(target, QByteArray(72, '\1')));
    const QByteArray nTarget = QFile::encodeName(target);
    // Mode 0640 and, as root, owner 65534 are set so the save must carry them over to the new
    // file.
    QCOMPARE(::chmod(nTarget.constData(), 0640), 0);
    if (runningAsRoot()) QCOMPARE(::chown(nTarget.constData(), 65534, 65534), 0);
    if (!link.isEmpty()) {
        const QByteArray text = link == "ABS" ? nTarget : QFile::encodeName(link);
        if (chained) {
            QCOMPARE(::symlink(text.constData(), QFile::encodeName(root.path("Data/Second.dat")).constData()), 0);
            QCOMPARE(::symlink("Second.dat", QFile::encodeName(shown).constData()), 0);
        } else {
            QCOMPARE(::symlink(text.constData(), QFile::encodeName(shown).constData()), 0);
        }
    }
    struct stat before {};
    QCOMPARE(::stat(nTarget.constData(), &before), 0);

    ConfigRecord c;
    c.setSeqNo(7);
    QVERIFY(saveConfigFile(shown, c));

    // Through the link, to its target: the link stays a link, the target gets the record
    // with its mode and owner.
    QCOMPARE(readAll(target), QByteArray(c.bytes.data(), 72));
    struct stat st {}, lst {};
    QCOMPARE(::stat(nTarget.constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
    QCOMPARE(st.st_uid, before.st_uid);
    QCOMPARE(st.st_gid, before.st_gid);
    QCOMPARE(::lstat(QFile::encodeName(shown).constData(), &lst), 0);
    // lstat sees the shown name itself, which must be a link exactly when one was made.
    QCOMPARE(S_ISLNK(lst.st_mode), !link.isEmpty());
    // The temporary file lived beside the target and is gone; nothing was left beside the link.
    QCOMPARE(QDir(root.path("Data")).entryList(QDir::Files | QDir::System).filter(".tmp"), QStringList());
    // QDir::System is included so broken links named .tmp are listed too.
    QCOMPARE(QDir(root.path("real")).entryList(QDir::Files | QDir::System).filter(".tmp"), QStringList());
}

// With Data at 0555, no new file can be created beside Config.dat, yet the save must still succeed
// and leave the record in the existing file.
void TestSettings::saveInAFolderThatOnlyLetsTheFileBeWritten() {
    Root root;
    const QString path = root.path("Data/Config.dat");
    QVERIFY(writeFile(path, QByteArray(72, '\1')));
    const QByteArray folder = QFile::encodeName(root.path("Data"));
    QCOMPARE(::chmod(folder.constData(), 0555), 0);
    ConfigRecord c;
    c.setSeqNo(9);
    bool saved = false;
    QString error;
    {
        WithoutFileOverride modes;
        // The test depends on the guard taking effect before the save runs.
        QVERIFY(modes.effective());
        saved = saveConfigFile(path, c, &error);
    }
    ::chmod(folder.constData(), 0755);
    // The folder's mode is restored before these checks, so a failed check does not leave Data
    // read-only.
    QVERIFY2(saved, qPrintable(error));
    QCOMPARE(readAll(path), QByteArray(c.bytes.data(), 72));
}

void TestSettings::serverAddress_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("address");
    // All zeros, which is how a missing file loads, falls back to 127.0.0.1.
    QTest::newRow("no file: loopback") << QByteArray(16, '\0') << QByteArray("127.0.0.1");
    QTest::newRow("eight chars then zeros") << QByteArray("10.0.0.7") + QByteArray(8, '\0') << QByteArray("10.0.0.7");
    QTest::newRow("space padded") << QByteArray("192.168.10.20   ") << QByteArray("192.168.10.20");
    // A leading space gives the default; only trailing spaces and control characters are trimmed.
    QTest::newRow("leading space: default") << QByteArray(" 10.0.0.7       ") << QByteArray("127.0.0.1");
    // The explicit length of 16 keeps the trailing NULs, where the char* constructor would stop at
    // the first one.
    QTest::newRow("trailing control") << QByteArray("host.bank\t\r\n\0\0\0\0", 16) << QByteArray("host.bank");
}

void TestSettings::serverAddress() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, address);
    ServerRecord s;
    // Exactly 16 bytes are copied, the length of each row's file data.
    std::memcpy(s.bytes.data(), file.constData(), 16);
    QCOMPARE(getServerAddress(s), address);
}

void TestSettings::bankNameFirstEntryWins() {
    BankTable t;
    // Each bank entry is 24 bytes: a counted code of capacity 2 at offset 0 and a counted name of
    // capacity 20 at offset 3.
    auto put = [&](int i, const QByteArray& code, const QByteArray& name) {
        writeCounted(&t.bytes[i * 24], 2, code);
        writeCounted(&t.bytes[i * 24 + 3], 20, name);
    };
    put(0, "03", K("기업은행"));
    put(1, "04", K("국민은행"));
    put(2, "04", K("두번째"));
    // Two entries share code 04, and the first entry's name is returned.
    QCOMPARE(getBankName(t, "04"), K("국민은행"));
    QCOMPARE(getBankName(t, "03"), K("기업은행"));
    // An unknown code comes back as the code itself.
    QCOMPARE(getBankName(t, "99"), QByteArray("99"));
    QCOMPARE(getBankName(t, "4 "), QByteArray("4 "));  // exact comparison, no trimming
}

void TestSettings::datedNamesAndUserStamp() {
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 15, 123)));
    // Dat and Bak append yyyyMMdd and their extension; Pattern puts * before .dat so the name
    // matches any file of that day.
    QCOMPARE(makeDatedName("/r/Recv/KER", DatedMode::Dat, clock), QString("/r/Recv/KER20240105.dat"));
    QCOMPARE(makeDatedName("/r/Recv/KER", DatedMode::Bak, clock), QString("/r/Recv/KER20240105.bak"));
    QCOMPARE(makeDatedName("/r/Send/KE", DatedMode::Pattern, clock), QString("/r/Send/KE20240105*.dat"));
    // Spaces and tabs are trimmed; when nothing is left, as with 17 spaces, the clock gives
    // yyyyMMddhhmmsszzz, 17 digits.
    QCOMPARE(userFileStamp("  ABC\t  ", clock), QByteArray("ABC"));
    QCOMPARE(userFileStamp(QByteArray(17, ' '), clock), QByteArray("20240105093015123"));
    // Send port 0, a negative receive port and either port above 65535 are rejected; 1 and 65535
    // are accepted.
    QVERIFY(configValid([] { ConfigRecord c; c.setSendPort(1); c.setRecvPort(65535); return c; }()));
    QVERIFY(!configValid([] { ConfigRecord c; c.setSendPort(0); c.setRecvPort(10); return c; }()));
    QVERIFY(!configValid([] { ConfigRecord c; c.setSendPort(10); c.setRecvPort(-5); return c; }()));
    QVERIFY(!configValid([] { ConfigRecord c; c.setSendPort(10); c.setRecvPort(65536); return c; }()));
    QVERIFY(!configValid([] { ConfigRecord c; c.setSendPort(70000); c.setRecvPort(10); return c; }()));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"

void TestSettings::iniEditKeepsEncodingAndTheRest_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    const QByteArray korean = toCp949("데이터");
    // The file stays CP949, and the new section copies the file's CR LF, with a blank line before
    // it.
    QTest::newRow("CP949 stays CP949, CR LF kept")
        << QByteArray("; ") + toCp949("설정") + "\r\n[Config]\r\nDataPath=/" + korean + "\r\n"
        << QByteArray("; ") + toCp949("설정") + "\r\n[Config]\r\nDataPath=/" + korean +
               "\r\n\r\n[Inbound]\r\nAllow=10.0.0.0/8\r\n";
    QTest::newRow("UTF-8 stays UTF-8, LF kept")
        << QByteArray("[Config]\nDataPath=/데이터\n")
        << QByteArray("[Config]\nDataPath=/데이터\n\n[Inbound]\nAllow=10.0.0.0/8\n");
    // Section and key match regardless of case; the old line is rewritten as Allow= without the
    // spaces, and [Other] keeps its own Allow.
    QTest::newRow("key replaced in place, next section untouched")
        << QByteArray("[inbound]\nallow = 1.2.3.4\n\n[Other]\nAllow=x\n")
        << QByteArray("[inbound]\nAllow=10.0.0.0/8\n\n[Other]\nAllow=x\n");
    // A missing key goes after the section's last entry, ahead of the blank line before the next
    // section.
    QTest::newRow("key added to its section before the blank line")
        << QByteArray("[Inbound]\nMaxConnections=8\n\n[Config]\nDataPath=/d\n")
        << QByteArray("[Inbound]\nMaxConnections=8\nAllow=10.0.0.0/8\n\n[Config]\nDataPath=/d\n");
    // A file that does not exist yet is written with CR LF line ends.
    QTest::newRow("new file") << QByteArray() << QByteArray("[Inbound]\r\nAllow=10.0.0.0/8\r\n");
    QTest::newRow("mixed line ends, each line keeps its own")
        << QByteArray("; notes\n[Config]\r\nDataPath=/d\n")
        << QByteArray("; notes\n[Config]\r\nDataPath=/d\n\r\n[Inbound]\r\nAllow=10.0.0.0/8\r\n");
    // Bytes that decode in neither encoding must survive the round trip unchanged.
    QTest::newRow("bytes of neither encoding kept in a comment")
        << QByteArray("; \xFF\x80 ") + toCp949("설정") + "\r\n[Config]\r\nDataPath=/d\r\n"
        << QByteArray("; \xFF\x80 ") + toCp949("설정") +
               "\r\n[Config]\r\nDataPath=/d\r\n\r\n[Inbound]\r\nAllow=10.0.0.0/8\r\n";
    QTest::newRow("a broken UTF-8 line in a UTF-8 file kept")
        << QByteArray("\xEF\xBB\xBF; \xE2\x82 cut\n[Inbound]\nAllow=1.2.3.4\n")
        << QByteArray("\xEF\xBB\xBF; \xE2\x82 cut\n[Inbound]\nAllow=10.0.0.0/8\n");
    // A new last line gets no line end when the file had none.
    QTest::newRow("no final line end: the added key ends the file the same way")
        << QByteArray("[Inbound]\nMaxConnections=8")
        << QByteArray("[Inbound]\nMaxConnections=8\nAllow=10.0.0.0/8");
}

void TestSettings::iniEditKeepsEncodingAndTheRest() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    Root root;
    const QString path = root.path("karvent.ini");
    // An empty before writes no file, so loading a missing path must still succeed.
    if (!before.isEmpty()) QVERIFY(writeFile(path, before));
    IniFile ini;
    QVERIFY(ini.load(path));
    ini.setValue("Inbound", "Allow", "10.0.0.0/8");
    QVERIFY(ini.save(path));
    QCOMPARE(readAll(path), after);
    IniFile again;
    QVERIFY(again.load(path));
    // Reading back matches section and key regardless of case.
    QCOMPARE(again.value(u"INBOUND", u"allow"), QStringLiteral("10.0.0.0/8"));
    // An absent key must give a null QString, not just an empty one.
    QVERIFY(again.value(u"Inbound", u"Missing").isNull());
}
