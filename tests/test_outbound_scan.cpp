// The Send-folder scan: which names are read, in what order the records queue, the
// exclusive open, the monthly log lines, and files whose move to Sent fails.
#include "outbound/scan_tick.h"
#include "platform/codec.h"
#include "support/file_holder.h"
#include "support/without_cap_lease.h"
#include "test_outbound_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <optional>

#include <fcntl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

QByteArray seqOf(const QByteArray& msg) { return field(msg, Field::MsgSeqNo); }

QList<QByteArray> seqsOf(const QList<QByteArray>& msgs) {
    QList<QByteArray> out;
    for (const QByteArray& m : msgs) out.append(seqOf(m));
    return out;
}

// A writer of another user (nobody, through setpriv): writes `first` bytes of `source` to
// `path`, says "half", and writes the rest and closes when told to go.
class ForeignWriter {
public:
    bool start(const QString& path, const QString& source, int first, bool append = false) {
        const QString script = QStringLiteral("exec 3%1\"$1\" || exit 1; head -c %2 \"$2\" >&3; echo half; read go; "
                                              "tail -c +%3 \"$2\" >&3; exec 3>&-; echo done")
                                   .arg(append ? QStringLiteral(">>") : QStringLiteral(">"))
                                   .arg(first)
                                   .arg(first + 1);
        proc.start(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                               script, "sh", path, source});
        return proc.waitForStarted() && proc.waitForReadyRead(5000) && proc.readAllStandardOutput().startsWith("half");
    }
    bool finish() {
        proc.write("go\n");
        return proc.waitForFinished(5000) && proc.exitCode() == 0;
    }
    QProcess proc;
};

// As root: Send writable by the other user, and CAP_LEASE dropped, so the relay meets the
// refusal an ordinary service user meets on the back office's files.
bool openSendToNobody(const OutboundRig& rig) {
    for (const QString& d : {rig.root.dir(), rig.paths.sendDir}) {
        if (::chmod(QFile::encodeName(d).constData(), d == rig.paths.sendDir ? 0777 : 0755) != 0) return false;
    }
    return true;
}

QByteArray openLine(const OutboundRig& rig, const QString& name) {
    return "#==============> Send_File Open: [" + toCp949(rig.sendPath(name)) + "]";
}

}  // namespace

class TestOutboundScan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onlyTodaysNamesOfAPrefixAreRead_data();
    void onlyTodaysNamesOfAPrefixAreRead();
    void queueOrderIsPrefixThenNameThenRecord();
    void shortAndEmptyFiles_data();
    void shortAndEmptyFiles();
    void recordBufferIsZeroedPerPrefixNotPerFile();
    void namesAreTheFoldersBytes_data();
    void namesAreTheFoldersBytes();
    void onlyRegularFilesAreTaken_data();
    void onlyRegularFilesAreTaken();
    void namesTooLongForSentAreNotRead_data();
    void namesTooLongForSentAreNotRead();
    void writerOpeningDuringTheReadLosesNothing_data();
    void writerOpeningDuringTheReadLosesNothing();
    void moveToSentOnAnotherFileSystem_data();
    void moveToSentOnAnotherFileSystem();
    void aTickLetsTheEventLoopTurnBetweenFiles();
    void withoutLeaseAFileIsTakenOnlyOnceItsWriterClosedIt_data();
    void withoutLeaseAFileIsTakenOnlyOnceItsWriterClosedIt();
    void withoutLeaseAnEmptyFileWaitsUntilQuietForLong_data();
    void withoutLeaseAnEmptyFileWaitsUntilQuietForLong();
    void noFinishedRecordIsLostOrTakenFromOutside_data();
    void noFinishedRecordIsLostOrTakenFromOutside();
    void fileHeldByAnotherProcessIsSkippedSilently();
    void failedMoveIsLoggedAndTheFileQueuedOnceAcrossRestarts();
    void fileWrittenAnewAfterAFailedMoveIsReadAgain();
    void nothingIsMovedWhileTheJournalCannotCommit();
    void waitingMessagesStartPacingEvenWhenNothingNewIsFound();
    void disposalsOfATickAreDurableBeforeTheirNotesGo();
    void whatIsWrittenIntoATakenFileInSentIsSentToo();
    void aFinishedFileIsTakenOnceQuietWithoutWaitingForTheSweep_data();
    void aFinishedFileIsTakenOnceQuietWithoutWaitingForTheSweep();
    void aStormOfFinishedFilesLetsTheEventLoopTurn();
};

void TestOutboundScan::onlyTodaysNamesOfAPrefixAreRead_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("lengths");  // of the messages queued; none: the file stays

    const QByteArray ke = makeRecord(352, "0100100", 1);
    const QByteArray ex = makeRecord(2072, "0100100", 1);
    QTest::newRow("today") << "KE20240105.dat" << ke << QList<int>{350};
    QTest::newRow("any case, anything after the date") << "ke20240105_Batch 7.DAT" << ke << QList<int>{350};
    QTest::newRow("yesterday") << "KE20240104.dat" << ke << QList<int>{};
    QTest::newRow("tomorrow") << "KE20240106_1.dat" << ke << QList<int>{};
    QTest::newRow("not .dat at the end") << "KE20240105.dat.part" << ke << QList<int>{};
    QTest::newRow("date not right after the prefix") << "KE_20240105.dat" << ke << QList<int>{};
    // EX_RT is a prefix of EX_RTO's name; read as EX_RT this would be five 370-byte messages.
    QTest::newRow("longer prefix is its own kind") << "EX_RTO20240105.dat" << ex << QList<int>{2070};
    QTest::newRow("YEK is not YE") << "YEK20240105.dat" << ke << QList<int>{352};
}

void TestOutboundScan::onlyTodaysNamesOfAPrefixAreRead() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, lengths);

    OutboundRig rig;
    QVERIFY(rig.drop(name, content));
    rig.road->scanAll();
    rig.road->scanAll();

    QList<int> got;
    for (const QByteArray& m : rig.queued()) got.append(int(m.size()));
    QCOMPARE(got, lengths);
    if (lengths.isEmpty()) {
        QCOMPARE(rig.inSend(), QStringList{name});
        QVERIFY(rig.monthLog().isEmpty());
    } else {
        QVERIFY(rig.inSend().isEmpty());
        QCOMPARE(rig.monthLog().count("Send_File Open"), 1);
    }
}

void TestOutboundScan::queueOrderIsPrefixThenNameThenRecord() {
    OutboundRig rig;
    // Dropped in an order unlike the expected one.
    QVERIFY(rig.drop("YE20240105_b.dat", makeRecord(352, "0200100", 6) + makeRecord(352, "0200100", 7)));
    QVERIFY(rig.drop("KE20240105_2.dat", makeRecord(352, "0100100", 2)));
    QVERIFY(rig.drop("YE20240105_a.dat", makeRecord(352, "0200100", 5)));
    QVERIFY(rig.drop("EX_RO20240105.dat", makeRecord(2072, "0300100", 3)));
    QVERIFY(rig.drop("KE20240105_10.dat", makeRecord(352, "0100100", 1)));
    rig.road->scanAll();

    // KE before EX_RO before YE; within a prefix by name ("_10" sorts before "_2").
    QCOMPARE(seqsOf(rig.queued()),
             (QList<QByteArray>{"000001", "000002", "000003", "000005", "000006", "000007"}));
    // Each file has its Open, Close pair in the same order.
    const QByteArray log = rig.monthLog();
    QVERIFY(log.indexOf(openLine(rig, "KE20240105_10.dat")) < log.indexOf(openLine(rig, "KE20240105_2.dat")));
    QVERIFY(log.indexOf(openLine(rig, "EX_RO20240105.dat")) < log.indexOf(openLine(rig, "YE20240105_a.dat")));
    QCOMPARE(rig.sent().size(), 5);
}

void TestOutboundScan::shortAndEmptyFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<QByteArray>>("messages");

    const QByteArray ye = makeRecord(352, "0200100", 1);
    const QByteArray ex = makeRecord(2072, "0300100", 1);
    QTest::newRow("empty") << "KE20240105.dat" << QByteArray() << QList<QByteArray>{};
    QTest::newRow("shorter than any record") << "KE20240105.dat" << ye.left(349) << QList<QByteArray>{};
    // First record of the run: the two bytes it lacks are the buffer's zeros.
    QTest::newRow("whole-record kind, first record short")
        << "YE20240105.dat" << ye.left(350) << QList<QByteArray>{ye.left(350) + QByteArray(2, '\0')};
    QTest::newRow("lenient 2072 kind takes 2070") << "EX_DF20240105.dat" << ex.left(2070)
                                                  << QList<QByteArray>{ex.left(2070)};
    QTest::newRow("strict 2072 kind drops 2071") << "EX_RO20240105.dat" << ex + ex.left(2071)
                                                 << QList<QByteArray>{ex.left(2070)};
}

void TestOutboundScan::shortAndEmptyFiles() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QList<QByteArray>, messages);

    OutboundRig rig;
    QVERIFY(rig.drop(name, content));
    rig.road->scanAll();
    QCOMPARE(rig.queued(), messages);
    // Read, logged and moved all the same.
    QVERIFY(rig.inSend().isEmpty());
    QCOMPARE(rig.sent().size(), 1);
    QCOMPARE(rig.monthLog().count("Send_File Close"), 1);
}

void TestOutboundScan::recordBufferIsZeroedPerPrefixNotPerFile() {
    OutboundRig rig;
    const QByteArray whole = makeRecord(352, "0200100", 1);
    const QByteArray shortRec = makeRecord(352, "0200100", 2).left(350);
    QVERIFY(rig.drop("YE20240105_1.dat", whole));
    QVERIFY(rig.drop("YE20240105_2.dat", shortRec));  // same prefix, next file
    QVERIFY(rig.drop("IX20240105.dat", shortRec));    // next prefix: a fresh buffer
    rig.road->scanAll();
    QCOMPARE(rig.queued(), (QList<QByteArray>{whole, shortRec + "\r\n", shortRec + QByteArray(2, '\0')}));
}

void TestOutboundScan::namesAreTheFoldersBytes_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("shown");  // the name as the monthly log shows it
    // "서울" in CP949 and in UTF-8.
    const QByteArray cp949 = "\xBC\xAD\xBF\xEF", utf8 = "\xEC\x84\x9C\xEC\x9A\xB8";
    QTest::newRow("CP949 after the date") << "KE20240105_" + cp949 + ".dat" << "KE20240105_" + cp949 + ".dat";
    QTest::newRow("UTF-8 shown in CP949") << "KE20240105_" + utf8 + ".dat" << "KE20240105_" + cp949 + ".dat";
    QTest::newRow("bytes of no encoding") << QByteArray("ke20240105\x80\xFE\xFF.DAT")
                                          << QByteArray("ke20240105\x80\xFE\xFF.DAT");
}

void TestOutboundScan::namesAreTheFoldersBytes() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, shown);
    OutboundRig rig;
    QVERIFY(rig.dropNative(name, makeRecord(352, "0100100", 1)));
    rig.road->scanAll();

    QCOMPARE(seqsOf(rig.queued()), QList<QByteArray>{"000001"});
    QVERIFY(namesIn(rig.paths.sendDir).isEmpty());
    QCOMPARE(namesIn(rig.paths.sentDir), QList<QByteArray>{name + "_" + kStamp});
    const QByteArray log = rig.monthLog();
    const QByteArray dir = QFile::encodeName(rig.paths.sendDir);
    QVERIFY2(log.contains("Send_File Open: [" + dir + shown + "]"), log.constData());
    QVERIFY(log.contains("Send_File Close: [" + dir + shown + "]"));
    QVERIFY(rig.road->scanner().pendingFiles().isEmpty());
}

void TestOutboundScan::onlyRegularFilesAreTaken_data() {
    QTest::addColumn<QString>("entry");
    for (const char* e : {"link to a file outside", "link to a file inside", "dangling link", "fifo", "socket",
                          "folder", "device"}) {
        QTest::newRow(e) << QString::fromLatin1(e);
    }
}

void TestOutboundScan::onlyRegularFilesAreTaken() {
    QFETCH(QString, entry);
    OutboundRig rig;
    const QByteArray name = "KE20240105_x.dat";
    const QByteArray path = rig.sendNative(name);
    // Something only the relay may read, outside Send, and a file in Send of another day.
    const QByteArray secret = makeRecord(352, "0100100", 1, 's');
    const QString outside = rig.root.path(QStringLiteral("secret.dat"));
    QVERIFY(writeFile(outside, secret));
    QVERIFY(rig.drop(QStringLiteral("KE20240104.dat"), secret));

    int made = -1;
    if (entry == "link to a file outside") {
        made = ::symlink(QFile::encodeName(outside).constData(), path.constData());
    } else if (entry == "link to a file inside") {
        made = ::symlink("KE20240104.dat", path.constData());
    } else if (entry == "dangling link") {
        made = ::symlink("nowhere.dat", path.constData());
    } else if (entry == "fifo") {
        made = ::mkfifo(path.constData(), 0644);
    } else if (entry == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof addr.sun_path) QSKIP("the test folder's path is too long for a socket");
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        made = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
    } else if (entry == "folder") {
        made = ::mkdir(path.constData(), 0755);
    } else if (entry == "device") {
        made = ::mknod(path.constData(), S_IFCHR | 0644, makedev(1, 3));  // like /dev/null
        if (made != 0) QSKIP("cannot make a device node here (needs root)");
    }
    QCOMPARE(made, 0);
    struct stat before {};
    QCOMPARE(::lstat(path.constData(), &before), 0);

    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();

    QVERIFY(rig.queued().isEmpty());
    struct stat after {};
    QCOMPARE(::lstat(path.constData(), &after), 0);  // left where it is, as it was
    QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    QVERIFY(rig.sent().isEmpty());
    QCOMPARE(readAll(outside), secret);
    QVERIFY(rig.monthLog().isEmpty());
    const QByteArray log = rig.root.mainLog();
    QCOMPARE(log.count("[" + path + "]"), 1);  // once, not once per tick
    QVERIFY2(log.contains("not a regular file"), log.constData());
}

void TestOutboundScan::namesTooLongForSentAreNotRead_data() {
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<int>("length");  // of the request file's name
    QTest::addColumn<bool>("taken");
    // The Sent name adds "_" and 17 digits; the file system allows 255 bytes.
    QTest::newRow("Sent name exactly at the limit") << QByteArray("KE") << 237 << true;
    QTest::newRow("Sent name one byte over") << QByteArray("KE") << 238 << false;
    QTest::newRow("longest name Send holds") << QByteArray("KE") << 255 << false;
    QTest::newRow("deleted kind needs no Sent name") << QByteArray("BOK") << 255 << true;
}

void TestOutboundScan::namesTooLongForSentAreNotRead() {
    QFETCH(QByteArray, prefix);
    QFETCH(int, length);
    QFETCH(bool, taken);
    OutboundRig rig;
    QByteArray name = prefix + kToday + "_";
    name += QByteArray(length - name.size() - 4, 'n') + ".dat";
    QCOMPARE(name.size(), length);
    QVERIFY(rig.dropNative(name, makeRecord(352, "0100100", 1)));
    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();

    QCOMPARE(rig.queued().size(), taken ? 1 : 0);
    QCOMPARE(namesIn(rig.paths.sendDir).size(), taken ? 0 : 1);
    const QByteArray log = rig.root.mainLog();
    QCOMPARE(log.count("Send_File Name Too Long : [" + rig.sendNative(name) + "]"), taken ? 0 : 1);
    QVERIFY(!rig.monthLog().contains("Move Fail"));
    if (taken && prefix == "KE") QCOMPARE(namesIn(rig.paths.sentDir).first().size(), 255);
}

void TestOutboundScan::writerOpeningDuringTheReadLosesNothing_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sentFails");   // the move itself fails as well
    QTest::addColumn<bool>("afterMove");   // the writer comes once the file is in Sent
    QTest::newRow("moved kind") << "KE20240105.dat" << false << false;
    QTest::newRow("moved kind, move fails") << "KE20240105.dat" << true << false;
    QTest::newRow("deleted kind") << "BOK20240105.dat" << false << false;
    QTest::newRow("moved kind, writer after the move") << "KE20240105.dat" << false << true;
}

void TestOutboundScan::writerOpeningDuringTheReadLosesNothing() {
    QFETCH(QString, name);
    QFETCH(bool, sentFails);
    QFETCH(bool, afterMove);
    OutboundRig rig;
    // A file moved back into Send is durably there before the queue lets its records go.
    int queuedAtSendSync = -1;
    rig.road->scanner().sentMove().setFolderSync([&](const QByteArray& dir, QString*) {
        if (dir == QFile::encodeName(rig.paths.sendDir) && queuedAtSendSync < 0) queuedAtSendSync = rig.ctx->sendQueue.size();
        return true;
    });
    if (sentFails) QVERIFY(QDir(rig.paths.sentDir).removeRecursively());
    const QByteArray first = makeRecord(352, "0100100", 1), second = makeRecord(352, "0100100", 2);
    QVERIFY(rig.drop(name, first));
    const QString more = rig.root.path(QStringLiteral("more.dat"));
    QVERIFY(writeFile(more, second));

    // Held between the read and the move, the scan lets a writer in: its open waits for
    // the relay's lease, as the back office's does when it appends to a file being read.
    QProcess writer;
    bool writerWaited = false;
    PickUp& pickUp = rig.road->scanner().pickUp();
    // After the move: a writer that looked the name up just before it.
    const QString target = afterMove ? rig.paths.sentDir + name + "_" + kStamp : rig.sendPath(name);
    const auto pause = [&](const QByteArray&, int fd) {
        if (writer.state() != QProcess::NotRunning || writerWaited) return;
        writer.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("cat \"$1\" >> \"$2\""), QStringLiteral("sh"), more, target});
        QVERIFY(writer.waitForStarted());
        QDeadlineTimer deadline(10000);
        while (::fcntl(fd, F_GETLEASE) == F_WRLCK && !deadline.hasExpired()) QThread::msleep(2);
        writerWaited = ::fcntl(fd, F_GETLEASE) != F_WRLCK;
    };
    if (afterMove) {
        pickUp.setPauseAfterMove(pause);
    } else {
        pickUp.setPauseAfterRead(pause);
    }
    rig.road->scanAll();
    if (::geteuid() != 0 && !writerWaited) QSKIP("no lease on this file system");
    QVERIFY(writerWaited);
    QVERIFY(writer.waitForFinished(10000));
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(rig.queued().isEmpty());  // given back whole
    QVERIFY(rig.root.mainLog().contains("Send_File Given Back : [" + toCp949(rig.sendPath(name)) + "]"));
    if (afterMove) {
        QCOMPARE(queuedAtSendSync, 1);
        QVERIFY(rig.sent().isEmpty());
    }
    pickUp.setPauseAfterRead(nullptr);
    pickUp.setPauseAfterMove(nullptr);
    if (sentFails) QVERIFY(QDir().mkpath(rig.paths.sentDir));

    rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002"}));
    QVERIFY(rig.inSend().isEmpty());
    if (!name.startsWith(QLatin1String("BOK"))) {
        QCOMPARE(rig.sent(), QStringList{name + "_" + kStamp});
        QCOMPARE(readAll(rig.paths.sentDir + rig.sent().first()), first + second);
    }
    QVERIFY(rig.road->scanner().pendingFiles().isEmpty());
}

void TestOutboundScan::moveToSentOnAnotherFileSystem_data() {
    QTest::addColumn<QByteArray>("size");  // of the file system mounted as Sent
    QTest::addColumn<int>("records");      // 2072 bytes each
    QTest::addColumn<bool>("fits");
    QTest::newRow("room enough") << QByteArray("1m") << 3 << true;
    QTest::newRow("Sent full") << QByteArray("16k") << 40 << false;
}

void TestOutboundScan::moveToSentOnAnotherFileSystem() {
    QFETCH(QByteArray, size);
    QFETCH(int, records);
    QFETCH(bool, fits);
    if (::geteuid() != 0) QSKIP("mounting a small file system as Sent needs root");
    OutboundRig rig;
    const QByteArray sent = QFile::encodeName(rig.paths.sentDir);
    QProcess mount;
    mount.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=" + QString::fromLatin1(size), "tmpfs",
                                          QString::fromLocal8Bit(sent)});
    if (!mount.waitForFinished(10000) || mount.exitCode() != 0) QSKIP("cannot mount a tmpfs here");
    struct Unmount {
        QByteArray at;
        ~Unmount() { QProcess::execute(QStringLiteral("umount"), {QString::fromLocal8Bit(at)}); }
    } unmount{sent};

    QByteArray content;
    for (int i = 1; i <= records; ++i) content += makeRecord(2072, "0300100", i);
    const QString name = QStringLiteral("EX_RO20240105.dat");
    QVERIFY(rig.drop(name, content));
    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();

    QCOMPARE(rig.queued().size(), records);  // queued once, whatever the move does
    const QList<QByteArray> inSent = namesIn(rig.paths.sentDir);
    if (fits) {
        QVERIFY(rig.inSend().isEmpty());
        QCOMPARE(inSent, QList<QByteArray>{name.toUtf8() + "_" + kStamp});
        QCOMPARE(readAll(rig.paths.sentDir + QString::fromUtf8(inSent.first())), content);
    } else {
        // No torn, empty or temporary copy left behind, tick after tick.
        QCOMPARE(inSent, QList<QByteArray>{});
        QCOMPARE(rig.inSend(), QStringList{name});
        QCOMPARE(readAll(rig.sendPath(name)), content);
        QCOMPARE(rig.monthLog().count("Move Fail"), 3);
        QCOMPARE(rig.root.mainLog().count("Send_File Copy Fail"), 1);
    }
}

void TestOutboundScan::aTickLetsTheEventLoopTurnBetweenFiles() {
    OutboundRig rig;
    for (int i = 1; i <= 6; ++i) QVERIFY(rig.drop(QStringLiteral("KE20240105_%1.dat").arg(i), makeRecord(352, "0100100", i)));
    QVERIFY(rig.drop(QStringLiteral("YE20240105.dat"), makeRecord(352, "0200100", 7) + makeRecord(352, "0200100", 8)));
    rig.road->scanner().setSliceBudget(0);  // one file per turn of the event loop

    // What the event loop sees between slices: the queue growing file by file.
    QList<int> seen;
    QTimer observer;
    QObject::connect(&observer, &QTimer::timeout, [&] { seen.append(rig.ctx->sendQueue.size()); });
    observer.start(0);
    rig.road->scanTick();
    QVERIFY(rig.road->scanner().running());
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    rig.road->scanTick();  // due while the tick still runs: let pass, nothing read twice
    QTRY_VERIFY(!rig.road->scanner().running());
    observer.stop();

    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002", "000003", "000004", "000005", "000006",
                                                      "000007", "000008"}));
    QVERIFY(rig.inSend().isEmpty());
    QVERIFY(!seen.isEmpty());
    for (int n : {1, 2, 3, 4, 5, 6}) QVERIFY2(seen.contains(n), qPrintable(QString::number(n)));
    QCOMPARE(rig.monthLog().count("Send_File Open"), 7);
}

void TestOutboundScan::withoutLeaseAFileIsTakenOnlyOnceItsWriterClosedIt_data() {
    QTest::addColumn<bool>("duringRead");  // the writer appends while the relay reads
    QTest::newRow("writer still has it open") << false;
    QTest::newRow("writer appends during the read") << true;
}

void TestOutboundScan::withoutLeaseAFileIsTakenOnlyOnceItsWriterClosedIt() {
    QFETCH(bool, duringRead);
    if (::geteuid() != 0) QSKIP("needs root: another user's file and a capability to drop");
    OutboundRig rig;
    QVERIFY(openSendToNobody(rig));
    WithoutCapLease noCap;
    QVERIFY(noCap.active());
    rig.road->scanAll();  // the relay is running (and watching Send) before the writer starts

    const QString name = QStringLiteral("KE20240105.dat");
    const QByteArray first = makeRecord(352, "0100100", 1), second = makeRecord(352, "0100100", 2);
    const QString source = rig.root.path(QStringLiteral("records.dat"));
    QVERIFY(writeFile(source, duringRead ? second : first));
    ForeignWriter writer;
    if (duringRead) {
        // A whole first record, written and closed by the other user; the second comes
        // while the relay is between its read and its move.
        QVERIFY(writeFile(rig.root.path(QStringLiteral("one.dat")), first));
        ForeignWriter once;
        QVERIFY(once.start(rig.sendPath(name), rig.root.path(QStringLiteral("one.dat")), 352));
        QVERIFY(once.finish());
        rig.road->scanner().pickUp().setPauseAfterRead([&](const QByteArray&, int) {
            if (writer.proc.state() == QProcess::NotRunning) QVERIFY(writer.start(rig.sendPath(name), source, 352, true));
        });
    } else {
        QVERIFY(writer.start(rig.sendPath(name), source, 200));  // 200 of 352 bytes so far
    }
    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();
    QVERIFY(rig.queued().isEmpty());
    QCOMPARE(rig.inSend(), QStringList{name});

    QVERIFY(writer.finish());
    rig.road->scanner().pickUp().setPauseAfterRead(nullptr);
    for (int tick = 0; tick < 2; ++tick) rig.road->scanAll();
    const QList<QByteArray> expected = duringRead ? QList<QByteArray>{"000001", "000002"} : QList<QByteArray>{"000001"};
    QCOMPARE(seqsOf(rig.queued()), expected);
    QCOMPARE(rig.sent(), QStringList{name + "_" + kStamp});
    QCOMPARE(readAll(rig.paths.sentDir + rig.sent().first()), duringRead ? first + second : first);

    const QByteArray log = rig.root.mainLog();
    QCOMPARE(log.count("no lease on request files"), 1);
    QCOMPARE(log.count("Send_File No Lease : [" + toCp949(rig.sendPath(name)) + "]"), 1);
    QVERIFY2(log.contains("CAP_LEASE"), log.constData());
}

// An empty file may be one its writer has only just made; without a lease it is taken only
// once it has stayed empty for the empty-file wait (a minute; shorter here), with a lease at
// once. Made under the watch or there before it, the same.
void TestOutboundScan::withoutLeaseAnEmptyFileWaitsUntilQuietForLong_data() {
    QTest::addColumn<bool>("lease");
    QTest::addColumn<bool>("beforeTheWatch");
    QTest::newRow("fallback, made under the watch") << false << false;
    QTest::newRow("fallback, there before the watch") << false << true;
    QTest::newRow("lease") << true << false;
}

void TestOutboundScan::withoutLeaseAnEmptyFileWaitsUntilQuietForLong() {
    QFETCH(bool, lease);
    QFETCH(bool, beforeTheWatch);
    if (!lease && ::geteuid() != 0) QSKIP("needs root: another user's file and a capability to drop");
    const QString name = QStringLiteral("KE20240105.dat");
    std::optional<OutboundRig> rig;
    std::optional<WithoutCapLease> noCap;
    const auto makeEmpty = [&](OutboundRig& r) {
        if (lease) return writeFile(r.sendPath(name), QByteArray());
        ForeignWriter w;  // another user's file, made empty
        const QString nothing = r.root.path(QStringLiteral("nothing.dat"));
        return writeFile(nothing, QByteArray()) && w.start(r.sendPath(name), nothing, 0) && w.finish();
    };
    rig.emplace();
    QVERIFY(openSendToNobody(*rig));
    if (!lease) noCap.emplace();
    if (beforeTheWatch) {
        QVERIFY(makeEmpty(*rig));
        rig->restart();  // a new relay, its watch begun after the file was made
        QVERIFY(openSendToNobody(*rig));
    }
    rig->road->scanner().pickUp().setEmptyQuietMs(1500);
    if (!beforeTheWatch) QVERIFY(makeEmpty(*rig));
    rig->road->scanAll();
    rig->road->scanAll();
    QCOMPARE(rig->inSend().isEmpty(), lease);
    if (lease) return;
    QTest::qWait(1600);
    rig->road->scanAll();
    QVERIFY(rig->inSend().isEmpty());
    QCOMPARE(rig->monthLog().count("Send_File Close"), 1);
}

// The four ways a request record used to be lost or a foreign file sent, as one shape: a
// request file is made in Send (by a writer that may still be at it), the relay ticks, the
// writer finishes, the relay ticks again; every record finished is queued exactly once and
// nothing from outside Send is.
void TestOutboundScan::noFinishedRecordIsLostOrTakenFromOutside_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QList<QByteArray>>("queued");  // sequence numbers, in order
    QTest::addColumn<int>("leftInSend");
    QTest::newRow("writer opens during the read") << "during read" << QList<QByteArray>{"000001", "000002"} << 0;
    // The back office's "write a temporary, rename into place" of its next request, while the
    // relay reads the last one under the same name: the one read is kept in Sent, the new one
    // is read in its turn.
    QTest::newRow("new file renamed over it during the read")
        << "renamed over" << QList<QByteArray>{"000001", "000002"} << 0;
    QTest::newRow("another user's file, no lease") << "no lease" << QList<QByteArray>{"000001"} << 0;
    QTest::newRow("name in CP949") << "cp949 name" << QList<QByteArray>{"000001"} << 0;
    QTest::newRow("link to a file outside Send") << "link" << QList<QByteArray>{} << 1;
}

void TestOutboundScan::noFinishedRecordIsLostOrTakenFromOutside() {
    QFETCH(QString, how);
    QFETCH(QList<QByteArray>, queued);
    QFETCH(int, leftInSend);
    const bool root = ::geteuid() == 0;
    if ((how == "no lease" || how == "during read") && !root) QSKIP("needs root: leases, setpriv");

    OutboundRig rig;
    QVERIFY(openSendToNobody(rig));
    const QByteArray first = makeRecord(352, "0100100", 1), second = makeRecord(352, "0100100", 2);
    const QString firstFile = rig.root.path(QStringLiteral("first.dat"));
    const QString secondFile = rig.root.path(QStringLiteral("second.dat"));
    QVERIFY(writeFile(firstFile, first));
    QVERIFY(writeFile(secondFile, second));
    const QString name = QStringLiteral("KE20240105.dat");

    std::optional<WithoutCapLease> noCap;
    ForeignWriter writer;  // finishes between the two rounds of ticks
    QProcess lateWriter;   // started between read and move
    if (how == "during read") {
        QVERIFY(rig.drop(name, first));
        rig.road->scanner().pickUp().setPauseAfterRead([&](const QByteArray&, int fd) {
            if (lateWriter.state() != QProcess::NotRunning) return;
            lateWriter.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat \"$1\" >> \"$2\""),
                                                         QStringLiteral("sh"), secondFile, rig.sendPath(name)});
            QVERIFY(lateWriter.waitForStarted());
            QDeadlineTimer deadline(10000);
            while (::fcntl(fd, F_GETLEASE) == F_WRLCK && !deadline.hasExpired()) QThread::msleep(2);
        });
    } else if (how == "renamed over") {
        QVERIFY(rig.drop(name, first));
        rig.road->scanner().pickUp().setPauseAfterRead([&, renamed = false](const QByteArray&, int) mutable {
            rig.clock.advanceMs(1);  // each file its own moment in Sent
            if (std::exchange(renamed, true)) return;
            QVERIFY(::rename(QFile::encodeName(secondFile).constData(), rig.sendNative(name.toUtf8()).constData()) == 0);
        });
    } else if (how == "no lease") {
        noCap.emplace();
        QVERIFY(noCap->active());
        rig.road->scanAll();  // running before the writer starts
        QVERIFY(writer.start(rig.sendPath(name), firstFile, 200));
    } else if (how == "cp949 name") {
        QVERIFY(rig.dropNative("KE20240105_\xBC\xAD\xBF\xEF.dat", first));
    } else if (how == "link") {
        QVERIFY(::symlink(QFile::encodeName(firstFile).constData(), rig.sendNative("KE20240105.dat").constData()) == 0);
    }

    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();
    if (writer.proc.state() != QProcess::NotRunning) QVERIFY(writer.finish());
    if (lateWriter.state() != QProcess::NotRunning) QVERIFY(lateWriter.waitForFinished(10000));
    if (how != "renamed over") rig.road->scanner().pickUp().setPauseAfterRead(nullptr);
    for (int tick = 0; tick < 2; ++tick) rig.road->scanAll();

    QCOMPARE(seqsOf(rig.queued()), queued);
    QCOMPARE(namesIn(rig.paths.sendDir).size(), leftInSend);
    // Whatever was taken went to Sent whole: the Sent files hold exactly what was queued.
    QByteArray inSent;
    for (const QByteArray& n : namesIn(rig.paths.sentDir)) inSent += readNative(QFile::encodeName(rig.paths.sentDir) + n);
    QByteArray expected;
    for (const QByteArray& seq : queued) expected += seq == "000001" ? first : second;
    QCOMPARE(inSent, expected);
}

void TestOutboundScan::fileHeldByAnotherProcessIsSkippedSilently() {
    OutboundRig rig;
    const QString name = QStringLiteral("KE20240105.dat");
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 1)));
    FileHolder holder;
    QVERIFY(holder.hold(rig.sendPath(name)));

    rig.road->scanAll();
    rig.road->scanAll();
    QVERIFY(rig.queued().isEmpty());
    QCOMPARE(rig.inSend(), QStringList{name});
    QVERIFY(rig.monthLog().isEmpty());
    QVERIFY(!rig.root.mainLog().contains(toCp949(name)));

    holder.release();
    rig.road->scanAll();
    // Under the lock fallback a file must look unchanged twice before it is taken.
    if (rig.queued().isEmpty()) rig.road->scanAll();
    QCOMPARE(rig.queued().size(), 1);
    QVERIFY(rig.inSend().isEmpty());
}

void TestOutboundScan::failedMoveIsLoggedAndTheFileQueuedOnceAcrossRestarts() {
    OutboundRig rig;
    QVERIFY(QDir(rig.paths.sentDir).removeRecursively());
    const QString name = QStringLiteral("KE20240105.dat");
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 1) + makeRecord(352, "0100100", 2)));

    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002"}));
    QCOMPARE(rig.inSend(), QStringList{name});
    const QByteArray log = rig.monthLog();
    const QByteArray moveFail = "#==============> Move Fail: [" + toCp949(rig.sendPath(name)) + "]";
    QCOMPARE(log.count("Send_File Open"), 1);
    QCOMPARE(log.count(moveFail), 3);  // once per try
    QVERIFY(log.indexOf("Send_File Close") < log.indexOf(moveFail));

    // A restart finds the messages in the journal and still owes only the move.
    rig.restart();
    QCOMPARE(rig.ctx->sendQueue.size(), 2);
    QCOMPARE(seqOf(rig.ctx->sendQueue.head()), QByteArray("000001"));
    rig.road->scanAll();
    QCOMPARE(rig.queued().size(), 2);
    QCOMPARE(rig.monthLog().count(moveFail), 4);

    QVERIFY(QDir().mkpath(rig.paths.sentDir));
    rig.road->scanAll();
    QVERIFY(rig.inSend().isEmpty());
    QCOMPARE(rig.sent(), QStringList{name + "_" + kStamp});
    QVERIFY(rig.road->scanner().pendingFiles().isEmpty());
    rig.road->scanAll();
    QCOMPARE(rig.queued().size(), 2);
    QCOMPARE(rig.monthLog().count("Send_File Open"), 1);
}

void TestOutboundScan::fileWrittenAnewAfterAFailedMoveIsReadAgain() {
    OutboundRig rig;
    QVERIFY(QDir(rig.paths.sentDir).removeRecursively());
    const QString name = QStringLiteral("KE20240105.dat");
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 1)));
    rig.road->scanAll();
    // The back office replaces the file it wrote with a new request under the same name.
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 2) + makeRecord(352, "0100100", 3)));
    rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002", "000003"}));
    QVERIFY(rig.root.mainLog().contains("Send_File Changed"));
}

void TestOutboundScan::nothingIsMovedWhileTheJournalCannotCommit() {
    OutboundRig rig;
    const QString name = QStringLiteral("KE20240105.dat");
    QVERIFY(rig.drop(name, makeRecord(352, "0100100", 1)));
    rig.ctx->journal.close();
    rig.road->scanAll();
    QCOMPARE(rig.ctx->sendQueue.size(), 0);
    QCOMPARE(rig.inSend(), QStringList{name});
    QVERIFY(rig.root.mainLog().contains("Send_File Queue Fail : [" + toCp949(rig.sendPath(name)) + "]"));

    rig.restart();
    rig.road->scanAll();
    QCOMPARE(rig.ctx->sendQueue.size(), 1);
    QVERIFY(rig.inSend().isEmpty());
}

void TestOutboundScan::waitingMessagesStartPacingEvenWhenNothingNewIsFound() {
    OutboundRig rig;
    rig.road->scanAll();
    QVERIFY(!rig.road->pacingTimer().isActive());
    QVERIFY(rig.ctx->sendQueue.append(makeMessage(350, "0100100", 1)));
    rig.road->scanAll();
    QVERIFY(rig.road->pacingTimer().isActive());
}

// A file leaves the journal's notes only once its disposal is durable: each moved file has its
// name in Sent synced before it leaves Send, and Sent and then Send are synced once for all the
// files of a tick; a failed sync keeps the notes (and, for Sent, the file in Send), and the
// files are never read again while their disposal is being confirmed.
void TestOutboundScan::disposalsOfATickAreDurableBeforeTheirNotesGo() {
    OutboundRig rig;
    const QByteArray sent = QFile::encodeName(rig.paths.sentDir), send = QFile::encodeName(rig.paths.sendDir);
    const auto notes = [&] {  // of disposals owed (moved files are then followed in Sent)
        Statement q = rig.ctx->journal.prepare("SELECT count(*) FROM send_files WHERE following = 0");
        return q.step() ? int(q.int64(0)) : -1;
    };
    QList<QPair<QByteArray, int>> syncs;  // each folder synced, with the notes held at that moment
    QString failure;
    rig.road->scanner().sentMove().setFolderSync([&](const QByteArray& dir, QString* why) {
        syncs.append({dir, notes()});
        *why = failure;
        return failure.isEmpty();
    });
    QVERIFY(rig.drop("KE20240105_1.dat", makeRecord(352, "0100100", 1)));
    QVERIFY(rig.drop("KE20240105_2.dat", makeRecord(352, "0100100", 2)));
    QVERIFY(rig.drop("BOK20240105.dat", makeRecord(352, "0100100", 3)));
    rig.road->scanAll();
    QCOMPARE(syncs, (QList<QPair<QByteArray, int>>{{sent, 1}, {sent, 2}, {sent, 3}, {send, 3}}));
    QCOMPARE(notes(), 0);

    syncs.clear();
    failure = QStringLiteral("sync: Input/output error");
    QVERIFY(rig.drop("KE20240105_4.dat", makeRecord(352, "0100100", 4)));
    QVERIFY(rig.drop("KE20240105_5.dat", makeRecord(352, "0100100", 5)));
    for (int tick = 0; tick < 3; ++tick) rig.road->scanAll();
    QCOMPARE(rig.road->scanner().pendingFiles(), (QList<QByteArray>{"KE20240105_4.dat", "KE20240105_5.dat"}));
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002", "000003", "000004", "000005"}));
    QCOMPARE(rig.sent().size(), 2);
    QCOMPARE(rig.inSend(), (QStringList{"KE20240105_4.dat", "KE20240105_5.dat"}));
    QCOMPARE(rig.root.mainLog().count("Sync Fail : [" + toCp949(rig.paths.sentDir.chopped(1)) +
                                      "] sync: Input/output error"), 1);

    failure.clear();
    rig.road->scanAll();
    QVERIFY(rig.road->scanner().pendingFiles().isEmpty());
    QVERIFY(rig.inSend().isEmpty());
    QCOMPARE(rig.sent().size(), 4);
    QCOMPARE(rig.queued().size(), 5);
    QCOMPARE(rig.monthLog().count("Send_File Open"), 5);
}

// A process that looked the name up just as the file was taken opens it in Sent and writes
// there: whatever whole records it adds (or all it holds, once rewritten) are sent as well,
// once quiet from one sweep to the next, also across a restart; the file is followed for a
// minute after its last change.
void TestOutboundScan::whatIsWrittenIntoATakenFileInSentIsSentToo() {
    OutboundRig rig;
    QVERIFY(rig.drop("KE20240105.dat", makeRecord(352, "0100100", 1)));
    rig.road->scanAll();
    QCOMPARE(rig.sent().size(), 1);
    const QString inSent = rig.paths.sentDir + rig.sent().first();
    const auto append = [&](const QByteArray& bytes) {
        QFile f(inSent);
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(bytes), bytes.size());
    };
    const QByteArray second = makeRecord(352, "0100100", 2), third = makeRecord(352, "0100100", 3);
    append(second + third.left(200));  // the third still being written
    rig.road->scanAll();  // changed since it was taken: looked at again at the next sweep
    QCOMPARE(seqsOf(rig.queued()), QList<QByteArray>{"000001"});
    rig.restart();
    rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002"}));
    QCOMPARE(rig.root.mainLog().count("Send_File Late Write : [" + toCp949(inSent) + "] 1 records"), 1);

    append(third.mid(200));
    rig.road->scanAll();
    rig.road->scanAll();
    rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002", "000003"}));

    // Rewritten from its beginning: what it holds now is read whole.
    const QByteArray fourth = makeRecord(352, "0100100", 4), fifth = makeRecord(352, "0100100", 5);
    QVERIFY(writeFile(inSent, fourth + fifth + makeRecord(352, "0100100", 6)));
    rig.road->scanAll();
    rig.road->scanAll();
    QCOMPARE(seqsOf(rig.queued()), (QList<QByteArray>{"000001", "000002", "000003", "000004", "000005", "000006"}));
    QCOMPARE(rig.root.mainLog().count("3 records of it rewritten"), 1);

    // A minute after its last change it is no longer followed.
    rig.clock.advanceMs(61000);
    rig.road->scanAll();
    Statement q = rig.ctx->journal.prepare("SELECT count(*) FROM send_files");
    QVERIFY(q.step());
    QCOMPARE(q.int64(0), 0);
    QCOMPARE(rig.queued().size(), 6);
    QCOMPARE(rig.sent().size(), 1);
}

// Without a sweep: a file its writer has finished is taken once it has been quiet for the
// settle time, whole, however it arrived.
void TestOutboundScan::aFinishedFileIsTakenOnceQuietWithoutWaitingForTheSweep_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("written and closed") << "write";
    QTest::newRow("written again within the settle time") << "append";
    QTest::newRow("renamed in from a temporary in Send") << "rename";
    QTest::newRow("moved in from outside Send") << "move";
}

void TestOutboundScan::aFinishedFileIsTakenOnceQuietWithoutWaitingForTheSweep() {
    QFETCH(QString, how);
    OutboundRig rig;
    rig.road->setSettleMs(1000);
    const QString name = QStringLiteral("KE20240105.dat");
    const QByteArray first = makeRecord(352, "0100100", 1), second = makeRecord(352, "0100100", 2);
    if (how == "write") {
        QVERIFY(rig.drop(name, first + second));
    } else if (how == "append") {
        QVERIFY(rig.drop(name, first));
        QFile f(rig.sendPath(name));
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(second), 352);
    } else {
        const QString tmp = how == "rename" ? rig.sendPath(".KE20240105.dat.tmp") : rig.root.path("KE.tmp");
        QVERIFY(writeFile(tmp, first + second));
        QCOMPARE(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(rig.sendPath(name)).constData()), 0);
    }
    QTest::qWait(200);
    QVERIFY(rig.queued().isEmpty());  // not yet quiet for long enough
    QTRY_COMPARE_WITH_TIMEOUT(rig.queued().size(), 2, 10000);
    QCOMPARE(rig.sent(), QStringList{name + "_" + kStamp});
    QCOMPARE(readAll(rig.paths.sentDir + rig.sent().first()), first + second);
    QCOMPARE(rig.monthLog().count("Send_File Open"), 1);
}

// Hundreds of files finished at once: each is taken once, and the event loop (the bank's
// acknowledgements) keeps turning while they are.
void TestOutboundScan::aStormOfFinishedFilesLetsTheEventLoopTurn() {
    OutboundRig rig;
    const int files = 300;
    int turns = 0;
    QTimer observer;
    QObject::connect(&observer, &QTimer::timeout, [&] { ++turns; });
    observer.start(0);
    for (int i = 1; i <= files; ++i) {
        QVERIFY(rig.drop(QStringLiteral("KE20240105_%1.dat").arg(i, 4, 10, QLatin1Char('0')), makeRecord(352, "0100100", i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.ctx->sendQueue.size(), files, 120000);
    observer.stop();
    QCOMPARE(rig.queued().size(), files);
    QVERIFY(rig.inSend().isEmpty());
    QCOMPARE(rig.monthLog().count("Send_File Open"), files);
    QVERIFY2(turns > files / 10, qPrintable(QString::number(turns)));
}

QTEST_GUILESS_MAIN(TestOutboundScan)
#include "test_outbound_scan.moc"
