// Pacing through the real binary: 200 messages queued at once, the pacing interval set to
// its floor of 100 ms, delivered to the bank simulator; the achieved interval between
// arrivals against the configured one.
//
//   bench_pacing [--messages N] [--pacing MS]      (defaults 200, 100)
//
// Each interval is the pacing timer plus one connect, write, close, the send log line and
// the Config.dat save; the ratio says how much of the interval the work adds.
#include "bench_support.h"
#include "message/header.h"
#include "settings/settings_files.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace karvent;
using namespace karvent::bench;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int messages = 200, pacing = 100;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--pacing") == 0) pacing = std::atoi(argv[++i]);
    }

    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    const quint16 sendPort = freePort();
    ConfigRecord c;
    c.setSendPort(sendPort);
    c.setRecvPort(freePort());
    c.setSendDelayTime(pacing);
    saveConfigFile(root.path() + "/Data/Config.dat", c);

    // One request file with every message, so they are all queued in one tick.
    QByteArray file;
    for (int i = 1; i <= messages; ++i) file += requestRecord(i);
    QFile f(root.path() + "/Send/KE" + QDate::currentDate().toString("yyyyMMdd") + ".dat");
    f.open(QIODevice::WriteOnly);
    f.write(file);
    f.close();

    QProcess bank;
    bank.start(QStringLiteral(BANKSIM_BIN), {"serve", "--port", QString::number(sendPort), "--max",
                                             QString::number(messages)});
    if (!bank.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bank simulator did not start\n");
        return 1;
    }
    bank.readAllStandardOutput();

    QProcess relay;
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root.path()});
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QByteArray pending;
    while (arrivals.size() < messages && clock.elapsed() < 60000 + qint64(messages) * pacing * 10) {
        if (!bank.waitForReadyRead(1000)) {
            if (bank.state() == QProcess::NotRunning) break;
            continue;
        }
        const qint64 now = clock.elapsed();
        pending += bank.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            pending.remove(0, nl + 1);
            arrivals.append(now);
        }
    }
    relay.terminate();
    relay.waitForFinished(10000);
    bank.kill();
    bank.waitForFinished();

    if (arrivals.size() < 2) {
        std::fprintf(stderr, "only %lld messages arrived\n", static_cast<long long>(arrivals.size()));
        return 1;
    }
    const double achieved = double(arrivals.last() - arrivals.first()) / double(arrivals.size() - 1);
    qint64 shortest = arrivals[1] - arrivals[0], longest = shortest;
    for (qsizetype i = 1; i < arrivals.size(); ++i) {
        shortest = std::min(shortest, arrivals[i] - arrivals[i - 1]);
        longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    }
    std::printf("%lld messages, configured interval %d ms, achieved %.2f ms per message (%lld to %lld), "
                "ratio %.3f\n",
                static_cast<long long>(arrivals.size()), pacing, achieved, static_cast<long long>(shortest),
                static_cast<long long>(longest), achieved / pacing);
    return arrivals.size() == messages ? 0 : 1;
}
