// Drop-to-wire latency of a request file: a one-record file renamed into Send while the
// queue is idle, until its message has reached the bank. The real relay (headless, pacing
// 400 ms unless told otherwise) against a floor measured in the same run: a plain program
// of system calls that watches Send with inotify and, on the rename, opens the file, reads
// its record and writes it to the bank over a new connection.
//
//   bench_pickup [--drops N] [--pacing MS] [--settle-ms MS] [--relay PATH] [--floor-only]
//                (defaults 30, 400, the relay's own, this build's karvent)
//
// Between drops the bench waits 1.0 to 1.6 s (longer than the pacing interval, so the
// queue is idle, and at varying moments of the relay's 4-second sweep). Prints the median,
// the 90th percentile and the worst of both, and their ratio.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::bench;

namespace {

using Steady = std::chrono::steady_clock;

// The bank: accepts connections and notes when each sequence number has arrived whole.
class Bank {
public:
    explicit Bank(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~Bank() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Waits until the message with this sequence number has arrived; its arrival time.
    bool waitFor(int seq, int ms, Steady::time_point* at) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrived_.count(seq) > 0; })) return false;
        *at = arrived_[seq];
        return true;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            QByteArray m;
            char buf[4096];
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
                m.append(buf, n);
                if (m.size() >= 350) break;  // the message is whole: its moment is now
            }
            const Steady::time_point now = Steady::now();
            ::close(c);
            if (m.size() < 350) continue;
            const int seq = field(m, Field::MsgSeqNo).toInt();
            {
                std::lock_guard lock(mutex_);
                arrived_[seq] = now;
            }
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, Steady::time_point> arrived_;
};

// The floor: inotify on Send; on each file moved in, open, read one record, connect, write
// its message, close; the file is then removed.
class Floor {
public:
    Floor(const QByteArray& sendDir, quint16 bankPort) : dir_(sendDir), port_(bankPort) {
        ino_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(ino_, dir_.constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
        thread_ = std::thread([this] { run(); });
    }
    ~Floor() {
        stop_ = true;
        thread_.join();
        ::close(ino_);
    }

private:
    void run() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{ino_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(ino_, buf, sizeof buf);
            for (const char* q = buf; n > 0 && q < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(q);
                q += sizeof(inotify_event) + e->len;
                if (e->len == 0) continue;
                const QByteArray path = dir_ + e->name;
                const int f = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                if (f < 0) continue;
                char rec[352];
                const ssize_t got = ::read(f, rec, sizeof rec);
                ::close(f);
                if (got < 350) continue;
                const int s = connectLoopback(port_);
                if (s >= 0) {
                    (void)!::write(s, rec, 350);
                    ::close(s);
                }
                ::unlink(path.constData());
            }
        }
    }

    QByteArray dir_;
    quint16 port_;
    int ino_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    std::vector<double> ms;
    int missing = 0;
    double at(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5))];
    }
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Drops `drops` one-record files into sendDir (written beside it, then renamed in) and
// times each until the bank has it.
Figures measure(Bank& bank, const QString& root, const QString& sendDir, int drops, int firstSeq) {
    Figures out;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(1000, 1600);
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    for (int i = 0; i < drops; ++i) {
        QThread::msleep(static_cast<unsigned long>(pause(rng)));
        const int seq = firstSeq + i;
        const QString tmp = root + QStringLiteral("/drop.tmp");
        QFile f(tmp);
        if (!f.open(QIODevice::WriteOnly) || f.write(requestRecord(seq)) != 352) return out;
        f.close();
        const QString target = sendDir + QStringLiteral("/KE%1_%2.dat").arg(today).arg(seq);
        const Steady::time_point t0 = Steady::now();
        if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) return out;
        Steady::time_point t1;
        if (bank.waitFor(seq, 15000, &t1)) {
            out.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
            ++out.missing;
        }
    }
    return out;
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s %zu drops: median %6.1f ms, p90 %6.1f ms, worst %6.1f ms%s\n", what, f.ms.size(), f.at(0.5),
                f.at(0.9), f.worst(), f.missing ? " (some never arrived)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int drops = intOption(args, "--drops", 30);
    const int pacing = intOption(args, "--pacing", 400);
    const int settle = intOption(args, "--settle-ms", -1);
    const bool floorOnly = args.contains(QStringLiteral("--floor-only"));
    const qsizetype relayArg = args.indexOf(QStringLiteral("--relay"));
    const QString relayBin = relayArg >= 0 && relayArg + 1 < args.size() ? args[relayArg + 1] : QStringLiteral(KARVENT_BIN);

    const quint16 bankPort = freePort();
    Bank bank(bankPort);
    if (!bank.ok()) {
        std::fprintf(stderr, "cannot listen as the bank\n");
        return 1;
    }

    // The floor first, in a folder of its own.
    Figures floor;
    {
        QTemporaryDir root;
        QDir(root.path()).mkpath(QStringLiteral("Send"));
        Floor f(QFile::encodeName(root.path() + QStringLiteral("/Send/")), bankPort);
        floor = measure(bank, root.path(), root.path() + QStringLiteral("/Send"), drops, 1);
    }
    print("floor (inotify, read, send):", floor);
    if (floorOnly) return 0;

    QTemporaryDir root;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root.path()).mkpath(QLatin1String(d));
    ConfigRecord c;
    c.setSendPort(bankPort);
    c.setRecvPort(freePort());
    c.setSendDelayTime(pacing);
    saveConfigFile(root.path() + "/Data/Config.dat", c);
    if (settle >= 0) {
        QFile ini(root.path() + "/karvent.ini");
        ini.open(QIODevice::WriteOnly);
        ini.write("[Outbound]\r\nSettleMs=" + QByteArray::number(settle) + "\r\n");
    }
    QProcess relay;
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.start(relayBin, {"--headless", "--app-dir", root.path()});
    if (!relay.waitForStarted()) return 1;
    QThread::sleep(2);  // past start-up
    const Figures relayed = measure(bank, root.path(), root.path() + QStringLiteral("/Send"), drops, 1001);
    relay.terminate();
    relay.waitForFinished(30000);

    print("relay:", relayed);
    if (floor.at(0.5) > 0) {
        std::printf("ratio relay / floor: median %.1f, worst %.1f\n", relayed.at(0.5) / floor.at(0.5),
                    relayed.worst() / floor.worst());
    }
    return relayed.missing == 0 && floor.missing == 0 ? 0 : 1;
}
