// Peak memory of the relay against the number of request records waiting to be sent.
//
//   bench_queue_memory [--small N] [--large N]      (defaults 1000 and 200000)
//
// For each count, a fresh working root gets one request file of that many 352-byte
// records; the relay (the real binary, headless) is started with a bank port where nobody
// listens, so everything it queues stays queued. Once the file has moved to Sent (all its
// records are in the queue) the relay's VmHWM is read from /proc/PID/status. The ratio of
// the two peaks shows whether memory grows with what waits.
#include "bench_support.h"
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

#include <cstdio>

using namespace karvent;
using namespace karvent::bench;

namespace {

struct Result {
    qint64 hwmKb = -1;
    double seconds = 0;
    bool queued = false;
};

Result run(int records) {
    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    ConfigRecord c;
    c.setSendPort(freePort());  // nobody listens: the queue keeps everything
    c.setRecvPort(freePort());
    saveConfigFile(root.path() + "/Data/Config.dat", c);

    SystemClock clock;
    const QString name = "AC" + QString::fromLatin1(clock.today()) + ".dat";
    QFile f(root.path() + "/Send/" + name);
    if (!f.open(QIODevice::WriteOnly)) return {};
    QByteArray rec(350, ' ');
    rec.replace(58, 7, "0100100");
    rec += "\r\n";
    QByteArray block;
    for (int i = 0; i < records; ++i) {
        rec.replace(65, 6, QByteArray::number(i % 1000000).rightJustified(6, '0'));
        block += rec;
        if (block.size() > (1 << 20) || i + 1 == records) {
            f.write(block);
            block.clear();
        }
    }
    f.close();

    QProcess relay;
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root.path()});
    relay.waitForStarted();
    QElapsedTimer t;
    t.start();
    Result r;
    const QString sent = root.path() + "/Sent";
    while (t.elapsed() < 600000) {
        if (QFile::exists(root.path() + "/Send/" + name) == false && QDir(sent).count() > 2) {
            r.queued = true;
            break;
        }
        QThread::msleep(20);
    }
    r.seconds = static_cast<double>(t.elapsed()) / 1000;
    QThread::msleep(500);
    r.hwmKb = vmHwmKb(relay.processId());
    relay.terminate();
    relay.waitForFinished(30000);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char* name, int fallback) { return intOption(args, name, fallback); };
    const int small = option("--small", 1000), large = option("--large", 200000);
    const Result a = run(small);
    std::printf("%7d request records queued: VmHWM %lld kB (queued in %.1f s%s)\n", small,
                static_cast<long long>(a.hwmKb), a.seconds, a.queued ? "" : ", NOT all queued");
    std::fflush(stdout);
    const Result b = run(large);
    std::printf("%7d request records queued: VmHWM %lld kB (queued in %.1f s%s)\n", large,
                static_cast<long long>(b.hwmKb), b.seconds, b.queued ? "" : ", NOT all queued");
    if (a.hwmKb > 0 && b.hwmKb > 0) {
        std::printf("ratio of peaks %d / %d records: %.3f\n", large, small,
                    static_cast<double>(b.hwmKb) / static_cast<double>(a.hwmKb));
    }
    return 0;
}
