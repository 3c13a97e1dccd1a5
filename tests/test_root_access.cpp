// The access of a service root for the relay and the back office: created with the owner,
// group and modes the group needs, mended where they differ, each change said once, and
// nothing done through a link or to a settings folder outside the root.
#include "settings/paths.h"
#include "settings/root_access.h"
#include "support/fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// As root, the relay's user of the other tests (65534); otherwise the caller, who may only
// change modes and give its own files to its own group.
RelayAccount account() {
    RelayAccount a;
    a.uid = runningAsRoot() ? 65534 : ::geteuid();
    a.gid = runningAsRoot() ? 65534 : ::getegid();
    const passwd* pw = ::getpwuid(a.uid);
    const group* gr = ::getgrgid(a.gid);
    a.user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(a.uid);
    a.group = gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(a.gid);
    return a;
}

struct Stat {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

Stat statOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace

class TestRootAccess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void newRootGetsTheGroupsModes();
    void existingRootIsMendedAndSaysWhat();
    void linksAndOutsideSettingsAreLeftAlone();
};

void TestRootAccess::newRootGetsTheGroupsModes() {
    QTemporaryDir home;
    const Paths paths = initPaths(home.path() + "/bank1");
    QStringList errors;
    const QStringList changes = mendRootAccess(paths, account(), true, &errors);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(changes, QStringList{"created root, Data, Send, Sent, Recv, Response"});
    const RelayAccount a = account();
    const QList<QPair<QString, mode_t>> want{{paths.appDir, 02750},  {paths.dataDir, 02750}, {paths.sendDir, 02770},
                                             {paths.sentDir, 02750}, {paths.recvDir, 02770}, {paths.responseDir, 02770}};
    for (const auto& [dir, mode] : want) {
        const Stat s = statOf(dir);
        QCOMPARE(s.mode, mode);
        QCOMPARE(s.uid, a.uid);
        QCOMPARE(s.gid, a.gid);
    }
    // Without create, nothing is made.
    QTemporaryDir other;
    QVERIFY(mendRootAccess(initPaths(other.path() + "/none"), a, false, &errors).isEmpty());
    QVERIFY(!QFileInfo::exists(other.path() + "/none"));
}

void TestRootAccess::existingRootIsMendedAndSaysWhat() {
    Root root;  // folders as an older version made them (the umask's modes, the caller's)
    const Paths paths = initPaths(root.dir());
    for (const QString& d : {paths.appDir, paths.dataDir, paths.sendDir, paths.sentDir, paths.recvDir, paths.responseDir}) {
        QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
    }
    QVERIFY(writeFile(root.path("karvent.ini"), "[Config]\n"));
    const RelayAccount a = account();
    QStringList errors;
    const QStringList changes = mendRootAccess(paths, a, true, &errors);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    for (const char* line : {"root: mode 0755 -> 2750", "Send: mode 0755 -> 2770", "Recv: mode 0755 -> 2770",
                             "Response: mode 0755 -> 2770", "Data: mode 0755 -> 2750", "Sent: mode 0755 -> 2750"}) {
        QVERIFY2(changes.contains(QLatin1String(line)), qPrintable(changes.join('\n')));
    }
    if (runningAsRoot()) {
        // Root's own files and folders go to the relay's user: it rewrites its settings.
        QVERIFY2(changes.contains(QStringLiteral("Send: owner root:root -> %1:%2").arg(a.user, a.group)), qPrintable(changes.join('\n')));
        QVERIFY2(changes.contains(QStringLiteral("karvent.ini: owner root:root -> %1:%2").arg(a.user, a.group)), qPrintable(changes.join('\n')));
        QCOMPARE(statOf(root.path("karvent.ini")).uid, a.uid);
    }
    QCOMPARE(statOf(paths.sendDir).mode, mode_t(02770));
    // Mended once: nothing to say the second time.
    QCOMPARE(mendRootAccess(paths, a, true, &errors), QStringList());
}

void TestRootAccess::linksAndOutsideSettingsAreLeftAlone() {
    QTemporaryDir elsewhere;
    const QString theirs = elsewhere.path() + "/backoffice-send";
    const QString shared = elsewhere.path() + "/settings";
    QVERIFY(QDir().mkpath(theirs) && QDir().mkpath(shared));
    QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0700) == 0);
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0700) == 0);
    Root root;
    QVERIFY(QDir(root.path("Send")).removeRecursively());
    QVERIFY(QFile::link(theirs, root.path("Send")));
    QVERIFY(writeFile(root.path("karvent.ini"), ("[Config]\nDataPath=" + shared + "\n").toUtf8()));
    // A link and a second name of files outside the root, as the relay's user could make them.
    const QString outside = elsewhere.path() + "/outside";
    QVERIFY(writeFile(outside, "x"));
    QVERIFY(QFile::link(outside, root.path("ZezOraded.log")));
    QVERIFY(::link(QFile::encodeName(outside).constData(), QFile::encodeName(root.path("hard")).constData()) == 0);
    const Stat before = statOf(outside);
    const Paths paths = initPaths(root.dir());
    QStringList errors;
    const QStringList changes = mendRootAccess(paths, account(), true, &errors);
    QVERIFY(changes.contains(QStringLiteral("Send: not a folder (left alone)")));
    QCOMPARE(statOf(theirs).mode, mode_t(0700));
    QCOMPARE(statOf(shared).mode, mode_t(0700));
    QVERIFY(!changes.join('\n').contains(QLatin1String("settings")));
    const Stat after = statOf(outside);
    QCOMPARE(after.uid, before.uid);
    QCOMPARE(after.gid, before.gid);
    QCOMPARE(after.mode, before.mode);
}

QTEST_GUILESS_MAIN(TestRootAccess)
#include "test_root_access.moc"
