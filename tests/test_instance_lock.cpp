// One relay per working root: a second copy, in this process or another, is refused with a
// message that names the lock file; the lock goes with its holder, even a killed one.
#include "platform/instance_lock.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace karvent;

namespace {

// Runs util-linux flock(1) on the lock file: exit code 0 when it could take the lock.
int flockExitCode(const QString& lockFile) {
    QProcess p;
    p.start(QStringLiteral("flock"), {QStringLiteral("-n"), lockFile, QStringLiteral("true")});
    if (!p.waitForFinished(10000)) return -1;
    return p.exitCode();
}

}  // namespace

class TestInstanceLock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void secondCopyRefused();
    void heldAgainstOtherProcesses();
    void freedWhenTheHolderIsKilled();
    void unusableFolder();
    void aLinkInPlaceOfTheLockFileIsAClearStop_data();
    void aLinkInPlaceOfTheLockFileIsAClearStop();

private:
    QTemporaryDir dir_;
    QString lockFile() const { return dir_.filePath(QStringLiteral(".karvent.lock")); }
};

void TestInstanceLock::init() {
    QVERIFY(dir_.isValid());
}

void TestInstanceLock::secondCopyRefused() {
    {
        InstanceLock first;
        QString error;
        QVERIFY2(first.acquire(dir_.path(), &error), qPrintable(error));
        QVERIFY(first.held());
        QVERIFY(QFileInfo::exists(lockFile()));

        InstanceLock second;  // its own open file description: refused like another process
        QVERIFY(!second.acquire(dir_.path(), &error));
        QVERIFY(!second.held());
        QVERIFY2(error.contains(lockFile()), qPrintable(error));
        QVERIFY2(error.contains(QString::number(::getpid())), qPrintable(error));  // who holds it
    }
    // Released with its owner.
    InstanceLock third;
    QString error;
    QVERIFY2(third.acquire(dir_.path(), &error), qPrintable(error));
}

void TestInstanceLock::heldAgainstOtherProcesses() {
    if (QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty()) QSKIP("flock(1) not installed");
    {
        InstanceLock lock;
        QVERIFY(lock.acquire(dir_.path(), nullptr));
        QCOMPARE(flockExitCode(lockFile()), 1);
    }
    QCOMPARE(flockExitCode(lockFile()), 0);
}

void TestInstanceLock::freedWhenTheHolderIsKilled() {
    if (QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty()) QSKIP("flock(1) not installed");
    // The shell takes the lock on its own descriptor, then becomes the sleep that keeps it.
    QProcess holder;
    holder.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\"; flock -n 9 || exit 1; echo held; exec sleep 60"),
                  QStringLiteral("sh"), lockFile()});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("held\n"));

    InstanceLock lock;
    QString error;
    QVERIFY(!lock.acquire(dir_.path(), &error));
    QVERIFY2(error.contains(lockFile()), qPrintable(error));

    holder.kill();  // SIGKILL: no chance to clean up
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY2(lock.acquire(dir_.path(), &error), qPrintable(error));
}

void TestInstanceLock::unusableFolder() {
    InstanceLock lock;
    QString error;
    const QString missing = dir_.filePath(QStringLiteral("no/such/dir"));
    QVERIFY(!lock.acquire(missing, &error));
    QVERIFY(!lock.held());
    QVERIFY2(error.contains(missing + QStringLiteral("/.karvent.lock")), qPrintable(error));
}

void TestInstanceLock::aLinkInPlaceOfTheLockFileIsAClearStop_data() {
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a file") << false;
    QTest::newRow("link to nothing") << true;
}

void TestInstanceLock::aLinkInPlaceOfTheLockFileIsAClearStop() {
    QFETCH(bool, dangling);
    QTemporaryDir outside;
    const QString target = outside.filePath("victim");
    if (!dangling) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    QFile::remove(lockFile());
    QVERIFY(QFile::link(target, lockFile()));
    InstanceLock lock;
    QString error;
    QVERIFY(!lock.acquire(dir_.path(), &error));
    QVERIFY2(error.contains(lockFile()) && error.contains(QLatin1String("symbolic link")), qPrintable(error));
    // The target is neither truncated to a process id nor created.
    QFile f(target);
    if (dangling) {
        QVERIFY(!f.exists());
    } else {
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("precious"));
    }
    QFile::remove(lockFile());
}

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "test_instance_lock.moc"
