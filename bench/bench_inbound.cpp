// Inbound throughput: N messages of 350 bytes pushed on one connection, each "1111" awaited
// before the next is sent (or up to --window messages ahead), then the disconnect and the
// flush into the receive file.
//
//   bench_inbound [--count N] [--runs R] [--window W] [--pairs synced,off,window]
//                 (defaults 20000, 3, 8, all three pairs)
//
// Floor: a minimal reader in this process that reads the same frames, acknowledges them,
// writes the log lines the relay is specified to write per message (header and body lines,
// the two read sizes) and at the disconnect appends each record to the receive file with
// its two receive-log lines; it keeps the messages in memory. The durable floor also
// appends what each read brought to a journal file and fdatasyncs it before the "1111"s of
// that read, fdatasyncs the receive file after the flush and then empties the journal.
// Relay: the real binary, headless, journal sync on (against the durable floor) and off
// (KARVENT_JOURNAL_SYNC=off, against the plain floor).
// All are pushed by the same client code; time from the first byte sent to the last record
// on disk. Floor and relay runs alternate, R of each; the ratio is relay / floor of the
// medians. Peak memory of the relay: VmHWM from /proc/PID/status.
#include "bench_support.h"
#include "log/logs.h"
#include "message/header.h"
#include "platform/clock.h"
#include "settings/settings_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace karvent;
using namespace karvent::bench;

namespace {

constexpr const char* kType = "0110330";  // BIR: dated file, no reply, no grid row

QList<QByteArray> makeMessages(int count) {
    QList<QByteArray> out;
    QByteArray m(350, ' ');
    setField(m, Field::ServiceCode, "DY2");
    setField(m, Field::BankCode, "20");
    setField(m, Field::MsgType, kType);
    for (int i = 0; i < count; ++i) {
        setField(m, Field::MsgSeqNo, QByteArray::number(i % 1000000).rightJustified(6, '0'));
        out.append(m);
    }
    return out;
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

// The bank: one connection, at most `window` messages ahead of their "1111". Returns the
// count acknowledged.
int pushAll(quint16 port, const QList<QByteArray>& msgs, int window) {
    const int fd = connectLoopback(port);
    if (fd < 0) return 0;
    int acked = 0, sent = 0;
    const int n = static_cast<int>(msgs.size());
    char acks[4 * 64];
    qsizetype have = 0;
    while (acked < n) {
        while (sent < n && sent - acked < window) {
            if (!writeAll(fd, msgs[sent].constData(), msgs[sent].size())) {
                ::close(fd);
                return acked;
            }
            ++sent;
        }
        const ssize_t r = ::read(fd, acks + have, sizeof acks - static_cast<size_t>(have));
        if (r <= 0) break;
        have += r;
        qsizetype used = 0;
        for (; have - used >= 4; used += 4) {
            if (memcmp(acks + used, "1111", 4) != 0) {
                ::close(fd);
                return acked;
            }
            ++acked;
        }
        memmove(acks, acks + used, static_cast<size_t>(have - used));
        have -= used;
    }
    ::close(fd);
    return acked;
}

struct Run {
    double receiveS = 0;  // first byte sent to last "1111"
    double totalS = 0;    // to the last record on disk
    int acked = 0;
    qint64 records = 0;
    qint64 hwmStartKb = 0, hwmEndKb = 0;
};

// The floor's reader: the same frames and the same file work, nothing else. Reads what
// the connection holds, handles every complete message of it, then acknowledges them.
void floorReader(int listenFd, const QString& root, bool durable, std::atomic<bool>* done) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    SystemClock clock;
    Logs logs(root, clock);
    const QByteArray journalPath = QFile::encodeName(root + "/Data/floor.journal");
    const int journal = durable ? ::open(journalPath.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
    std::vector<QByteArray> messages;
    QByteArray pending, header, body, acks;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        pending.append(buf, r);
        qsizetype at = 0;
        const std::size_t before = messages.size();
        while (pending.size() - at >= kHeaderSize) {
            header = pending.mid(at, kHeaderSize);
            const int length = inboundBodyLength(msgTypeValue(field(header, Field::MsgType))).value_or(0);
            if (pending.size() - at < kHeaderSize + length) break;
            header.replace('\0', ' ');
            logs.writeMessage(header, kHeaderSize, Direction::Received);
            logs.writeMonth("120");
            body = pending.mid(at + kHeaderSize, length);
            if (length > 0) {
                body.replace('\0', ' ');
                logs.writeMessage(body, length, Direction::Received);
                logs.writeMonth(QByteArray::number(length));
            }
            messages.push_back(header + body);
            at += kHeaderSize + length;
        }
        pending.remove(0, at);
        if (messages.size() == before) continue;
        if (journal >= 0) {
            QByteArray bytes;
            for (std::size_t k = before; k < messages.size(); ++k) bytes += messages[k];
            writeAll(journal, bytes.constData(), bytes.size());
            ::fdatasync(journal);
        }
        acks.fill('1', static_cast<qsizetype>(4 * (messages.size() - before)));
        writeAll(fd, acks.constData(), acks.size());
    }
    ::close(fd);
    const QString path = root + "/Recv/BIR" + clock.today() + ".dat";
    const QByteArray native = QFile::encodeName(path);
    for (const QByteArray& m : messages) {
        const QByteArray rec = m + "\r\n";
        const int out = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        writeAll(out, rec.constData(), rec.size());
        ::close(out);
        logs.writeRecvFile(rec, static_cast<int>(m.size()), path);
    }
    if (journal >= 0) {
        const int out = ::open(native.constData(), O_WRONLY);
        ::fdatasync(out);
        ::close(out);
        ::ftruncate(journal, 0);
        ::fdatasync(journal);
        ::close(journal);
    }
    *done = true;
}

QTemporaryDir* newRoot() {
    auto* root = new QTemporaryDir;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root->path()).mkpath(QLatin1String(d));
    return root;
}

Run runFloor(const QList<QByteArray>& msgs, bool durable, int window) {
    std::unique_ptr<QTemporaryDir> root(newRoot());
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

    std::atomic<bool> done{false};
    std::thread reader(floorReader, lfd, root->path(), durable, &done);
    QElapsedTimer t;
    t.start();
    Run r;
    r.acked = pushAll(ntohs(a.sin_port), msgs, window);
    r.receiveS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    reader.join();
    r.totalS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    ::close(lfd);
    const QStringList files = QDir(root->path() + "/Recv").entryList(QDir::Files);
    r.records = files.isEmpty() ? 0 : QFileInfo(root->path() + "/Recv/" + files.first()).size() / 352;
    return r;
}

Run runRelay(const QList<QByteArray>& msgs, bool sync, int window) {
    std::unique_ptr<QTemporaryDir> root(newRoot());
    ConfigRecord c;
    c.setSendPort(freePort());
    const quint16 port = freePort();
    c.setRecvPort(port);
    saveConfigFile(root->path() + "/Data/Config.dat", c);

    QProcess relay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KARVENT_JOURNAL_SYNC", sync ? "on" : "off");
    relay.setProcessEnvironment(env);
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.start(QStringLiteral(KARVENT_BIN), {"--headless", "--app-dir", root->path()});
    relay.waitForStarted();
    Run r;
    // Listening: a connection that sends nothing only flushes empty lists.
    for (int i = 0; i < 300; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) break;
        QThread::msleep(20);
    }
    QThread::msleep(200);
    r.hwmStartKb = vmHwmKb(relay.processId());

    const QString file = root->path() + "/Recv/BIR" + QDate::currentDate().toString("yyyyMMdd") + ".dat";
    const qint64 want = static_cast<qint64>(msgs.size()) * 352;
    QElapsedTimer t;
    t.start();
    r.acked = pushAll(port, msgs, window);
    r.receiveS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    while (QFileInfo(file).size() < want && t.elapsed() < 600000) QThread::msleep(2);
    r.totalS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    r.records = QFileInfo(file).size() / 352;
    r.hwmEndKb = vmHwmKb(relay.processId());
    relay.terminate();
    relay.waitForFinished(15000);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* name, const Run& r, int count) {
    std::printf("  %-22s %7.0f msg/s  (receive %6.2f s, flush %6.2f s; %d acknowledged, %lld records)\n", name,
                count / r.totalS, r.receiveS, r.totalS - r.receiveS, r.acked, static_cast<long long>(r.records));
    if (r.hwmEndKb > 0) {
        std::printf("  %-22s peak memory VmHWM %lld kB after start, %lld kB after the run\n", "",
                    static_cast<long long>(r.hwmStartKb), static_cast<long long>(r.hwmEndKb));
    }
    std::fflush(stdout);
}

// Floor and relay alternately, `runs` times each; the ratio of the medians.
void pair(const char* title, const QList<QByteArray>& msgs, bool durable, int window, int runs) {
    const int count = static_cast<int>(msgs.size());
    std::printf("%s (window %d)\n", title, window);
    std::vector<double> floorS, relayS;
    for (int i = 0; i < runs; ++i) {
        const Run f = runFloor(msgs, durable, window);
        print(durable ? "floor, durable" : "floor", f, count);
        const Run r = runRelay(msgs, durable, window);
        print(durable ? "relay, sync on" : "relay, sync off", r, count);
        floorS.push_back(f.acked == count && f.records == count ? f.totalS : 1e9);
        relayS.push_back(r.acked == count && r.records == count ? r.totalS : 1e9);
    }
    const double f = median(floorS), r = median(relayS);
    std::printf("  median: relay %.2f s, floor %.2f s, ratio relay/floor %.2f\n\n", r, f, r / f);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char* name, int fallback) { return intOption(args, name, fallback); };
    const int count = option("--count", 20000);
    const int runs = qMax(1, option("--runs", 3));
    const int window = qMax(1, option("--window", 8));
    const qsizetype p = args.indexOf(QLatin1String("--pairs"));
    const QStringList pairs = (p >= 0 && p + 1 < args.size() ? args[p + 1] : QStringLiteral("synced,off,window"))
                                  .split(QLatin1Char(','));
    const QList<QByteArray> msgs = makeMessages(count);

    std::printf("inbound: %d messages of 350 bytes on one connection, then the flush; %d runs each\n\n", count,
                runs);
    if (pairs.contains("synced")) pair("journal synced vs the durable floor", msgs, true, 1, runs);
    if (pairs.contains("off")) pair("journal sync off vs the floor without sync", msgs, false, 1, runs);
    if (pairs.contains("window") && window > 1) pair("journal synced vs the durable floor, several messages per read", msgs, true, window, runs);
    return 0;
}
