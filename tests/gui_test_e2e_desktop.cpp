// The real binary as a desktop program (offscreen, so without a tray: the status window is
// shown instead): it starts, listens, and ends cleanly when the session ends it.
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

using namespace karvent;
using namespace karvent::test;

class TestE2eDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsListensAndEndsOnSigterm();
};

void TestE2eDesktop::startsListensAndEndsOnSigterm() {
    Root root;
    const quint16 sendPort = freePort(), recvPort = freePort();
    root.writeConfig(sendPort, recvPort);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KARVENT_BIN), {QStringLiteral("--app-dir"), root.dir()});
    QVERIFY(p.waitForStarted(10000));
    QVERIFY2(waitFor([&] { return root.mainLog().contains(K("프로그램 시작")) || p.state() != QProcess::Running; }, 20000),
             p.readAllStandardError().constData());
    QCOMPARE(p.state(), QProcess::Running);
    QVERIFY(root.mainLog().contains("Server IP Address = 127.0.0.1, " + QByteArray::number(sendPort)));
    QVERIFY(waitFor([&] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, recvPort);
        return s.waitForConnected(1000);
    }, 10000));

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(15000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(root.mainLog().trimmed().endsWith(K("프로그램 종료")));
    // The root is free again: an edit, which needs the relay gone, goes through.
    QByteArray out, err;
    const QStringList edit = {QStringLiteral("config"), QStringLiteral("--app-dir"), root.dir(),
                              QStringLiteral("--pacing"), QStringLiteral("400")};
    QCOMPARE(runKarvent(edit, &out, &err), 0);
}

QTEST_GUILESS_MAIN(TestE2eDesktop)
#include "gui_test_e2e_desktop.moc"
