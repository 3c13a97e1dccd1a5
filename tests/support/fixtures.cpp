/*
 * Helpers for the test programs: reading and writing files, a free loopback port, request records,
 * a temporary working root with its Config.dat, and the relay binary started as a child process.
 * When a test runs as root, ownership changes and dropped capabilities let it meet file modes the
 * way an ordinary user does. Relay and runKarvent share becomeRelayUser and relayUserBinary when
 * the child must run as the relay's user. Relay counts the start lines already in the root's main
 * log when it is built, so waitStarted reacts only to the run it started.
 */
#include "support/fixtures.h"

#include "message/header.h"
#include "platform/codec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstring>

#include <QDirIterator>

#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace karvent::test {

// A missing or unreadable file gives an empty array, the same as an empty file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The file is truncated first; true only when every byte was written.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(data) == data.size();
}

// The server closes when s leaves scope, so the port is free again, though another process may
// take it before the test binds it.
quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The header area is overwritten with spaces before the fields are set, so fill shows only in the
// body; the last two bytes become CR LF whatever was there. A seq of 7 becomes "000007".
QByteArray requestRecord(int size, const QByteArray& type, int seq, char fill) {
    QByteArray r(size, fill);
    r.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(r, Field::MsgType, type);
    setField(r, Field::MsgSeqNo, QByteArray::number(seq).rightJustified(6, '0'));
    r[size - 2] = '\r';
    r[size - 1] = '\n';
    return r;
}

namespace {

constexpr uid_t kRelayUser = 65534;

// Runs in the child before exec. Groups go first, then the gid, then the uid, because once the uid
// is dropped the gid can no longer be changed; any failure exits with 126, so the binary never
// runs with root's ids.
void becomeRelayUser() {
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kRelayUser) != 0 || ::setuid(kRelayUser) != 0) ::_exit(126);
}

// lchown changes links themselves, not their targets. Every entry is tried even after a failure,
// because the lchown call comes before the && ok test; ok stays false once any one fails.
bool chownTree(const QString& path, uid_t uid) {
    if (::geteuid() != 0) return true;
    bool ok = ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) ok = ::lchown(QFile::encodeName(it.next()).constData(), uid, uid) == 0 && ok;
    return ok;
}

// The binary as the relay's user can run it: the build folder may lie under a folder only
// root may enter (a clone in /root), so a copy goes where everyone may.
QString relayUserBinary() {
    // The copy is made once per test process; the static folder lasts until exit. The folder and
    // the copy get mode 0755 so the relay's user can reach and run it.
    if (::geteuid() != 0) return QStringLiteral(KARVENT_BIN);
    static QTemporaryDir dir;
    static const QString copy = [] {
        const QString path = dir.filePath(QStringLiteral("karvent"));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QFile::copy(QStringLiteral(KARVENT_BIN), path);
        ::chmod(QFile::encodeName(path).constData(), 0755);
        return path;
    }();
    return copy;
}

}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }
bool giveToRelayUser(const QString& path) { return chownTree(path, kRelayUser); }

bool takeFromRelayUser(const QString& path) {
    // Only the path itself changes owner, not a tree below it.
    return ::geteuid() != 0 || ::lchown(QFile::encodeName(path).constData(), 0, 0) == 0;
}

// Version 3 of the capability interface takes two data words of 32 capabilities each; CAP_TO_INDEX
// picks the word and CAP_TO_MASK the bit.
struct WithoutFileOverride::Saved {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

// Only the effective bits are cleared, so the permitted set keeps them and the destructor can put
// them back. If capget or capset fails, active_ stays false and nothing is restored later.
WithoutFileOverride::WithoutFileOverride() : saved_(std::make_unique<Saved>()) {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &saved_->hdr, saved_->data) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_->data[0], saved_->data[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    active_ = ::syscall(SYS_capset, &saved_->hdr, dropped) == 0;
}

WithoutFileOverride::~WithoutFileOverride() {
    if (active_) ::syscall(SYS_capset, &saved_->hdr, saved_->data);
}

Root::Root() {
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(tmp_.path()).mkpath(QLatin1String(d));
}

void Root::writeConfig(const ConfigRecord& c) const {
    // Exactly ConfigRecord::kSize bytes go to the file.
    writeFile(path(QStringLiteral("Data/Config.dat")), QByteArray(c.bytes.data(), ConfigRecord::kSize));
}

// Fields not set here keep a default ConfigRecord's values.
ConfigRecord Root::writeConfig(int sendPort, int recvPort, int pacing) const {
    ConfigRecord c;
    c.setSendPort(sendPort);
    c.setRecvPort(recvPort);
    c.setSendDelayTime(pacing);
    writeConfig(c);
    return c;
}

ConfigRecord Root::readConfig() const {
    ConfigRecord c;
    const QByteArray b = readAll(path(QStringLiteral("Data/Config.dat")));
    // A short file fills only its own length and the rest keeps the defaults; a longer one is cut
    // at kSize.
    std::memcpy(c.bytes.data(), b.constData(), static_cast<size_t>(qMin<qsizetype>(b.size(), ConfigRecord::kSize)));
    return c;
}

// pred is tested before the deadline, so a pred that turns true at the last moment still returns
// true; with ms 0 it is tested once. Each round serves events for up to 20 ms, then sleeps 20 ms.
bool waitFor(const std::function<bool()>& pred, int ms) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

Relay::Relay(const Root& root, const QStringList& extraArgs, bool asRelayUser)
    : root_(root), proc_(std::make_unique<QProcess>()) {
    // Counted before the start, so a start line left by an earlier run on the same root does not
    // satisfy waitStarted.
    startsBefore_ = root.mainLog().count(K("프로그램 시작"));
    proc_->setProcessChannelMode(QProcess::SeparateChannels);
    if (asRelayUser) proc_->setChildProcessModifier(becomeRelayUser);
    proc_->start(asRelayUser ? relayUserBinary() : QStringLiteral(KARVENT_BIN),
                 QStringList{QStringLiteral("--headless"), QStringLiteral("--app-dir"), root.dir()} + extraArgs);
    // The result is not checked here; waitStarted reports a process that never ran.
    proc_->waitForStarted(10000);
}

Relay::~Relay() {
    if (proc_->state() != QProcess::NotRunning) terminate();
}

bool Relay::waitStarted(int ms) {
    // Waiting also ends when the process has stopped; the result is then false because it is no
    // longer Running.
    return waitFor([&] {
        return root_.mainLog().count(K("프로그램 시작")) > startsBefore_ || proc_->state() == QProcess::NotRunning;
    }, ms) && proc_->state() == QProcess::Running;
}

int Relay::terminate(int ms) {
    // A process that already ended gives the exit code of that run.
    if (proc_->state() == QProcess::NotRunning) return proc_->exitCode();
    ::kill(static_cast<pid_t>(proc_->processId()), SIGTERM);
    if (!proc_->waitForFinished(ms)) return -1;
    // An exit by a crash or a signal counts as -1, the same as a timeout.
    return proc_->exitStatus() == QProcess::NormalExit ? proc_->exitCode() : -1;
}

void Relay::kill() {
    proc_->kill();
    proc_->waitForFinished(10000);
}

QByteArray Relay::output() {
    // Reading drains QProcess's buffer, so out_ keeps everything, and each call returns all stdout
    // from the start.
    out_ += proc_->readAllStandardOutput();
    return out_;
}

int runKarvent(const QStringList& args, QByteArray* out, QByteArray* err, int ms, bool asRelayUser) {
    QProcess p;
    if (asRelayUser) p.setChildProcessModifier(becomeRelayUser);
    p.start(asRelayUser ? relayUserBinary() : QStringLiteral(KARVENT_BIN), args);
    // On a timeout the child is killed and -1 returned; out and err are left untouched.
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace karvent::test
