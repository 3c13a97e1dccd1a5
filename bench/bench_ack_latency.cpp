// "1111" latency while something else hangs: the bank pushes one message per connection and
// waits for its "1111" before it closes and pushes the next one, for --seconds; meanwhile
//   hung-connect        (default) the bank's receiving host drops every connection attempt
//                       (a loopback listener whose accept queue is full) while a request
//                       waits to be sent, so every send of the relay hangs to its limit;
//   held-recv-file      another process holds the receive file open, so every flush waits
//                       3000 ms for it (then files into the ".bak");
//   held-response-file  the bank's host answers, the relay sends replies that are recorded
//                       and another process holds their response file, so every send waits
//                       3000 ms for it.
//
//   bench_ack_latency [--scenario NAME] [--seconds S] [--gap MS] [--sync on|off]
//                     [--slow-sync MS] [--relay PATH]
//                     (defaults hung-connect, 30, 20, on, 0, the relay built with this bench)
//
// --slow-sync makes every fsync and fdatasync take MS longer, in the relay (a preloaded
// library) and in the floor alike: a slow disk.
//
// Latency: from the message's last byte written to its "1111" read, at the bank's end.
// Floor: the same pusher against a plain server in this process (poll, read, append to a
// journal file and fdatasync it, "1111"; at the disconnect the record appended to the
// receive file, fdatasync, journal emptied), with nothing hanging. Relay: the real binary,
// headless; with --sync off its journal is not synced and neither is the floor's.
#include "bench_support.h"
#include "message/header.h"
#include "settings/settings_files.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace karvent;
using namespace karvent::bench;

namespace {

QByteArray today() { return QDate::currentDate().toString("yyyyMMdd").toLatin1(); }

QByteArray pushedMessage(int seq) {
    QByteArray m(350, ' ');
    setField(m, Field::ServiceCode, "DY2");
    setField(m, Field::BankCode, "20");
    setField(m, Field::MsgType, "0110330");  // BIR: a dated file, no reply
    setField(m, Field::MsgSeqNo, QByteArray::number(seq % 1000000).rightJustified(6, '0'));
    return m;
}

bool writeAll(int fd, const char* p, qsizetype n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

int listenLoopback(int backlog, quint16* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The bank's receiving host with a full accept queue: it holds one connection it never
// accepts, and the kernel drops every further SYN.
struct DeafHost {
    DeafHost() {
        fd = listenLoopback(0, &port);
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
            pollfd p{c, POLLOUT, 0};
            ::poll(&p, 1, 200);
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_SYN_SENT) break;
        }
    }
    ~DeafHost() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
    int fd = -1;
    quint16 port = 0;
    std::vector<int> fillers;
};

// The bank's receiving host that works: reads every connection to its end.
struct ReadingHost {
    ReadingHost() {
        fd = listenLoopback(16, &port);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                while (::read(c, buf, sizeof buf) > 0) {
                }
                ::close(c);
                ++connections;
            }
        });
    }
    ~ReadingHost() {
        stop = true;
        thread.join();
        ::close(fd);
    }
    int fd = -1;
    quint16 port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread thread;
};

// Another process that keeps a file open, as the back office does.
struct Holder {
    explicit Holder(const QString& path) {
        QFile f(path);
        f.open(QIODevice::Append);
        f.close();
        proc.start("/bin/sh", {"-c", "exec 3>>\"$1\" || exit 1; echo held; exec sleep 3600", "sh", path});
        proc.waitForReadyRead(5000);
    }
    ~Holder() {
        proc.kill();
        proc.waitForFinished(5000);
    }
    QProcess proc;
};

// The bank: one message per connection, its "1111" awaited, for `seconds`. Latencies in µs;
// -1 for a message that got no "1111" within 10 s.
std::vector<qint64> push(quint16 port, int seconds, int gapMs) {
    std::vector<qint64> out;
    QElapsedTimer run;
    run.start();
    for (int seq = 1; run.elapsed() < seconds * 1000LL; ++seq) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            out.push_back(-1);
            QThread::msleep(100);
            continue;
        }
        const QByteArray m = pushedMessage(seq);
        writeAll(fd, m.constData(), m.size());
        QElapsedTimer t;
        t.start();
        char ack[4];
        qsizetype have = 0;
        while (have < 4) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<qint64>(1, 10000 - t.elapsed()))) <= 0) break;
            const ssize_t r = ::read(fd, ack + have, static_cast<size_t>(4 - have));
            if (r <= 0) break;
            have += r;
        }
        out.push_back(have == 4 && std::memcmp(ack, "1111", 4) == 0 ? t.nsecsElapsed() / 1000 : -1);
        ::close(fd);
        if (gapMs > 0) QThread::msleep(static_cast<unsigned long>(gapMs));
    }
    return out;
}

// The floor's server: one connection at a time, as the pusher makes them.
void slowSync(int slowMs) {
    if (slowMs > 0) QThread::msleep(static_cast<unsigned long>(slowMs));
}

void floorServer(int listenFd, const QString& root, bool durable, int slowMs, std::atomic<bool>* stop) {
    const QByteArray journalPath = QFile::encodeName(root + "/Data/floor.journal");
    const QByteArray recvPath = QFile::encodeName(root + "/Recv/BIR" + today() + ".dat");
    const int journal = ::open(journalPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (!*stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        QByteArray pending, messages;
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, r);
            int complete = 0;
            while (pending.size() >= 350) {
                writeAll(journal, pending.constData(), 350);
                messages += pending.left(350) + "\r\n";
                pending.remove(0, 350);
                ++complete;
            }
            if (complete == 0) continue;
            if (durable) {
                slowSync(slowMs);
                ::fdatasync(journal);
            }
            const QByteArray acks(4 * complete, '1');
            writeAll(fd, acks.constData(), acks.size());
        }
        ::close(fd);
        const int out = ::open(recvPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        writeAll(out, messages.constData(), messages.size());
        if (durable) {
            slowSync(slowMs);
            ::fdatasync(out);
        }
        ::close(out);
        ::ftruncate(journal, 0);
    }
    ::close(journal);
}

QTemporaryDir* newRoot() {
    auto* root = new QTemporaryDir;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root->path()).mkpath(QLatin1String(d));
    return root;
}

struct Figures {
    qint64 count = 0, lost = 0, p50 = 0, p99 = 0, worst = 0, over100ms = 0, over1s = 0;
};

Figures figures(std::vector<qint64> v) {
    Figures f;
    f.count = static_cast<qint64>(v.size());
    f.lost = std::count(v.begin(), v.end(), -1);
    v.erase(std::remove(v.begin(), v.end(), -1), v.end());
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))]; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.worst = v.back();
    f.over100ms = std::count_if(v.begin(), v.end(), [](qint64 us) { return us > 100000; });
    f.over1s = std::count_if(v.begin(), v.end(), [](qint64 us) { return us > 1000000; });
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("  %-6s %6lld pushes, %lld without \"1111\"; p50 %8.2f ms, p99 %8.2f ms, worst %8.2f ms; "
                "%lld over 100 ms, %lld over 1 s\n",
                name, static_cast<long long>(f.count), static_cast<long long>(f.lost), f.p50 / 1000.0, f.p99 / 1000.0,
                f.worst / 1000.0, static_cast<long long>(f.over100ms), static_cast<long long>(f.over1s));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto text = [&](const char* name, const QString& fallback) {
        const qsizetype i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const QString scenario = text("--scenario", "hung-connect");
    const int seconds = intOption(args, "--seconds", 30);
    const int gapMs = intOption(args, "--gap", 20);
    const bool sync = text("--sync", "on") != "off";
    const int slowMs = intOption(args, "--slow-sync", 0);
    const QString relayBin = text("--relay", QStringLiteral(KARVENT_BIN));
    if (scenario != "hung-connect" && scenario != "held-recv-file" && scenario != "held-response-file") {
        std::fprintf(stderr, "unknown scenario %s\n", qPrintable(scenario));
        return 2;
    }

    // The relay, with what hangs.
    std::unique_ptr<QTemporaryDir> root(newRoot());
    std::unique_ptr<DeafHost> deaf;
    std::unique_ptr<ReadingHost> reading;
    quint16 sendPort = 0;
    if (scenario == "hung-connect") {
        deaf = std::make_unique<DeafHost>();
        sendPort = deaf->port;
    } else {
        reading = std::make_unique<ReadingHost>();
        sendPort = reading->port;
    }
    const quint16 recvPort = freePort();
    ConfigRecord c;
    c.setSendPort(sendPort);
    c.setRecvPort(recvPort);
    c.setSendDelayTime(400);
    saveConfigFile(root->path() + "/Data/Config.dat", c);

    // What there is to send: one request (hung-connect), or replies that are recorded.
    const int requests = scenario == "held-response-file" ? 1000 : scenario == "hung-connect" ? 1 : 0;
    QByteArray file;
    for (int i = 1; i <= requests; ++i) {
        QByteArray r(352, 'x');
        r.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
        setField(r, Field::MsgType, scenario == "held-response-file" ? "0810100" : "0100100");
        setField(r, Field::MsgSeqNo, QByteArray::number(i).rightJustified(6, '0'));
        r[350] = '\r';
        r[351] = '\n';
        file += r;
    }
    if (!file.isEmpty()) {
        QFile f(root->path() + "/Send/KE" + today() + ".dat");
        f.open(QIODevice::WriteOnly);
        f.write(file);
    }
    std::unique_ptr<Holder> holder;
    if (scenario == "held-recv-file") holder = std::make_unique<Holder>(root->path() + "/Recv/BIR" + today() + ".dat");
    if (scenario == "held-response-file") {
        holder = std::make_unique<Holder>(root->path() + "/Response/V_KE_RSP" + today() + ".dat");
    }

    QProcess relay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KARVENT_JOURNAL_SYNC", sync ? "on" : "off");
    if (slowMs > 0) {
        env.insert("LD_PRELOAD", QStringLiteral(SLOW_SYNC_SHIM));
        env.insert("KARVENT_BENCH_SLOW_SYNC_MS", QString::number(slowMs));
    }
    relay.setProcessEnvironment(env);
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.start(relayBin, {"--headless", "--app-dir", root->path()});
    if (!relay.waitForStarted()) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(relayBin));
        return 1;
    }
    int probe = -1;
    for (int i = 0; i < 300 && (probe = connectLoopback(recvPort)) < 0; ++i) QThread::msleep(20);
    if (probe < 0) {
        std::fprintf(stderr, "the relay does not listen\n");
        return 1;
    }
    ::close(probe);

    std::printf("\"1111\" latency, %s, one message per connection for %d s, %d ms apart, journal sync %s, "
                "%d ms added to every sync\n",
                qPrintable(scenario), seconds, gapMs, sync ? "on" : "off", slowMs);
    const Figures r = figures(push(recvPort, seconds, gapMs));
    relay.terminate();
    relay.waitForFinished(15000);
    const QByteArray mainLog = [&] {
        QFile f(root->path() + "/ZezOraded.log");
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // What hung meanwhile, as the relay's main log tells it.
    const qsizetype timedOut = mainLog.count("(110) - 127.0.0.1");
    std::printf("  relay: %lld connects ran to their limit, %lld sends reached the bank's host\n",
                static_cast<long long>(timedOut), static_cast<long long>(reading ? reading->connections.load() : 0));
    print("relay", r);

    // The floor: the same pusher, a plain server, nothing hanging.
    std::unique_ptr<QTemporaryDir> floorRoot(newRoot());
    quint16 floorPort = 0;
    const int lfd = listenLoopback(16, &floorPort);
    std::atomic<bool> stop{false};
    std::thread server(floorServer, lfd, floorRoot->path(), sync, slowMs, &stop);
    const Figures f = figures(push(floorPort, seconds, gapMs));
    stop = true;
    server.join();
    ::close(lfd);
    print("floor", f);
    std::printf("  ratio relay/floor: p50 %.2f, p99 %.2f, worst %.2f\n", double(r.p50) / double(std::max<qint64>(1, f.p50)),
                double(r.p99) / double(std::max<qint64>(1, f.p99)), double(r.worst) / double(std::max<qint64>(1, f.worst)));
    return r.lost == 0 ? 0 : 1;
}
