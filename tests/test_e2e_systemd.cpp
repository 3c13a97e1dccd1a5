// The relay as the back office and an operator meet it under a real systemd: the .deb built
// from this tree is installed in a throw-away machine booted with systemd-nspawn over an
// overlay of this machine's root (tests/support/systemd-box.sh), and the README's steps are
// followed there. The slots run in order on the same machine: install and start, the back
// office's files through the group, the fence, a watchdog restart, the metrics through the
// node exporter, a forced log rotation, the stop. Skipped, with the reason, where systemd
// cannot boot (not root, no systemd-nspawn, no cgroups).
#include "message/header.h"
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QDate>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

const QString kBox = QStringLiteral("karvent-e2e-%1").arg(::getpid());
const QString kScript = QStringLiteral(SOURCE_DIR "/tests/support/systemd-box.sh");
constexpr const char* kRoot = "/var/lib/karvent/bank1";
constexpr const char* kShare = "/srv/share";  // the test's folder, bound into the box
constexpr int kBankPort = 19105, kRelayPort = 19106;

struct Run {
    int code = -1;
    QByteArray out;  // stdout and stderr together
};

// The box, held while this object lives; closing its input halts it.
class Box {
public:
    ~Box() {
        if (hold_.state() == QProcess::NotRunning) return;
        hold_.closeWriteChannel();
        if (!hold_.waitForFinished(90000)) hold_.terminate();
        hold_.waitForFinished(30000);
    }
    // Empty when booted; otherwise the reason it could not.
    QString boot(const QString& share) {
        hold_.setProcessChannelMode(QProcess::SeparateChannels);
        hold_.start(QStringLiteral("bash"), {kScript, "hold", kBox, "-b", share + ":" + kShare});
        if (!hold_.waitForStarted()) return QStringLiteral("cannot run bash");
        QByteArray said;
        waitFor([&] {
            said += hold_.readAllStandardOutput();
            return said.contains('\n') || hold_.state() == QProcess::NotRunning;
        }, 90000);
        said += hold_.readAllStandardOutput();
        if (said.startsWith("booted ")) return {};
        QByteArray line = said.trimmed().isEmpty() ? hold_.readAllStandardError().trimmed() : said.trimmed();
        line.replace("systemd-box: cannot boot: ", "");
        return QString::fromUtf8(line.isEmpty() ? QByteArray("no answer from the box") : line);
    }
    // A bash script as root in the box.
    Run sh(const QString& script, int ms = 60000) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), {kScript, "run", kBox, "bash", "-euo", "pipefail", "-c", script});
        Run r;
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished();
            r.out = p.readAll() + "\n(timed out)";
            return r;
        }
        r.out = p.readAll();
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }
    QByteArray out(const QString& script) { return sh(script).out.trimmed(); }
    bool waitUntil(const QString& script, int ms) {
        return waitFor([&] { return sh(script).code == 0; }, ms);
    }

private:
    QProcess hold_;
};

QString show(const char* property) { return QStringLiteral("systemctl show karvent@bank1 --value -p %1").arg(property); }

}  // namespace

class TestE2eSystemd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void installEnableActiveReady();
    void backOfficeHandsOverFilesThroughTheGroup();
    void bankMessagesReadableByTheGroupOverIpv4AndIpv6();
    void fencedIn();
    void watchdogRestartLosesNothingAndKeepsTheDayCounts();
    void metricsReadByTheNodeExporter();
    void forcedLogRotationLosesNoLine();
    void stopsCleanly();

private:
    QJsonObject state() { return QJsonDocument::fromJson(box_.out(QStringLiteral("cat %1/karvent-state.json").arg(kRoot))).object(); }
    Run asBackOffice(const QString& script) {
        return box_.sh(QStringLiteral("runuser -u backoffice -- bash -euo pipefail -c 'umask 022; cd %1; %2'").arg(kRoot, script));
    }
    // The bank simulator, with an empty store.
    void startBank() {
        const Run r = box_.sh(QStringLiteral("rm -rf /var/tmp/bank && systemd-run --quiet --unit=bank -p CollectMode=inactive-or-failed "
                                             "/usr/bin/karvent-banksim serve --port %1 --store /var/tmp/bank")
                                  .arg(kBankPort));
        QVERIFY2(r.code == 0, r.out.constData());
    }
    int bankMessages() { return box_.out(QStringLiteral("ls /var/tmp/bank 2>/dev/null | grep -c msg || true")).toInt(); }

    QTemporaryDir share_;
    Box box_;
    QString today_;
};

void TestE2eSystemd::initTestCase() {
    if (::geteuid() != 0) QSKIP("systemd in a container needs root");
    for (const char* tool : {"systemd-nspawn", "dpkg-deb", "dpkg-shlibdeps", "cpack"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(QLatin1String(tool))));
        }
    }
    QVERIFY(share_.isValid());
    QVERIFY(::chmod(QFile::encodeName(share_.path()).constData(), 0755) == 0);
    const QString why = box_.boot(share_.path());
    if (!why.isEmpty()) QSKIP(qPrintable(QStringLiteral("systemd cannot boot here: ") + why));

    QProcess cpack;
    cpack.setProcessChannelMode(QProcess::MergedChannels);
    cpack.start(QStringLiteral("cpack"), {"-G", "DEB", "-B", share_.path() + "/deb", "--config", BINARY_DIR "/CPackConfig.cmake"});
    QVERIFY(cpack.waitForFinished(280000));
    QVERIFY2(cpack.exitCode() == 0, cpack.readAll().constData());
    const QByteArray records = requestRecord(352, "0100100", 101, 'a') + requestRecord(352, "0100100", 102, 'b');
    QVERIFY(writeFile(share_.path() + "/request.dat", records));
    QVERIFY(writeFile(share_.path() + "/late.dat", requestRecord(352, "0100100", 301, 'c')));
    today_ = QString::fromLatin1(box_.out(QStringLiteral("date +%Y%m%d")));
}

void TestE2eSystemd::installEnableActiveReady() {
    Run r = box_.sh(QStringLiteral("dpkg -i %1/deb/karvent_*.deb && useradd --no-create-home --groups karvent backoffice").arg(kShare));
    QVERIFY2(r.code == 0, r.out.constData());
    // The README's steps, as root.
    r = box_.sh(QStringLiteral("karvent config --app-dir %1 --send-port %2 --recv-port %3").arg(kRoot).arg(kBankPort).arg(kRelayPort));
    QVERIFY2(r.code == 0 && r.out.contains("created root, Data, Send, Sent, Recv, Response"), r.out.constData());
    QCOMPARE(box_.out(QStringLiteral("cd %1 && stat -c '%n %U:%G %a' . Data Send Sent Recv Response Data/Config.dat").arg(kRoot)),
             QByteArray(". karvent:karvent 2750\nData karvent:karvent 2750\nSend karvent:karvent 2770\n"
                        "Sent karvent:karvent 2750\nRecv karvent:karvent 2770\nResponse karvent:karvent 2770\n"
                        "Data/Config.dat karvent:karvent 644"));

    // A root set up as an older README said, and an ini written by root: mended, and said so.
    r = box_.sh(QStringLiteral("cd %1 && chmod 00755 Send Recv && chown root:root Recv && "
                               "printf '[Config]\\nMetricsFile=/var/lib/prometheus/node-exporter/karvent-bank1.prom\\n' > karvent.ini && "
                               "karvent config --app-dir %1").arg(kRoot));
    QVERIFY2(r.code == 0, r.out.constData());
    for (const char* said : {"Send: mode 0755 -> 2770", "Recv: owner root:root -> karvent:karvent", "Recv: mode 0755 -> 2770",
                             "karvent.ini: owner root:karvent -> karvent:karvent"}) {
        QVERIFY2(r.out.contains(said), r.out.constData());
    }
    QVERIFY(!box_.sh(QStringLiteral("karvent config --app-dir %1").arg(kRoot)).out.contains("Access of"));  // nothing left to mend

    // The collector's folder, writable for the relay as the manual page says. This test's
    // own drop-in: a watchdog that bites within seconds, and no leak check at exit for a
    // relay built with the sanitizers (it needs ptrace, which the fence forbids).
    r = box_.sh(QStringLiteral(
        "chgrp karvent /var/lib/prometheus/node-exporter && chmod 2775 /var/lib/prometheus/node-exporter && "
        "mkdir -p /etc/systemd/system/karvent@bank1.service.d && "
        "printf '[Service]\\nWatchdogSec=3\\nTimeoutAbortSec=3\\nRestartSec=1\\nEnvironment=ASAN_OPTIONS=detect_leaks=0\\n' "
        "> /etc/systemd/system/karvent@bank1.service.d/test.conf && systemctl daemon-reload && "
        "systemctl enable --now karvent@bank1"));
    QVERIFY2(r.code == 0, (r.out + box_.out("journalctl -u karvent@bank1 --no-pager | tail -20")).constData());
    // Active only after READY=1 (Type=notify), with the queue line as its status.
    QCOMPARE(box_.out(show("ActiveState")), QByteArray("active"));
    QCOMPARE(box_.out(show("SubState")), QByteArray("running"));
    QCOMPARE(box_.out(show("NRestarts")), QByteArray("0"));
    QVERIFY2(box_.out(show("StatusText")).startsWith("queue 0; today sent 0, received 0"), box_.out(show("StatusText")).constData());
    QCOMPARE(box_.out("systemctl is-enabled karvent@bank1"), QByteArray("enabled"));
    QVERIFY(box_.out("journalctl -u karvent@bank1 -o cat --no-pager").contains("Server IP Address = 127.0.0.1, 19105"));
}

void TestE2eSystemd::backOfficeHandsOverFilesThroughTheGroup() {
    startBank();
    // The back office writes under a name the relay does not take, renames it into place,
    // and may delete its own files again.
    const QString name = QStringLiteral("KE%1.dat").arg(today_);
    Run r = asBackOffice(QStringLiteral("cp %1/request.dat Send/scratch && rm Send/scratch && "
                                        "cp %1/request.dat Send/%2.part && mv Send/%2.part Send/%2").arg(kShare, name));
    QVERIFY2(r.code == 0, r.out.constData());
    QVERIFY2(box_.waitUntil(QStringLiteral("test -f %1/Sent/%2_* && test $(ls /var/tmp/bank | grep -c msg) -ge 2").arg(kRoot, name), 30000),
             box_.out(QStringLiteral("ls -la %1/Send %1/Sent; tail -5 %1/ZezOraded.log | iconv -f CP949").arg(kRoot)).constData());
    QCOMPARE(bankMessages(), 2);
    // Taken under a lease although the back office owns it: no fallback to a lock.
    QCOMPARE(state().value("exclusiveOpen").toString(), QStringLiteral("lease"));
    QCOMPARE(box_.out(QStringLiteral("stat -c '%U:%G' %1/Sent/%2_*").arg(kRoot, name)), QByteArray("backoffice:karvent"));
}

void TestE2eSystemd::bankMessagesReadableByTheGroupOverIpv4AndIpv6() {
    Run r = box_.sh(QStringLiteral("karvent-banksim push --port %1 --type 0810100 --count 3 --seq 201 --quiet && "
                                   "karvent-banksim push --host ::1 --port %1 --type 0810100 --count 2 --seq 204 --quiet").arg(kRelayPort));
    QVERIFY2(r.code == 0 && r.out.count("acknowledged") == 2, r.out.constData());
    QVERIFY(box_.waitUntil(QStringLiteral("test -n \"$(ls %1/Recv)\"").arg(kRoot), 10000));
    // The relay's files: group-readable, and the back office may take them away.
    const QByteArray modes = box_.out(QStringLiteral("stat -c '%U:%G %a' %1/Recv/* | sort -u").arg(kRoot));
    QCOMPARE(modes, QByteArray("karvent:karvent 640"));
    r = asBackOffice(QStringLiteral("cat Recv/* > /dev/null && mkdir -p /tmp/taken && mv Recv/* /tmp/taken/ && "
                                    "karvent status --app-dir %1 > /dev/null").arg(kRoot));
    QVERIFY2(r.code == 0, r.out.constData());
}

void TestE2eSystemd::fencedIn() {
    const QByteArray security = box_.out("systemd-analyze security karvent@bank1 --no-pager");
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Overall exposure level for karvent@bank1.service: ([0-9.]+)"))
                                          .match(QString::fromUtf8(security));
    QVERIFY2(m.hasMatch(), security.constData());
    QVERIFY2(m.captured(1).toDouble() <= 2.0, security.constData());
    qInfo("systemd-analyze security karvent@bank1: exposure %s", qPrintable(m.captured(1)));

    // A /dev/shm of its own; no privileges beyond the lease; the system calls filtered.
    const QByteArray pid = box_.out(show("MainPID"));
    QCOMPARE(box_.out(QStringLiteral("touch /dev/shm/host-probe && nsenter -t %1 -m ls -A /dev/shm | wc -l").arg(QString::fromLatin1(pid))),
             QByteArray("0"));
    const QByteArray status = box_.out(QStringLiteral("cat /proc/%1/status").arg(QString::fromLatin1(pid)));
    for (const char* line : {"NoNewPrivs:\t1", "Seccomp:\t2", "CapEff:\t0000000010000000", "CapBnd:\t0000000010000000"}) {
        QVERIFY2(status.contains(line), status.constData());
    }
    QCOMPARE(box_.out(QStringLiteral("grep -c '^Umask:.0027' /proc/%1/status").arg(QString::fromLatin1(pid))), QByteArray("1"));
}

void TestE2eSystemd::watchdogRestartLosesNothingAndKeepsTheDayCounts() {
    // The bank goes away; a request arrives and stays queued, its sends failing.
    QCOMPARE(box_.sh("systemctl stop bank").code, 0);
    const QString name = QStringLiteral("KE%1_late.dat").arg(today_);
    QCOMPARE(asBackOffice(QStringLiteral("cp %1/late.dat Send/%2").arg(kShare, name)).code, 0);
    QVERIFY(waitFor([&] {
        const QJsonObject s = state();
        return s.value("queue").toInt() == 1 && s.value("sendFailCount").toInt() >= 1;
    }, 30000));
    const QJsonObject before = state();
    QCOMPARE(before.value("sendCount").toInt(), 2);
    QCOMPARE(before.value("recvCount").toInt(), 5);

    // Frozen: the watchdog ends it and systemd starts it again.
    const QByteArray pid = box_.out(show("MainPID"));
    QCOMPARE(box_.sh(QStringLiteral("kill -STOP %1").arg(QString::fromLatin1(pid))).code, 0);
    QVERIFY2(box_.waitUntil(QStringLiteral("test \"$(%1)\" = 1 && test \"$(%2)\" = active").arg(show("NRestarts"), show("ActiveState")), 30000),
             box_.out("systemctl status karvent@bank1 --no-pager").constData());
    QVERIFY(box_.out("journalctl -u karvent@bank1 --no-pager").contains("Watchdog timeout"));
    QVERIFY(box_.out(show("MainPID")) != pid);
    QVERIFY(waitFor([&] { return state().value("pid").toInteger() == box_.out(show("MainPID")).toLongLong(); }, 10000));
    const QJsonObject after = state();
    QCOMPARE(after.value("sendCount").toInt(), 2);
    QCOMPARE(after.value("recvCount").toInt(), 5);
    QVERIFY(after.value("sendFailCount").toInt() >= before.value("sendFailCount").toInt());
    QCOMPARE(after.value("queue").toInt(), 1);

    // The bank is back: the queued message goes, once, and is counted on top.
    startBank();
    QVERIFY(waitFor([&] { return state().value("sendCount").toInt() == 3; }, 30000));
    QCOMPARE(bankMessages(), 1);  // the store of the new run of the bank holds only the late one
    QVERIFY(box_.out("cat /var/tmp/bank/*.msg").contains("000301"));
    QCOMPARE(state().value("queue").toInt(), 0);
}

void TestE2eSystemd::metricsReadByTheNodeExporter() {
    QCOMPARE(box_.sh("systemctl start prometheus-node-exporter").code, 0);
    const QString root = QStringLiteral("{root=\"%1\"}").arg(kRoot);
    QByteArray metrics;
    const bool seen = waitFor([&] {
        metrics = box_.sh("exec 3<>/dev/tcp/127.0.0.1/9100 && printf 'GET /metrics HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3").out;
        return metrics.contains(("karvent_today_sent_messages" + root + " 3\n").toUtf8());
    }, 20000);
    QVERIFY2(seen, metrics.right(3000).constData());
    for (const QString& line : {"karvent_up" + root + " 1", "karvent_listening" + root + " 1", "karvent_queue_messages" + root + " 0",
                                "karvent_today_received_messages" + root + " 5", "karvent_sent_messages_total" + root + " 1",
                                "karvent_lease_fallback" + root + " 0", QStringLiteral("node_textfile_scrape_error 0")}) {
        QVERIFY2(metrics.contains((line + "\n").toUtf8()), qPrintable(line));
    }
    QVERIFY(metrics.contains(("karvent_last_send_timestamp_seconds" + root + " ").toUtf8()));
    QVERIFY(metrics.contains("# TYPE karvent_queue_messages gauge"));
    QCOMPARE(box_.out("stat -c '%U:%G %a' /var/lib/prometheus/node-exporter/karvent-bank1.prom"), QByteArray("karvent:karvent 644"));
}

void TestE2eSystemd::forcedLogRotationLosesNoLine() {
    // A monthly log of a month long over, and the current one.
    const QString month = QDate::currentDate().toString(QStringLiteral("yyyyMM"));
    Run r = box_.sh(QStringLiteral("cd %1 && runuser -u karvent -- sh -c 'echo old > 202001.log && touch -d 2020-02-01 202001.log'").arg(kRoot));
    QCOMPARE(r.code, 0);
    // 300 messages over 30 connections while logrotate renames the logs three times, and one after.
    r = box_.sh(QStringLiteral("for i in 0 1 2; do "
                               "karvent-banksim push --port %1 --type 0810100 --count 100 --seq $((400001 + i * 100)) --batch 10 --quiet & "
                               "sleep 0.2; logrotate -f /etc/logrotate.d/karvent; wait $!; done; "
                               "karvent-banksim push --port %1 --type 0810100 --seq 400301 --quiet")
                    .arg(kRelayPort), 120000);
    QVERIFY2(r.code == 0 && r.out.count("100 acknowledged") == 3 && r.out.contains("1 acknowledged"), r.out.constData());

    // Every header line of the 301 is in one generation or another, once; the log the relay
    // made again after the last rename is its own.
    const QByteArray all = box_.out(QStringLiteral("cd %1 && zcat -f ZezOraded.log.* ZezOraded.log").arg(kRoot));
    QMap<int, int> seen;
    for (const QByteArray& line : all.split('\n')) {
        const qsizetype at = line.indexOf(" R 0810100 [");
        if (at < 0) continue;
        const int seq = field(line.mid(at + 12), Field::MsgSeqNo).toInt();
        if (seq > 400000) ++seen[seq];
    }
    QCOMPARE(seen.size(), 301);
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    const QByteArray files = box_.out(QStringLiteral("cd %1 && ls").arg(kRoot));
    QVERIFY2(files.contains("ZezOraded.log.1\n") && files.contains("ZezOraded.log.2.gz\n"), files.constData());
    QVERIFY2(files.contains("202001.log.gz\n") && !files.contains("202001.log\n") && files.contains((month + ".log\n").toUtf8()),
             files.constData());
    QCOMPARE(box_.out(QStringLiteral("stat -c '%U:%G %a' %1/ZezOraded.log %1/ZezOraded.log.1 %1/ZezOraded.log.2.gz | sort -u").arg(kRoot)),
             QByteArray("karvent:karvent 640"));
    QCOMPARE(box_.out(QStringLiteral("stat -c '%U:%G' %1/202001.log.gz").arg(kRoot)), QByteArray("karvent:karvent"));

    // The relay's own rotation at a start on another day still works after logrotate's.
    QCOMPARE(box_.sh("systemctl stop karvent@bank1").code, 0);
    const QByteArray lastLine = box_.out(QStringLiteral("tail -n1 %1/ZezOraded.log").arg(kRoot));
    QVERIFY(lastLine.endsWith(K("프로그램 종료")));
    r = box_.sh(QStringLiteral("touch -d yesterday %1/ZezOraded.log && systemctl start karvent@bank1").arg(kRoot));
    QCOMPARE(r.code, 0);
    QCOMPARE(box_.out(QStringLiteral("tail -n1 %1/ZezOraded.lo_").arg(kRoot)), lastLine);
    QVERIFY(box_.out(QStringLiteral("head -n1 %1/ZezOraded.log").arg(kRoot)).endsWith(K("log 파일 갱신")));
}

void TestE2eSystemd::stopsCleanly() {
    QCOMPARE(box_.sh("systemctl stop karvent@bank1").code, 0);
    QCOMPARE(box_.out(show("Result")), QByteArray("success"));
    QCOMPARE(box_.out(show("ExecMainStatus")), QByteArray("0"));
    QVERIFY(box_.out(QStringLiteral("tail -n1 %1/ZezOraded.log").arg(kRoot)).endsWith(K("프로그램 종료")));
    QCOMPARE(box_.sh(QStringLiteral("karvent status --app-dir %1").arg(kRoot)).code, 3);
    QVERIFY(box_.out("cat /var/lib/prometheus/node-exporter/karvent-bank1.prom")
                .contains(QStringLiteral("karvent_up{root=\"%1\"} 0\n").arg(kRoot).toUtf8()));
}

QTEST_GUILESS_MAIN(TestE2eSystemd)
#include "test_e2e_systemd.moc"
