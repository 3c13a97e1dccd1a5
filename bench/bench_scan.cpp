// One scan tick of the Send folder when it holds 10,000 request files of other dates
// (what a back office leaves behind over weeks), against one plain listing of the same
// folder, both measured in this run.
//
//   bench_scan [--files N] [Google Benchmark options]      (default 10000)
//
// The tick lists the folder once and matches the 36 prefixes against that list; the
// ratio shows what the 36 kinds add on top of the listing itself.
//
// Then the acknowledgements while a big scan runs: the real relay (headless) with
// --latency-files N request files of today in Send (default 5000), a bank connection that
// pushes a message every 10 ms and times each "1111", until Send is empty; the baseline is
// the same relay and the same pushing with an empty Send, in the same run. Prints the worst
// and the 99th percentile of both and their ratio (--latency-files 0 skips this part). The
// same again with the files dropped into Send while the relay runs (a storm of finished
// files, each handed to the scan by the watch on Send).
#include "bench_support.h"
#include "core/context.h"
#include "message/header.h"
#include "settings/settings_files.h"
#include "outbound/outbound_road.h"
#include "platform/clock.h"
#include "platform/dir_list.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::bench;

namespace {

// Keeps the mean real time per iteration of every run.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                means[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> means;
};

int countEntries(const QByteArray& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.constData())) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

struct Latency {
    std::vector<double> ms;  // one per "1111"
    double seconds = 0;      // how long the run lasted
    int leftInSend = 0;
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double p99() const {
        if (ms.empty()) return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
};

// The real relay on a fresh root with `files` request files of today in Send (dropped there
// once the bank's connection stands, with storm); the bank pushes a message every 10 ms on
// one connection and times each "1111". Ends when Send is empty (and at least minSeconds
// have passed).
Latency ackLatency(int files, double minSeconds, bool storm = false) {
    Latency out;
    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    ConfigRecord c;
    c.setSendPort(freePort());  // nobody listens: the queue just waits
    const quint16 port = freePort();
    c.setRecvPort(port);
    saveConfigFile(root.path() + "/Data/Config.dat", c);
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    const QByteArray record = requestRecord(0);
    const auto drop = [&] {
        for (int i = 0; i < files; ++i) {
            QFile f(root.path() + QStringLiteral("/Send/KE%1_%2.dat").arg(today).arg(i, 5, 10, QLatin1Char('0')));
            if (!f.open(QIODevice::WriteOnly) || f.write(record) != record.size()) return;
        }
    };
    if (!storm) drop();

    QProcess relay;
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root.path()});
    if (!relay.waitForStarted()) return out;
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = connectLoopback(port);
        if (fd < 0) QThread::msleep(20);
    }
    if (fd < 0) return out;
    std::atomic<bool> dropped{!storm};
    std::thread dropper;
    if (storm) {
        dropper = std::thread([&] {
            drop();
            dropped = true;
        });
    }

    QByteArray m(350, ' ');
    setField(m, Field::ServiceCode, "DY2");
    setField(m, Field::BankCode, "20");
    setField(m, Field::MsgType, "0110330");  // filed at the disconnect, no reply
    const QByteArray sendDir = QFile::encodeName(root.path() + "/Send");
    QElapsedTimer run;
    run.start();
    for (int seq = 0;; ++seq) {
        setField(m, Field::MsgSeqNo, QByteArray::number(seq % 1000000).rightJustified(6, '0'));
        QElapsedTimer t;
        t.start();
        if (::write(fd, m.constData(), size_t(m.size())) != m.size()) break;
        char ack[4];
        qsizetype got = 0;
        while (got < 4) {
            const ssize_t r = ::read(fd, ack + got, size_t(4 - got));
            if (r <= 0) break;
            got += r;
        }
        if (got < 4 || std::memcmp(ack, "1111", 4) != 0) break;
        out.ms.push_back(double(t.nsecsElapsed()) / 1e6);
        const double s = double(run.nsecsElapsed()) / 1e9;
        if (s >= minSeconds && dropped && (files == 0 || countEntries(sendDir) == 0)) break;
        if (s > 600) break;
        QThread::msleep(10);
    }
    if (dropper.joinable()) dropper.join();
    out.seconds = double(run.nsecsElapsed()) / 1e9;
    out.leftInSend = countEntries(sendDir);
    ::close(fd);
    relay.terminate();
    relay.waitForFinished(30000);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    int latencyFiles = 5000;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--latency-files") == 0 && i + 1 < argc) {
            latencyFiles = std::atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    const Paths paths = initPaths(root.path());
    // Every kind's prefix, dated over the last weeks: names that look right but for the day.
    const char* prefixes[] = {"KE", "YE", "EX_RO", "IQ", "BOK", "V_YEK", "JE", "EX_RGK"};
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("%1202311%2_%3.dat")
                                 .arg(QLatin1String(prefixes[i % 8]))
                                 .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                                 .arg(i, 5, 10, QLatin1Char('0'));
        QFile f(paths.sendDir + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(352, 'x')) != 352) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
    }

    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 30)));
    RelayContext ctx(paths, clock);
    ctx.journal.open(paths.dataDir + QStringLiteral("journal.sqlite"));
    ctx.sendQueue.restore();
    OutboundRoad road(ctx);
    road.configure();

    benchmark::RegisterBenchmark("plain listing", [&](benchmark::State& s) {
        for (auto _ : s) benchmark::DoNotOptimize(listDirectoryBytes(QFile::encodeName(paths.sendDir)));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan tick (36 kinds)", [&](benchmark::State& s) {
        for (auto _ : s) road.scanAll();
    })->Unit(benchmark::kMillisecond);

    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);

    if (!ctx.sendQueue.isEmpty() || QDir(paths.sentDir).count() > 2) {
        std::fprintf(stderr, "a file of another date was taken\n");
        return 1;
    }
    const double listing = rec.means["plain listing"], tick = rec.means["scan tick (36 kinds)"];
    if (listing > 0 && tick > 0) {
        std::printf("\n%d files of other dates: scan tick %.2f ms, plain listing %.2f ms, ratio %.2f\n", files, tick,
                    listing, tick / listing);
    }

    if (latencyFiles > 0) {
        std::fflush(stdout);
        const Latency loaded = ackLatency(latencyFiles, 6);
        const Latency idle = ackLatency(0, loaded.seconds > 6 ? loaded.seconds : 6);
        std::printf("\"1111\" latency, empty Send (baseline): %zu acks in %.1f s, worst %.1f ms, p99 %.1f ms\n",
                    idle.ms.size(), idle.seconds, idle.worst(), idle.p99());
        std::printf("\"1111\" latency, %d request files queued: %zu acks in %.1f s, worst %.1f ms, p99 %.1f ms, "
                    "%d left in Send\n",
                    latencyFiles, loaded.ms.size(), loaded.seconds, loaded.worst(), loaded.p99(), loaded.leftInSend);
        if (idle.worst() > 0) {
            std::printf("ratio worst loaded / worst baseline %.2f, p99 %.2f\n", loaded.worst() / idle.worst(),
                        idle.p99() > 0 ? loaded.p99() / idle.p99() : 0.0);
        }
        std::fflush(stdout);
        const Latency storm = ackLatency(latencyFiles, 6, true);
        std::printf("\"1111\" latency, %d request files dropped while it runs: %zu acks in %.1f s, worst %.1f ms, "
                    "p99 %.1f ms, %d left in Send\n",
                    latencyFiles, storm.ms.size(), storm.seconds, storm.worst(), storm.p99(), storm.leftInSend);
        if (idle.worst() > 0) {
            std::printf("ratio worst storm / worst baseline %.2f, p99 %.2f\n", storm.worst() / idle.worst(),
                        idle.p99() > 0 ? storm.p99() / idle.p99() : 0.0);
        }
    }
    return 0;
}
