// The exclusive open against real other processes: a file someone else has open is Busy,
// and a file we hold keeps others out until we close it.
#include "platform/exclusive_file.h"
#include "support/file_holder.h"
#include "support/without_cap_lease.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace karvent;
using Mode = ExclusiveFile::Mode;
using Status = ExclusiveFile::Status;

Q_DECLARE_METATYPE(ExclusiveFile::Mode)
Q_DECLARE_METATYPE(ExclusiveFile::Status)

namespace {

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

Status statusOf(const QString& path, Mode mode) {
    Status s = Status::Error;
    ExclusiveFile f = ExclusiveFile::open(path, mode, &s);
    if (f.isOpen() != (s == Status::Ok)) return Status::Error;  // inconsistent answer
    return s;
}

}  // namespace

class TestExclusiveFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void readAndAppend();
    void busyWhileAnotherProcessHasItOpen_data();
    void busyWhileAnotherProcessHasItOpen();
    void secondOpenInsideTheRelayIsBusy();
    void notOpenable_data();
    void notOpenable();
    void moveKeepsOneOwner();
    void othersWaitUntilWeClose();

    // The fallback where the kernel refuses a lease.
    void leaseRefusalFallsBackWithOneNotice();
    void fallbackWaitsForTheFileToSettle();
    void fallbackLockKeepsOutASecondOpen();
    void aJudgeDecidesInTheFallback();

private:
    QTemporaryDir dir_;
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
};

void TestExclusiveFile::init() {
    QVERIFY(dir_.isValid());
}

void TestExclusiveFile::cleanup() {
    ExclusiveFile::forceLockFallback(false);
}

void TestExclusiveFile::readAndAppend() {
    const QString p = path("KER20240105.dat");
    writeFile(p, "0123456789");

    ExclusiveFile rd = ExclusiveFile::open(p, Mode::Read);
    QVERIFY2(rd.isOpen(), qPrintable(rd.errorText()));
    char buf[32];
    QCOMPARE(rd.read(buf, 4), 4);
    QCOMPARE(QByteArray(buf, 4), QByteArray("0123"));
    QCOMPARE(rd.read(buf, sizeof buf), 6);  // stops at the end of the file
    QVERIFY(!rd.appendAll("x"));            // opened for reading only
    rd.close();
    QVERIFY(!rd.isOpen());
    QCOMPARE(rd.read(buf, 1), -1);

    ExclusiveFile rw = ExclusiveFile::open(p, Mode::ReadWrite);
    QVERIFY2(rw.isOpen(), qPrintable(rw.errorText()));
    QCOMPARE(rw.read(buf, 2), 2);  // a read moves the position; the append still goes last
    QVERIFY(rw.appendAll("AB"));
    QVERIFY(rw.appendAll(QByteArray(10000, 'z')));
    rw.close();
    QCOMPARE(readFile(p), QByteArray("0123456789AB") + QByteArray(10000, 'z'));
}

void TestExclusiveFile::busyWhileAnotherProcessHasItOpen_data() {
    QTest::addColumn<QString>("redirect");
    QTest::addColumn<Mode>("mode");
    for (const char* r : {"<", ">>", "<>"}) {
        QTest::addRow("holder %s, we read", r) << QString::fromLatin1(r) << Mode::Read;
        QTest::addRow("holder %s, we write", r) << QString::fromLatin1(r) << Mode::ReadWrite;
    }
}

void TestExclusiveFile::busyWhileAnotherProcessHasItOpen() {
    QFETCH(QString, redirect);
    QFETCH(Mode, mode);
    const QString p = path("held.dat");
    writeFile(p, "record");

    FileHolder holder;
    QVERIFY(holder.hold(p, redirect));
    Status s = Status::Ok;
    ExclusiveFile f = ExclusiveFile::open(p, mode, &s);
    QCOMPARE(s, Status::Busy);
    QVERIFY(!f.isOpen());
    QVERIFY(f.errorText().contains(p));

    holder.release();
    QCOMPARE(statusOf(p, mode), Status::Ok);
    QCOMPARE(readFile(p), QByteArray("record"));
}

void TestExclusiveFile::secondOpenInsideTheRelayIsBusy() {
    const QString p = path("own.dat");
    writeFile(p, "x");
    {
        ExclusiveFile first = ExclusiveFile::open(p, Mode::ReadWrite);
        QVERIFY(first.isOpen());
        // The refused open starts a break of our lease: that must neither end the process
        // nor stop the first descriptor from working.
        QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Busy);
        QCOMPARE(statusOf(p, Mode::Read), Status::Busy);
        QVERIFY(first.appendAll("y"));
    }
    QCOMPARE(readFile(p), QByteArray("xy"));
    {
        // Any other descriptor of ours counts too.
        QFile plain(p);
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(statusOf(p, Mode::Read), Status::Busy);
    }
    QCOMPARE(statusOf(p, Mode::Read), Status::Ok);
}

void TestExclusiveFile::notOpenable_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<Status>("expected");
    QTest::newRow("missing, read") << "nothing.dat" << Mode::Read << Status::Missing;
    QTest::newRow("missing, write") << "nothing.dat" << Mode::ReadWrite << Status::Missing;
    QTest::newRow("directory, read") << "folder.dat" << Mode::Read << Status::Error;
    QTest::newRow("directory, write") << "folder.dat" << Mode::ReadWrite << Status::Error;
    QTest::newRow("fifo, read") << "fifo.dat" << Mode::Read << Status::Error;
    QTest::newRow("fifo, write") << "fifo.dat" << Mode::ReadWrite << Status::Error;
    // A link to a perfectly good file is still not that file.
    QTest::newRow("link to a file, read") << "link.dat" << Mode::Read << Status::Error;
    QTest::newRow("link to a file, write") << "link.dat" << Mode::ReadWrite << Status::Error;
}

void TestExclusiveFile::notOpenable() {
    QFETCH(QString, name);
    QFETCH(Mode, mode);
    QFETCH(Status, expected);
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("folder.dat")));
    const QString fifo = dir_.filePath(QStringLiteral("fifo.dat"));
    QVERIFY(QFile::exists(fifo) || ::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
    const QString link = dir_.filePath(QStringLiteral("link.dat"));
    if (!QFileInfo(link).isSymLink()) {
        writeFile(dir_.filePath(QStringLiteral("target.dat")), "x");
        QVERIFY(QFile::link(QStringLiteral("target.dat"), link));
    }

    const QString p = dir_.filePath(name);
    const bool existed = QFileInfo::exists(p);
    QCOMPARE(statusOf(p, mode), expected);  // a fifo would hang a plain open: it must not
    QCOMPARE(QFileInfo::exists(p), existed);  // never created
}

void TestExclusiveFile::moveKeepsOneOwner() {
    const QString p = path("moved.dat");
    writeFile(p, "");
    ExclusiveFile a = ExclusiveFile::open(p, Mode::ReadWrite);
    QVERIFY(a.isOpen());
    const int fd = a.fd();

    ExclusiveFile b(std::move(a));
    QVERIFY(!a.isOpen());
    QCOMPARE(b.fd(), fd);
    QCOMPARE(b.path(), p);
    a.close();  // closing the moved-from one must not touch b's descriptor
    QVERIFY(b.appendAll("1"));

    ExclusiveFile c;
    c = std::move(b);
    QVERIFY(c.appendAll("2"));
    c = ExclusiveFile();  // assigning over an open file closes it
    QCOMPARE(statusOf(p, Mode::Read), Status::Ok);
    QCOMPARE(readFile(p), QByteArray("12"));
}

void TestExclusiveFile::othersWaitUntilWeClose() {
    const QString p = path("ours.dat");
    writeFile(p, "");
    ExclusiveFile f = ExclusiveFile::open(p, Mode::ReadWrite);
    QVERIFY(f.isOpen());

    // An ordinary (blocking) open by another process waits for our close, so its append
    // lands after ours; the lease break it starts must not end this process either.
    QProcess other;
    other.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("echo theirs >> \"$1\""), QStringLiteral("sh"), p});
    QVERIFY(other.waitForStarted());
    QVERIFY(!other.waitForFinished(500));
    QVERIFY(f.appendAll("ours\n"));
    f.close();
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 0);
    QCOMPARE(readFile(p), QByteArray("ours\ntheirs\n"));
}

void TestExclusiveFile::leaseRefusalFallsBackWithOneNotice() {
    // As root, the real refusal: a file of another owner without CAP_LEASE. Otherwise the
    // refusal is simulated.
    const QString p = path("foreign.dat");
    writeFile(p, "foreign");
    const bool root = ::geteuid() == 0;
    if (root) QCOMPARE(::chown(QFile::encodeName(p).constData(), 65534, 65534), 0);
    WithoutCapLease noCap;
    if (!noCap.active()) ExclusiveFile::forceLockFallback(true);

    QStringList notices;
    ExclusiveFile::setFallbackNotice([&](const QString& why) { notices << why; });
    // The first look has nothing to compare with; the second finds the file unchanged.
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Busy);
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Ok);
    QCOMPARE(statusOf(p, Mode::Read), Status::Ok);
    ExclusiveFile::setFallbackNotice(nullptr);

    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices[0].contains(p), qPrintable(notices[0]));
}

void TestExclusiveFile::fallbackWaitsForTheFileToSettle() {
    ExclusiveFile::forceLockFallback(true);
    const QString p = path("settle.dat");
    writeFile(p, "1");
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Busy);
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Ok);

    // Our own appends are no sign of another writer.
    {
        ExclusiveFile f = ExclusiveFile::open(p, Mode::ReadWrite);
        QVERIFY(f.isOpen());
        QVERIFY(f.appendAll("2"));
    }
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Ok);

    // Someone else's append is: Busy once, then settled.
    QProcess other;
    other.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("printf 3 >> \"$1\""), QStringLiteral("sh"), p});
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Busy);
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Ok);

    // A file replaced under the same name, with the same size and time, is a new file.
    const QString tmp = path("settle.tmp");
    writeFile(tmp, "abc");
    struct stat old {};
    QCOMPARE(::stat(QFile::encodeName(p).constData(), &old), 0);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(tmp).constData(), times, 0), 0);
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(p).constData()) == 0);
    QCOMPARE(statusOf(p, Mode::Read), Status::Busy);
    QCOMPARE(statusOf(p, Mode::Read), Status::Ok);
    QCOMPARE(readFile(p), QByteArray("abc"));
}

void TestExclusiveFile::fallbackLockKeepsOutASecondOpen() {
    ExclusiveFile::forceLockFallback(true);
    const QString p = path("locked.dat");
    writeFile(p, "data");
    QCOMPARE(statusOf(p, Mode::Read), Status::Busy);  // first look

    ExclusiveFile first = ExclusiveFile::open(p, Mode::ReadWrite);
    QVERIFY(first.isOpen());
    // Unchanged file, so only the lock can refuse these.
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Busy);
    QCOMPARE(statusOf(p, Mode::Read), Status::Busy);
    first.close();
    QCOMPARE(statusOf(p, Mode::ReadWrite), Status::Ok);
}

// The caller's judge decides instead of the looks, seeing the open, locked descriptor.
void TestExclusiveFile::aJudgeDecidesInTheFallback() {
    ExclusiveFile::forceLockFallback(true);
    const QString p = path("judged.dat");
    writeFile(p, "data");
    const QByteArray native = QFile::encodeName(p);
    int asked = 0;
    bool take = false;
    const auto judge = [&](int fd, const struct stat& st, QString* why) {
        ++asked;
        struct stat again {};
        if (::fstat(fd, &again) != 0 || again.st_ino != st.st_ino || st.st_size != 4) return false;
        *why = QStringLiteral("not yet");
        return take;
    };
    Status s = Status::Ok;
    ExclusiveFile f = ExclusiveFile::openNative(native, Mode::Read, &s, judge);
    QCOMPARE(s, Status::Busy);
    QCOMPARE(f.reason(), QStringLiteral("not yet"));
    take = true;
    f = ExclusiveFile::openNative(native, Mode::Read, &s, judge);  // no first look needed
    QCOMPARE(s, Status::Ok);
    QVERIFY(f.usedFallback());
    QCOMPARE(asked, 2);
    // With a lease the judge is not asked at all.
    ExclusiveFile::forceLockFallback(false);
    f.close();
    ExclusiveFile leased = ExclusiveFile::openNative(native, Mode::Read, &s, judge);
    if (leased.usedFallback()) QSKIP("no lease on this file system");
    QCOMPARE(s, Status::Ok);
    QCOMPARE(asked, 2);
}

QTEST_GUILESS_MAIN(TestExclusiveFile)
#include "test_exclusive_file.moc"
