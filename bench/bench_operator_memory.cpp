// Peak memory of the operator commands against the size of what they show: `karvent status
// --queue` (text and --json) over a journal of N waiting messages, and `karvent inspect`
// (text and --json) over a receive file of N records.
//
//   bench_operator_memory [--small N] [--large N] [--bin PATH]
//
// Defaults 1000 and 1000000, and the karvent built beside this program (--bin: another one,
// an earlier version for instance).
//
// Each command runs to its end with its output to /dev/null; its peak resident memory is
// the ru_maxrss that wait4 reports. The floor is `cat` of the same file (read and written
// in pieces, plain system calls): the least a program must hold to pass the bytes through.
// Memory that stays flat shows as a ratio of peaks (large / small) near 1.
#include "bench_support.h"
#include "core/journal.h"
#include "core/send_queue.h"
#include "platform/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::bench;

namespace {

struct Peak {
    long kb = -1;
    double seconds = 0;
    int status = -1;
};

// Runs argv with stdout to /dev/null; its peak resident memory and run time.
Peak measure(const QStringList& args) {
    std::vector<QByteArray> bytes;
    for (const QString& a : args) bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);
    QElapsedTimer t;
    t.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    Peak p;
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        p.kb = usage.ru_maxrss;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    p.seconds = static_cast<double>(t.elapsed()) / 1000;
    return p;
}

QByteArray message(int i) {
    QByteArray m(350, ' ');
    m.replace(0, 12, "HDR-RESERVED");
    m.replace(56, 2, "20");
    m.replace(58, 7, "0810100");
    m.replace(65, 6, QByteArray::number(i % 1000000).rightJustified(6, '0'));
    return m;
}

// A root whose journal holds `count` waiting messages, and a receive file of as many records.
struct Fixture {
    QTemporaryDir root;
    QString recvFile;

    explicit Fixture(int count) {
        for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
        {
            Journal j;
            j.open(root.path() + "/karvent-journal.sqlite", false);
            SendQueue q(&j);
            q.restore();
            int i = 0;
            q.appendStream(
                [&](QByteArray* m, bool*) {
                    if (i >= count) return false;
                    *m = message(i++);
                    return true;
                },
                [](Journal&) { return true; }, QStringLiteral("AC20240105_bench.dat"));
            j.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            j.exec("PRAGMA journal_mode=DELETE");  // no -wal left: the journal of a stopped relay
        }
        recvFile = root.path() + "/Recv/KER" + QString::fromLatin1(SystemClock().today()) + ".dat";
        QFile f(recvFile);
        f.open(QIODevice::WriteOnly);
        QByteArray block;
        for (int i = 0; i < count; ++i) {
            block += message(i) + "\r\n";
            if (block.size() > (1 << 20) || i + 1 == count) {
                f.write(block);
                block.clear();
            }
        }
    }
};

struct Row {
    const char* name;
    QStringList args;  // %1: the root, %2: the receive file
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int small = intOption(args, "--small", 1000), large = intOption(args, "--large", 1000000);
    const qsizetype binAt = args.indexOf(QStringLiteral("--bin"));
    const QString bin = binAt > 0 && binAt + 1 < args.size() ? args[binAt + 1] : QStringLiteral(KARVENT_BIN);
    const QList<Row> rows = {
        {"status --queue", {bin, "status", "--app-dir", "%1", "--queue"}},
        {"status --queue --json", {bin, "status", "--app-dir", "%1", "--queue", "--json"}},
        {"inspect", {bin, "inspect", "--app-dir", "%1", "%2"}},
        {"inspect --json", {bin, "inspect", "--app-dir", "%1", "--json", "%2"}},
        {"floor: cat journal", {"cat", "%1/karvent-journal.sqlite"}},
        {"floor: cat receive file", {"cat", "%2"}},
    };
    std::printf("preparing %d and %d messages...\n", small, large);
    std::fflush(stdout);
    Fixture a(small), b(large);
    std::printf("%-24s %12s %12s %9s %10s\n", "command", "peak small", "peak large", "ratio", "large run");
    for (const Row& row : rows) {
        auto with = [&](const Fixture& f) {
            QStringList x;
            for (const QString& s : row.args) x << (s == "%1" ? f.root.path() : s == "%2" ? f.recvFile
                                                    : QString(s).replace("%1", f.root.path()).replace("%2", f.recvFile));
            return x;
        };
        const Peak ps = measure(with(a)), pl = measure(with(b));
        // status exits 3: no relay runs on the root.
        auto ok = [](const Peak& p) { return p.status == 0 || p.status == 3; };
        std::printf("%-24s %9ld kB %9ld kB %9.3f %8.1f s%s\n", row.name, ps.kb, pl.kb,
                    ps.kb > 0 ? static_cast<double>(pl.kb) / static_cast<double>(ps.kb) : 0.0, pl.seconds,
                    ok(ps) && ok(pl) ? "" : "  (a run failed)");
        std::fflush(stdout);
    }
    return 0;
}
