// Inbound throughput: N messages of 350 bytes pushed on one connection, each "1111" awaited
// before the next is sent, then the disconnect and the flush into the receive file.
//
//   bench_inbound [--count N]      (default 20000)
//
// Floor: a minimal reader in this process that reads the same frames, acknowledges them,
// writes the log lines the relay is specified to write per message (header and body lines,
// the two read sizes) and at the disconnect appends each record to the receive file with
// its two receive-log lines; it keeps the messages in memory and has no journal.
// Relay: the real binary, headless, journal sync on and off (KARVENT_JOURNAL_SYNC=off).
// Both are pushed by the same client code; messages per second from the first byte sent
// to the last record on disk. Peak memory of the relay: VmHWM from /proc/PID/status.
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace karvent;

namespace {

constexpr const char* kType = "0110330";  // BIR: dated file, no reply, no grid row

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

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

bool readExactly(int fd, char* p, qsizetype n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, static_cast<size_t>(n));
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// The bank: one connection, each message's "1111" awaited. Returns the count acknowledged.
int pushAll(quint16 port, const QList<QByteArray>& msgs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    int acked = 0;
    char ack[4];
    for (const QByteArray& m : msgs) {
        if (!writeAll(fd, m.constData(), m.size()) || !readExactly(fd, ack, 4) || memcmp(ack, "1111", 4) != 0) break;
        ++acked;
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

// The floor's reader: the same frames and the same file work, nothing else.
void floorReader(int listenFd, const QString& root, std::atomic<bool>* done) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    SystemClock clock;
    Logs logs(root, clock);
    std::vector<QByteArray> messages;
    QByteArray header(kHeaderSize, ' '), body;
    while (readExactly(fd, header.data(), kHeaderSize)) {
        header.replace('\0', ' ');
        logs.LogMessage(header, kHeaderSize, false);
        logs.WriteMonthLog("120");
        const int length = InboundBodyLength(MsgTypeValue(field(header, Field::MsgType))).value_or(0);
        body.resize(length);
        if (length > 0) {
            if (!readExactly(fd, body.data(), length)) break;
            body.replace('\0', ' ');
            logs.LogMessage(body, length, false);
            logs.WriteMonthLog(QByteArray::number(length));
        }
        messages.push_back(header + body);
        writeAll(fd, "1111", 4);
    }
    ::close(fd);
    const QString path = root + "/Recv/BIR" + clock.today() + ".dat";
    const QByteArray native = QFile::encodeName(path);
    for (const QByteArray& m : messages) {
        const QByteArray rec = m + "\r\n";
        const int out = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        writeAll(out, rec.constData(), rec.size());
        ::close(out);
        logs.LogRecvFile(rec, static_cast<int>(m.size()), path);
    }
    *done = true;
}

QTemporaryDir* newRoot() {
    auto* root = new QTemporaryDir;
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(root->path()).mkpath(QLatin1String(d));
    return root;
}

Run runFloor(const QList<QByteArray>& msgs) {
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
    std::thread reader(floorReader, lfd, root->path(), &done);
    QElapsedTimer t;
    t.start();
    Run r;
    r.acked = pushAll(ntohs(a.sin_port), msgs);
    r.receiveS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    reader.join();
    r.totalS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    ::close(lfd);
    const QStringList files = QDir(root->path() + "/Recv").entryList(QDir::Files);
    r.records = files.isEmpty() ? 0 : QFileInfo(root->path() + "/Recv/" + files.first()).size() / 352;
    return r;
}

qint64 vmHwmKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

Run runRelay(const QList<QByteArray>& msgs, bool sync) {
    std::unique_ptr<QTemporaryDir> root(newRoot());
    ConfigRecord c;
    c.setSendPort(freePort());
    const quint16 port = freePort();
    c.setRecvPort(port);
    SaveConfigFile(root->path() + "/Data/Config.dat", c);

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
    r.acked = pushAll(port, msgs);
    r.receiveS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    while (QFileInfo(file).size() < want && t.elapsed() < 600000) QThread::msleep(2);
    r.totalS = static_cast<double>(t.nsecsElapsed()) / 1e9;
    r.records = QFileInfo(file).size() / 352;
    r.hwmEndKb = vmHwmKb(relay.processId());
    relay.terminate();
    relay.waitForFinished(15000);
    return r;
}

void print(const char* name, const Run& r, int count, const Run* floor) {
    std::printf("%-24s %7.0f msg/s  (receive %6.2f s, flush %6.2f s; %d acknowledged, %lld records)", name,
                count / r.totalS, r.receiveS, r.totalS - r.receiveS, r.acked, static_cast<long long>(r.records));
    if (floor) std::printf("  ratio to floor %.3f", floor->totalS / r.totalS);
    std::printf("\n");
    if (r.hwmEndKb > 0) {
        std::printf("%-24s peak memory VmHWM %lld kB after start, %lld kB after the run\n", "",
                    static_cast<long long>(r.hwmStartKb), static_cast<long long>(r.hwmEndKb));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 20000;
    const QStringList args = app.arguments();
    const qsizetype i = args.indexOf("--count");
    if (i >= 0 && i + 1 < args.size()) count = args[i + 1].toInt();
    const QList<QByteArray> msgs = makeMessages(count);

    std::printf("inbound: %d messages of 350 bytes on one connection, each \"1111\" awaited, then the flush\n",
                count);
    std::fflush(stdout);
    const Run floor = runFloor(msgs);
    print("floor (minimal reader)", floor, count, nullptr);
    std::fflush(stdout);
    const Run off = runRelay(msgs, false);
    print("relay, journal sync off", off, count, &floor);
    std::fflush(stdout);
    const Run on = runRelay(msgs, true);
    print("relay, journal sync on", on, count, &floor);
    return 0;
}
