// One scan tick of the Send folder when it holds 10,000 request files of other dates
// (what a back office leaves behind over weeks), against one plain listing of the same
// folder, both measured in this run.
//
//   bench_scan [--files N] [Google Benchmark options]      (default 10000)
//
// The tick lists the folder once and matches the 36 prefixes against that list; the
// ratio shows what the 36 kinds add on top of the listing itself.
#include "core/context.h"
#include "outbound/outbound_road.h"
#include "platform/clock.h"
#include "platform/dir_list.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace karvent;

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

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    const Paths paths = InitPaths(root.path());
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
        for (auto _ : s) benchmark::DoNotOptimize(listDirectory(paths.sendDir));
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
    return 0;
}
