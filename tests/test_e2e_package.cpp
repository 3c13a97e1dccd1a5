// What an operator installs: the files the install rules lay out pass systemd's own check
// of the template unit, create the relay's user and folder, and the Debian package carries
// them with its library dependencies; the binary unpacked from it runs headless.
#include "support/fixtures.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace karvent;
using namespace karvent::test;

namespace {

struct Run {
    int code = -1;
    QByteArray out;  // stdout and stderr together
};

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
        int ms = 120000) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.out = p.readAll();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

bool have(const char* tool) { return !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(); }

// Where the build installs (/usr unless configured otherwise), below a tree.
QString installed(const QString& tree, const char* rel) { return tree + QStringLiteral(INSTALL_PREFIX "/") + QLatin1String(rel); }
QByteArray packaged(const char* rel) { return QByteArray("." INSTALL_PREFIX "/") + rel; }

// The install rules into a folder, as a package would lay them out.
bool installInto(const QString& dest) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), dest);
    return run(QStringLiteral("cmake"), {"--install", BINARY_DIR}, env).code == 0;
}

// systemd-analyze verify on the unit as installed under `tree`: ExecStart is checked
// against the tree's /usr/bin (--root), so the host needs no package; the tree gets the
// host's own units (the unit needs their targets) and the man page is found through
// MANPATH. Returns systemd-analyze's output; *ok when it exited 0 and said nothing.
QByteArray verifyUnit(const QString& tree, bool* ok) {
    const QString units = tree + QStringLiteral("/usr/lib/systemd/system");
    QDir().mkpath(units);
    *ok = false;
    if (run(QStringLiteral("cp"), {"-an", "/usr/lib/systemd/system/.", units + "/"}).code != 0) return "cannot copy the host's units";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANPATH"), installed(tree, "share/man"));
    const Run r = run(QStringLiteral("systemd-analyze"), {"verify", "--root=" + tree, "karvent@test.service"}, env);
    *ok = r.code == 0 && r.out.trimmed().isEmpty();
    return r.out;
}

}  // namespace

class TestE2ePackage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void unitPassesSystemdsCheck();
    void userAndFolderFromSysusersAndTmpfiles();
    void packageBuildsUnpacksAndRuns();
};

void TestE2ePackage::unitPassesSystemdsCheck() {
    if (!have("systemd-analyze")) QSKIP("systemd-analyze is not installed");
    QTemporaryDir tree;
    QVERIFY(installInto(tree.path()));
    const QString unit = installed(tree.path(), "lib/systemd/system/karvent@.service");
    QVERIFY(QFile::exists(unit));
    bool ok = false;
    QByteArray said = verifyUnit(tree.path(), &ok);
    QVERIFY2(ok, said.constData());

    // The check is real: a unit whose program is missing, or with a misspelt key, fails it.
    const QByteArray good = readAll(unit);
    QVERIFY(writeFile(unit, QByteArray(good).replace("ProtectHome=yes", "ProtectHomme=yes")));
    said = verifyUnit(tree.path(), &ok);
    QVERIFY2(!ok && said.contains("ProtectHomme"), said.constData());
    QVERIFY(writeFile(unit, good));
    QVERIFY(QFile::remove(installed(tree.path(), "bin/karvent")));
    said = verifyUnit(tree.path(), &ok);
    QVERIFY2(!ok && said.contains(INSTALL_PREFIX "/bin/karvent"), said.constData());
}

void TestE2ePackage::userAndFolderFromSysusersAndTmpfiles() {
    if (!have("systemd-sysusers") || !have("systemd-tmpfiles")) QSKIP("systemd-sysusers or systemd-tmpfiles is not installed");
    QTemporaryDir tree;
    QVERIFY(installInto(tree.path()));
    QVERIFY(QDir(tree.path()).mkpath("etc"));
    // Into the tree, never the host: --root.
    Run r = run(QStringLiteral("systemd-sysusers"), {"--root=" + tree.path(), installed(tree.path(), "lib/sysusers.d/karvent.conf")});
    QVERIFY2(r.code == 0, r.out.constData());
    const QList<QByteArray> passwd = readAll(tree.path() + "/etc/passwd").split('\n');
    const auto user = std::find_if(passwd.begin(), passwd.end(), [](const QByteArray& l) { return l.startsWith("karvent:"); });
    QVERIFY(user != passwd.end());
    const QList<QByteArray> f = user->split(':');
    QCOMPARE(f.value(5), QByteArray("/var/lib/karvent"));
    QVERIFY(f.value(6).endsWith("nologin"));

    r = run(QStringLiteral("systemd-tmpfiles"), {"--root=" + tree.path(), "--create", installed(tree.path(), "lib/tmpfiles.d/karvent.conf")});
    QVERIFY2(r.code == 0, r.out.constData());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(tree.path() + "/var/lib/karvent").constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_mode & 07777, 0750u);
    QCOMPARE(QByteArray::number(st.st_uid), f.value(2));
}

void TestE2ePackage::packageBuildsUnpacksAndRuns() {
    if (!have("dpkg-deb") || !have("dpkg-shlibdeps")) QSKIP("dpkg-deb or dpkg-shlibdeps is not installed");
    QTemporaryDir out;
    Run r = run(QStringLiteral("cpack"), {"-G", "DEB", "-B", out.path(), "--config", BINARY_DIR "/CPackConfig.cmake"}, QProcessEnvironment::systemEnvironment(), 280000);
    QVERIFY2(r.code == 0, r.out.constData());
    const QByteArray arch = run(QStringLiteral("dpkg"), {"--print-architecture"}).out.trimmed();
    const QString deb = out.path() + QStringLiteral("/karvent_%1_%2.deb").arg(KARVENT_VERSION, QString::fromLatin1(arch));
    QVERIFY2(QFile::exists(deb), qPrintable(QDir(out.path()).entryList().join(' ')));

    r = run(QStringLiteral("dpkg-deb"), {"-c", deb});
    QCOMPARE(r.code, 0);
    for (const char* f : {"bin/karvent", "bin/karvent-banksim", "lib/systemd/system/karvent@.service",
                          "lib/sysusers.d/karvent.conf", "lib/tmpfiles.d/karvent.conf",
                          "share/man/man8/karvent.8", "share/doc/karvent/README.md",
                          "share/doc/karvent/examples/karvent-ageing.conf"}) {
        QVERIFY2(r.out.contains(" " + packaged(f) + "\n"), f);
    }
    QVERIFY2(r.out.contains(" ./etc/logrotate.d/karvent\n"), r.out.constData());
    // The library dependencies were worked out, and the scripts that create the user came along.
    r = run(QStringLiteral("dpkg-deb"), {"-f", deb, "Depends"});
    QVERIFY2(r.out.contains("libqt6core6") && r.out.contains("libsqlite3-0") && r.out.contains("libsystemd0"), r.out.constData());
    QTemporaryDir control;
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {"-e", deb, control.path()}).code, 0);
    QVERIFY(readAll(control.path() + "/postinst").contains("systemd-sysusers " INSTALL_PREFIX "/lib/sysusers.d/karvent.conf"));
    // An administrator's edit of the rotation survives an upgrade.
    QCOMPARE(readAll(control.path() + "/conffiles"), QByteArray("/etc/logrotate.d/karvent\n"));

    // Unpacked, not installed; the unpacked binary runs a relay on a temporary root.
    QTemporaryDir tree;
    QCOMPARE(run(QStringLiteral("dpkg"), {"-x", deb, tree.path()}).code, 0);
    const QString bin = installed(tree.path(), "bin/karvent");
    QTemporaryDir rootDir;
    const QString root = rootDir.path() + QStringLiteral("/relay");
    const quint16 recvPort = freePort();
    r = run(bin, {"config", "--app-dir", root, "--send-port", QString::number(freePort()), "--recv-port", QString::number(recvPort)});
    QVERIFY2(r.code == 0, r.out.constData());
    QProcess relay;
    relay.start(bin, {"--headless", "--app-dir", root});
    QVERIFY(relay.waitForStarted());
    QVERIFY(waitFor([&] { return run(bin, {"status", "--app-dir", root}).code == 0; }, 60000));
    QVERIFY(waitFor([&] { return readAll(root + "/ZezOraded.log").contains("Server IP Address = 127.0.0.1"); }, 20000));
    r = run(installed(tree.path(), "bin/karvent-banksim"), {"push", "--port", QString::number(recvPort), "--type", "0810100", "--quiet"});
    QVERIFY2(r.code == 0 && r.out.contains("1 acknowledged"), r.out.constData());
    relay.terminate();
    QVERIFY(relay.waitForFinished(30000));
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(run(bin, {"status", "--app-dir", root}).code, 3);
}

QTEST_GUILESS_MAIN(TestE2ePackage)
#include "test_e2e_package.moc"
