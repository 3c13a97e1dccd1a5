// CPU that the relay uses while idle, and during one 3000 ms wait for a locked file.
//
//   bench_idle_cpu [--seconds N]      (default 60)
//
// Idle: the real binary, headless on a temporary root, CPU time (from /proc) over N s of
// wall time; the ratio is against that wall time (1.0 would be one core busy).
// Wait: waitFileOpen on a file another process holds for the whole wait, against a naive
// wait that retries the open in a processEvents() loop, both measured here in this run.
#include "bench_support.h"
#include "platform/exclusive_file.h"
#include "platform/file_wait.h"
#include "platform/clock.h"
#include "settings/settings_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

using namespace karvent;
using namespace karvent::bench;

namespace {

double processCpuMs(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = f.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after "(comm) ".
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

void idle(int seconds) {
    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    ConfigRecord c;
    c.setSendPort(freePort());
    c.setRecvPort(freePort());
    saveConfigFile(root.path() + "/Data/Config.dat", c);
    QProcess relay;
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root.path()});
    relay.waitForStarted();
    QThread::sleep(2);  // past start-up
    const double before = processCpuMs(relay.processId());
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(static_cast<unsigned long>(seconds));
    const double cpu = processCpuMs(relay.processId()) - before;
    const double ms = static_cast<double>(wall.elapsed());
    std::printf("idle relay:   %.0f ms CPU in %.0f ms wall  ratio %.5f\n", cpu, ms, cpu / ms);
    relay.terminate();
    relay.waitForFinished();
}

void fileWait() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/held.dat";
    QFile(path).open(QIODevice::WriteOnly);
    QProcess holder;
    holder.start("sh", {"-c", "exec 3<>\"$1\"; sleep 12", "sh", path});
    holder.waitForStarted();
    QThread::msleep(300);
    SystemClock clock;

    double cpu0 = selfCpuMs();
    QElapsedTimer wall;
    wall.start();
    ExclusiveFile f = waitFileOpen(path, clock, 3000);
    const double waitCpu = selfCpuMs() - cpu0;
    const double waitWall = static_cast<double>(wall.elapsed());

    // The naive wait: retry the open while letting events run, without pausing.
    cpu0 = selfCpuMs();
    wall.restart();
    while (wall.elapsed() <= 3000) {
        ExclusiveFile::Status st;
        ExclusiveFile g = ExclusiveFile::open(path, ExclusiveFile::Mode::ReadWrite, &st);
        if (st != ExclusiveFile::Status::Busy) break;
        QCoreApplication::processEvents();
    }
    const double spinCpu = selfCpuMs() - cpu0;
    const double spinWall = static_cast<double>(wall.elapsed());

    std::printf("file wait:    %.0f ms CPU in %.0f ms wall  ratio %.5f (opened: %s)\n", waitCpu, waitWall,
                waitCpu / waitWall, f.isOpen() ? "yes" : "no");
    std::printf("spinning wait: %.0f ms CPU in %.0f ms wall  ratio %.5f\n", spinCpu, spinWall, spinCpu / spinWall);
    std::printf("file wait CPU / spinning wait CPU: %.4f\n", waitCpu / spinCpu);
    holder.kill();
    holder.waitForFinished();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 60;
    const QStringList args = app.arguments();
    const qsizetype i = args.indexOf("--seconds");
    if (i >= 0 && i + 1 < args.size()) seconds = args[i + 1].toInt();
    fileWait();
    idle(seconds);
    return 0;
}
