// Inbound against its floor, in the four ways the bank pushes:
//
//   one       1 message to a connection, durable (--connections, default 2000): the bank's usual way
//   five      5 messages to a connection, durable (--connections connections)
//   stream    --count messages (default 20000) on one connection, durable
//   unsynced  the same stream with the journal's sync off, against the floor without fdatasync
//
//   bench_inbound [--patterns one,five,stream,unsynced] [--count N] [--connections C] [--runs R]
//                 [--strace] [--memory SMALL,LARGE]
//
// Every message is a 350-byte BIR message (a dated receive file, no reply, no grid row); the
// bank waits for each "1111" before it sends the next, and opens the next connection as soon
// as it has closed the last. The time runs from the first connect to the last record on disk
// in the receive file. The floor is bench/inbound_floor.c, a plain C program that does the
// same observable work with plain system calls (see its head); the relay is the real binary,
// headless. Floor and relay runs alternate, R of each (the first of a pair alternates too);
// the ratio is relay / floor of the medians.
//
// --strace: one more run of each under `strace -f -c -w`, attached once it listens, so
// start-up is not counted: system calls per message and per connection, the relay's against
// the floor's, with the calls that differ most, and the wall time of a fdatasync in each.
// --memory: the relay's peak memory (VmHWM) after a stream of SMALL and of LARGE messages
// (sync off), and their ratio.
//
// Nothing here uses the relay's own classes: the driver speaks to both through their ports
// and files only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pattern {
    std::string name;
    std::string title;
    bool durable;
    int perConnection;
    int connections;
    int messages() const { return perConnection * connections; }
};

// A 350-byte BIR message with the sequence number n.
std::string message(int n) {
    std::string m(350, ' ');
    m.replace(12, 3, "DY2");
    m.replace(56, 2, "20");
    m.replace(58, 7, "0110330");
    char seq[8];
    std::snprintf(seq, sizeof seq, "%06d", n % 1000000);
    m.replace(65, 6, seq);
    return m;
}

std::string today() {
    char d[9];
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    std::strftime(d, sizeof d, "%Y%m%d", &t);
    return d;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t w = ::write(fd, s.data() + at, s.size() - at);
        if (w <= 0) return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

bool awaitAck(int fd) {
    char buf[4];
    size_t have = 0;
    while (have < 4) {
        const ssize_t r = ::read(fd, buf + have, 4 - have);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
    }
    return std::memcmp(buf, "1111", 4) == 0;
}

// The bank: the pattern's connections one after the other. Returns the messages acknowledged.
int push(int port, const Pattern& p) {
    int acked = 0, n = 0;
    for (int c = 0; c < p.connections; ++c) {
        const int fd = connectTo(port);
        if (fd < 0) return acked;
        for (int i = 0; i < p.perConnection; ++i) {
            if (!sendAll(fd, message(n++)) || !awaitAck(fd)) {
                ::close(fd);
                return acked;
            }
            ++acked;
        }
        ::close(fd);
    }
    return acked;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long long vmHwmKb(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(outFd >= 0 ? outFd : null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string newRoot() {
    char dir[] = "/tmp/bench-inbound-XXXXXX";
    return ::mkdtemp(dir) ? dir : "";
}

void removeRoot(const std::string& root) {
    if (root.rfind("/tmp/bench-inbound-", 0) == 0) std::system(("rm -rf '" + root + "'").c_str());
}

// A program under test, started and listening.
struct Subject {
    pid_t pid = -1;
    int port = 0;
    std::string root;
};

Subject startFloor(bool durable) {
    Subject s;
    s.root = newRoot();
    ::mkdir((s.root + "/Recv").c_str(), 0755);
    int out[2];
    if (::pipe(out) != 0) return s;
    s.pid = spawn({FLOOR_BIN, s.root, durable ? "durable" : "unsynced"}, {}, out[1]);
    ::close(out[1]);
    char line[16] = {};
    size_t have = 0;
    while (have < sizeof line - 1) {
        const ssize_t r = ::read(out[0], line + have, 1);
        if (r <= 0 || line[have] == '\n') break;
        ++have;
    }
    ::close(out[0]);
    s.port = std::atoi(line);
    return s;
}

Subject startRelay(bool durable) {
    Subject s;
    s.root = newRoot();
    s.port = freePort();
    const pid_t config = spawn({KARVENT_BIN, "config", "--app-dir", s.root, "--send-port",
                                std::to_string(freePort()), "--recv-port", std::to_string(s.port)},
                               {}, -1);
    ::waitpid(config, nullptr, 0);
    s.pid = spawn({KARVENT_BIN, "--headless", "--app-dir", s.root},
                  {std::string("KARVENT_JOURNAL_SYNC=") + (durable ? "on" : "off")}, -1);
    // Listening once the state file says so.
    const auto start = Clock::now();
    while (seconds(start) < 30 && readFile(s.root + "/karvent-state.json").find("\"listening\": true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
}

struct Run {
    double seconds = 0;
    int acked = 0;
    long long records = 0;
    long long hwmKb = -1;
    bool ok(const Pattern& p) const { return acked == p.messages() && records == p.messages(); }
};

// Pushes the pattern at a started subject and waits for the last record on disk.
Run measure(const Subject& s, const Pattern& p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string file = s.root + "/Recv/BIR" + today() + ".dat";
    const long long want = 352LL * p.messages();
    Run r;
    const auto start = Clock::now();
    r.acked = push(s.port, p);
    while (fileSize(file) < want && seconds(start) < 900) std::this_thread::sleep_for(std::chrono::microseconds(500));
    r.seconds = seconds(start);
    r.records = fileSize(file) / 352;
    return r;
}

Run runOnce(const Pattern& p, bool relay, bool durable) {
    const Subject s = relay ? startRelay(durable) : startFloor(durable);
    Run r = measure(s, p);
    if (relay) r.hwmKb = vmHwmKb(s.pid);
    stop(s.pid);
    removeRoot(s.root);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* who, const Run& r, const Pattern& p) {
    std::printf("  %-6s %8.3f s  %7.0f msg/s  (%d acknowledged, %lld filed", who, r.seconds, p.messages() / r.seconds,
                r.acked, r.records);
    if (r.hwmKb > 0) std::printf(", VmHWM %lld kB", r.hwmKb);
    std::printf(")%s\n", r.ok(p) ? "" : "  INCOMPLETE");
    std::fflush(stdout);
}

void timed(const Pattern& p, int runs) {
    std::printf("%s: %d message(s) on each of %d connection(s)\n", p.title.c_str(), p.perConnection, p.connections);
    std::vector<double> floorS, relayS;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so a trend in the machine's load falls on both.
        for (int k = 0; k < 2; ++k) {
            const bool relay = (k == 1) != (i % 2 == 1);
            const Run r = runOnce(p, relay, p.durable);
            print(relay ? "relay" : "floor", r, p);
            (relay ? relayS : floorS).push_back(r.ok(p) ? r.seconds : 1e9);
        }
    }
    const double f = median(floorS), r = median(relayS);
    std::printf("  median of %d: relay %.3f s, floor %.3f s, relay/floor %.2f\n\n", runs, r, f, r / f);
    std::fflush(stdout);
}

// strace -c's table: calls per system call, and the total; with seconds, the time in each.
std::map<std::string, long long> readCounts(const std::string& path, std::map<std::string, double>* seconds = nullptr) {
    std::map<std::string, long long> calls;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        // % time, seconds, usecs/call, calls, [errors,] name
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        calls[w.back()] = std::atoll(w[3].c_str());
        if (seconds) (*seconds)[w.back()] = std::atof(w[1].c_str());
    }
    return calls;
}

// Calls per system call and, for fdatasync, its wall time per call in microseconds.
struct Traced {
    std::map<std::string, long long> calls;
    double syncMicros = 0;
};

Traced traced(const Pattern& p, bool relay) {
    const Subject s = relay ? startRelay(p.durable) : startFloor(p.durable);
    const std::string out = s.root + ".strace";
    // -w: the time in each call is wall time, so a sync's wait for the disk counts.
    const pid_t tracer = spawn({STRACE_BIN, "-f", "-c", "-w", "-o", out, "-p", std::to_string(s.pid)}, {}, -1);
    // Attached once the kernel names a tracer.
    const auto start = Clock::now();
    while (seconds(start) < 10 && readFile("/proc/" + std::to_string(s.pid) + "/status").find("TracerPid:\t0\n") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Run r = measure(s, p);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    stop(s.pid);
    Traced t;
    std::map<std::string, double> secs;
    t.calls = readCounts(out, &secs);
    if (!r.ok(p)) t.calls.clear();
    if (const auto it = t.calls.find("fdatasync"); it != t.calls.end() && it->second > 0) {
        t.syncMicros = secs["fdatasync"] * 1e6 / static_cast<double>(it->second);
    }
    ::unlink(out.c_str());
    removeRoot(s.root);
    return t;
}

void traceBoth(const Pattern& p) {
    const Traced floorTrace = traced(p, false);
    const Traced relayTrace = traced(p, true);
    const auto& f = floorTrace.calls;
    const auto& r = relayTrace.calls;
    if (f.empty() || r.empty()) {
        std::printf("%s: strace gave no figures\n\n", p.title.c_str());
        return;
    }
    const double n = p.messages(), c = p.connections;
    const double ft = static_cast<double>(f.at("total")), rt = static_cast<double>(r.at("total"));
    std::printf("%s: system calls (strace -f -c -w, attached after start-up)\n", p.title.c_str());
    std::printf("  per message:    relay %7.1f, floor %7.1f, relay/floor %.2f\n", rt / n, ft / n, rt / ft);
    std::printf("  per connection: relay %7.1f, floor %7.1f\n", rt / c, ft / c);
    std::vector<std::pair<double, std::string>> diff;
    for (const auto& [name, calls] : r) {
        if (name == "total") continue;
        const auto it = f.find(name);
        diff.push_back({static_cast<double>(calls - (it == f.end() ? 0 : it->second)), name});
    }
    for (const auto& [name, calls] : f) {
        if (name != "total" && !r.count(name)) diff.push_back({-static_cast<double>(calls), name});
    }
    std::sort(diff.begin(), diff.end(), [](const auto& a, const auto& b) { return std::abs(a.first) > std::abs(b.first); });
    std::printf("  per connection, relay - floor:");
    for (size_t i = 0; i < diff.size() && i < 10; ++i) std::printf(" %s %+.1f", diff[i].second.c_str(), diff[i].first / c);
    const auto syncs = [&](const std::map<std::string, long long>& m) {
        const auto it = m.find("fdatasync");
        const auto it2 = m.find("fsync");
        return static_cast<double>((it == m.end() ? 0 : it->second) + (it2 == m.end() ? 0 : it2->second));
    };
    std::printf("\n  fdatasync+fsync per connection: relay %.2f, floor %.2f\n", syncs(r) / c, syncs(f) / c);
    if (floorTrace.syncMicros > 0 && relayTrace.syncMicros > 0) {
        std::printf("  fdatasync wall time per call: relay %.0f us, floor %.0f us\n", relayTrace.syncMicros,
                    floorTrace.syncMicros);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void memory(int small, int large) {
    std::printf("memory: the relay's VmHWM after a stream of %d and of %d messages (sync off)\n", small, large);
    long long kb[2] = {};
    for (int k = 0; k < 2; ++k) {
        const Pattern p{"memory", "memory", false, k == 0 ? small : large, 1};
        const Run r = runOnce(p, true, false);
        print("relay", r, p);
        kb[k] = r.hwmKb;
    }
    std::printf("  VmHWM %lld kB / %lld kB = %.3f\n\n", kb[1], kb[0], static_cast<double>(kb[1]) / static_cast<double>(kb[0]));
}

int intArg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

std::string textArg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

// Whether name is one of the comma-separated words of list.
bool listed(const std::string& list, const std::string& name) {
    std::istringstream in(list);
    for (std::string word; std::getline(in, word, ',');) {
        if (word == name) return true;
    }
    return false;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int count = intArg(argc, argv, "--count", 20000);
    const int connections = intArg(argc, argv, "--connections", 2000);
    const int runs = std::max(1, intArg(argc, argv, "--runs", 3));
    const std::string wanted = textArg(argc, argv, "--patterns", "one,five,stream,unsynced");
    const std::vector<Pattern> patterns{
        {"one", "1 message to a connection, durable", true, 1, connections},
        {"five", "5 messages to a connection, durable", true, 5, connections},
        {"stream", "durable stream", true, count, 1},
        {"unsynced", "unsynced stream", false, count, 1},
    };
    double load[3] = {};
    if (::getloadavg(load, 3) > 0) std::printf("load average before: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    for (const Pattern& p : patterns) {
        if (listed(wanted, p.name)) timed(p, runs);
    }
    if (flag(argc, argv, "--strace")) {
        for (const Pattern& p : patterns) {
            if (listed(wanted, p.name)) traceBoth(p);
        }
    }
    const std::string mem = textArg(argc, argv, "--memory", "");
    if (!mem.empty()) {
        const size_t comma = mem.find(',');
        memory(std::atoi(mem.c_str()), comma == std::string::npos ? 200000 : std::atoi(mem.c_str() + comma + 1));
    }
    if (::getloadavg(load, 3) > 0) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
