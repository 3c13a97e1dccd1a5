// The scans find "prefix + date, anything, .dat" the way a case-insensitive file system
// would, from one listing of the folder.
#include "platform/dir_list.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace karvent;

// Tests the name filters (matchDated on QStrings and on raw bytes) and the two folder listings
// (listDirectory and listDirectoryBytes). The listings are checked against real files in a
// QTemporaryDir.
class TestDirList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void matchDated_data();
    void matchDated();
    void matchDatedOnBytes_data();
    void matchDatedOnBytes();
    void listsFilesOnlyHiddenIncluded();
    void byteListingKeepsNamesAsTheFolderHoldsThem();
    void unusableFolderGivesNothing();
};

// A name matches when the prefix is followed directly by the date, then anything, then ".dat" at
// the very end. The prefix and extension compare without regard to ASCII case, and matches keep
// the order of the input.
void TestDirList::matchDated_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("expected");
    // Every row looks for the date 20240105.
    auto row = [](const char* tag, QStringList names, const char* prefix, QStringList expected) {
        QTest::newRow(tag) << names << QString::fromLatin1(prefix) << expected;
    };
    row("exact name", {"KER20240105.dat"}, "KER", {"KER20240105.dat"});
    row("prefix and extension in any case", {"ker20240105.DAT", "Ker20240105.Dat", "kEr20240105.dAt"}, "KER",
        {"ker20240105.DAT", "Ker20240105.Dat", "kEr20240105.dAt"});
    row("anything between date and extension", {"KER20240105_001.dat", "KER20240105 copy.tmp.dat"}, "KER",
        {"KER20240105_001.dat", "KER20240105 copy.tmp.dat"});
    row("date must follow the prefix directly", {"YEK20240105.dat", "YE20240105.dat", "YE_20240105.dat"}, "YE",
        {"YE20240105.dat"});
    row("other dates", {"KER20240104.dat", "KER20240106.dat", "KER2024010.dat"}, "KER", {});
    // The date only has to begin right after the prefix, so a ninth digit falls into the free
    // middle part.
    row("more digits after the date are just anything", {"KER202401050.dat"}, "KER", {"KER202401050.dat"});
    row("not .dat at the end", {"KER20240105.bak", "KER20240105.dat.bak", "KER20240105.data", "KER20240105dat"},
        "KER", {});
    // The leading dot means the name does not start with the prefix, so hidden files are skipped
    // by the match itself.
    row("hidden file", {".KER20240105.dat"}, "KER", {});
    // U+212A KELVIN SIGN and the fullwidth K fold to 'k' under Unicode rules, but they must not
    // match here.
    row("only ASCII letters fold", {QStringLiteral("\u212AER20240105.dat"), QStringLiteral("ＫER20240105.dat")},
        "KER", {});
    row("order of the input kept", {"KER20240105_2.dat", "x.dat", "KER20240105_1.dat"}, "KER",
        {"KER20240105_2.dat", "KER20240105_1.dat"});
}

void TestDirList::matchDated() {
    QFETCH(QStringList, names);
    QFETCH(QString, prefix);
    QFETCH(QStringList, expected);
    QCOMPARE(karvent::matchDated(names, prefix, QStringLiteral("20240105")), expected);
}

// Same rules on undecoded bytes, so names in CP949, in UTF-8 or with invalid bytes are matched and
// returned byte for byte.
void TestDirList::matchDatedOnBytes_data() {
    QTest::addColumn<QList<QByteArray>>("names");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QList<QByteArray>>("expected");
    // "서울" in CP949 and in UTF-8; a lone continuation byte; a name Qt would decode lossily.
    const QByteArray cp949 = "\xBC\xAD\xBF\xEF", utf8 = "\xEC\x84\x9C\xEC\x9A\xB8";
    auto row = [](const char* tag, QList<QByteArray> names, const char* prefix, QList<QByteArray> expected) {
        QTest::newRow(tag) << names << QByteArray(prefix) << expected;
    };
    row("CP949 after the date", {"KE20240105_" + cp949 + ".dat"}, "KE", {"KE20240105_" + cp949 + ".dat"});
    row("UTF-8 after the date", {"KE20240105_" + utf8 + ".dat"}, "KE", {"KE20240105_" + utf8 + ".dat"});
    row("stray bytes after the date", {"ke20240105\x80\xFF.DAT"}, "KE", {"ke20240105\x80\xFF.DAT"});
    row("prefix and extension in any ASCII case", {"yE20240105.Dat", "Ye20240105.dAT"}, "YE",
        {"yE20240105.Dat", "Ye20240105.dAT"});
    // Bytes above 0x7F are never folded: 0xCB is not 'K' | 0x80, and so on.
    row("no folding outside ASCII", {"\xCB" "E20240105.dat", "K\xC5" "20240105.dat", "KE20240105.d\xC1t"}, "KE", {});
    row("other date", {"KE20240104_" + cp949 + ".dat"}, "KE", {});
    row("bytes before the date", {"KE" + cp949 + "20240105.dat"}, "KE", {});
    // Prefix "YE" must not match "YEK...": the byte after the prefix has to be the first date
    // digit.
    row("longer prefix is not a match of its own head", {"YEK20240105.dat"}, "YE", {});
    row("input order kept", {"KE20240105_\xB0.dat", "KE20240105_1.dat"}, "KE",
        {"KE20240105_\xB0.dat", "KE20240105_1.dat"});
}

void TestDirList::matchDatedOnBytes() {
    QFETCH(QList<QByteArray>, names);
    QFETCH(QByteArray, prefix);
    QFETCH(QList<QByteArray>, expected);
    QCOMPARE(karvent::matchDated(names, prefix, QByteArray("20240105")), expected);
}

// Files are made with POSIX open on raw byte paths, so names such as a lone 0xFF reach the folder
// without going through QString. Unlike listDirectory, this listing includes the subfolder, and
// the result is expected in sorted byte order.
void TestDirList::byteListingKeepsNamesAsTheFolderHoldsThem() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // encodeName gives the local 8-bit form of the path. The trailing '/' lets names be appended
    // directly.
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    const QList<QByteArray> names = {"KE20240105_\xBC\xAD\xBF\xEF.dat", "KE20240105_\xFF.dat", "a.dat"};
    for (const QByteArray& n : names) {
        const int fd = ::open((base + n).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    QVERIFY(::mkdir((base + "KE20240105_dir.dat").constData(), 0755) == 0);
    QList<QByteArray> expected = names;
    expected.append("KE20240105_dir.dat");  // listed: the scan decides what to take
    std::sort(expected.begin(), expected.end());
    QCOMPARE(listDirectoryBytes(base), expected);
    QVERIFY(listDirectoryBytes(base + "missing").isEmpty());
    // An empty path must give nothing rather than the working directory's contents.
    QVERIFY(listDirectoryBytes(QByteArray()).isEmpty());
}

// listDirectory keeps regular files only, dot files included, and sorts by byte value. That puts
// ".a" (0x2E) before "B" (0x42) before "a" (0x61).
void TestDirList::listsFilesOnlyHiddenIncluded() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"b20240105.dat", "B20240105.dat", ".a20240105.dat", "a20240105.dat"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("c20240105.dat")));  // a folder is no file
    const QStringList names = listDirectory(dir.path());
    QCOMPARE(names, QStringList({".a20240105.dat", "B20240105.dat", "a20240105.dat", "b20240105.dat"}));
    // Prefix "b" matches both "B..." and "b..." because ASCII case folds.
    QCOMPARE(karvent::matchDated(names, QStringLiteral("b"), QStringLiteral("20240105")),
             QStringList({"B20240105.dat", "b20240105.dat"}));
}

void TestDirList::unusableFolderGivesNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(listDirectory(dir.filePath(QStringLiteral("missing"))).isEmpty());
    // An unset folder must not silently mean the working directory.
    const QString cwd = QDir::currentPath();
    // The working directory now holds a matching file, so an empty path that fell back to "."
    // would list it.
    QVERIFY(QDir::setCurrent(dir.path()));
    QFile f(dir.filePath(QStringLiteral("KER20240105.dat")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    const QStringList names = listDirectory(QString());
    // The working directory is restored before the check, because a failing QVERIFY returns at
    // once and would leave it pointing at the deleted temporary folder.
    QDir::setCurrent(cwd);
    QVERIFY(names.isEmpty());
}

QTEST_GUILESS_MAIN(TestDirList)
#include "test_dir_list.moc"
