#include "support/fixtures.h"

#include "platform/codec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <cstring>

namespace karvent::test {

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(data) == data.size();
}

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

Root::Root() {
    for (const char* d : {"Send", "Sent", "Recv", "Response", "Data"}) QDir(tmp_.path()).mkpath(QLatin1String(d));
}

void Root::writeConfig(const ConfigRecord& c) const {
    writeFile(path(QStringLiteral("Data/Config.dat")), QByteArray(c.bytes.data(), ConfigRecord::kSize));
}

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
    std::memcpy(c.bytes.data(), b.constData(), static_cast<size_t>(qMin<qsizetype>(b.size(), ConfigRecord::kSize)));
    return c;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

Relay::Relay(const Root& root, const QStringList& extraArgs) : root_(root), proc_(std::make_unique<QProcess>()) {
    startsBefore_ = root.mainLog().count(K("프로그램 시작"));
    proc_->setProcessChannelMode(QProcess::SeparateChannels);
    proc_->start(QStringLiteral(KARVENT_BIN),
                 QStringList{QStringLiteral("--headless"), QStringLiteral("--app-dir"), root.dir()} + extraArgs);
    proc_->waitForStarted(10000);
}

Relay::~Relay() {
    if (proc_->state() != QProcess::NotRunning) terminate();
}

bool Relay::waitStarted(int ms) {
    return waitFor([&] {
        return root_.mainLog().count(K("프로그램 시작")) > startsBefore_ || proc_->state() == QProcess::NotRunning;
    }, ms) && proc_->state() == QProcess::Running;
}

int Relay::terminate(int ms) {
    if (proc_->state() == QProcess::NotRunning) return proc_->exitCode();
    ::kill(static_cast<pid_t>(proc_->processId()), SIGTERM);
    if (!proc_->waitForFinished(ms)) return -1;
    return proc_->exitStatus() == QProcess::NormalExit ? proc_->exitCode() : -1;
}

void Relay::kill() {
    proc_->kill();
    proc_->waitForFinished(10000);
}

QByteArray Relay::output() {
    out_ += proc_->readAllStandardOutput();
    return out_;
}

int runKarvent(const QStringList& args, QByteArray* out, QByteArray* err, int ms) {
    QProcess p;
    p.start(QStringLiteral(KARVENT_BIN), args);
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
