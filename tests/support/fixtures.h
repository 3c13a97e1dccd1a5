#pragma once
// Shared helpers for tests: temporary working roots, settings files, reading logs, and
// running the real binaries.
#include "settings/settings_files.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace karvent::test {

QByteArray readAll(const QString& path);
bool writeFile(const QString& path, const QByteArray& data);
// A free TCP port on loopback (bound and released at once).
quint16 freePort();
// A record of a request file: header of spaces with the type code and sequence number, the
// body filled with `fill`, CR LF at the end.
QByteArray requestRecord(int size, const QByteArray& type, int seq, char fill = 'k');

// File permissions as an ordinary user meets them. Root ignores modes, so tests of files the
// relay may not write run the relay as this user (uid and gid 65534) when they run as root,
// on files handed to it with giveToRelayUser(); otherwise everything stays the caller's.
bool runningAsRoot();
// chown -R to the relay's user (as root; a no-op otherwise).
bool giveToRelayUser(const QString& path);
// chown to root (as root; a no-op otherwise): the relay's user then has only what the mode allows.
bool takeFromRelayUser(const QString& path);

// For in-process tests: the current thread loses the capabilities that let root ignore file
// modes, for the scope; inactive when not root (modes apply anyway).
class WithoutFileOverride {
public:
    WithoutFileOverride();
    ~WithoutFileOverride();
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;
    bool effective() const { return active_ || !runningAsRoot(); }  // modes now apply

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool active_ = false;
};

// A working root in a temporary folder with Send, Sent, Recv, Response and Data.
class Root {
public:
    Root();
    QString dir() const { return tmp_.path() + QLatin1Char('/'); }
    QString path(const QString& rel) const { return dir() + rel; }
    void writeConfig(const ConfigRecord& c) const;
    // A valid Config.dat with these ports and pacing.
    ConfigRecord writeConfig(int sendPort, int recvPort, int pacing = 100) const;
    ConfigRecord readConfig() const;
    QByteArray mainLog() const { return readAll(path(QStringLiteral("ZezOraded.log"))); }

private:
    QTemporaryDir tmp_;
};

// The relay binary running headless on a root; stopped with SIGTERM on destruction.
class Relay {
public:
    // asRelayUser: run as the relay's ordinary user (see runningAsRoot); give it the root first.
    explicit Relay(const Root& root, const QStringList& extraArgs = {}, bool asRelayUser = false);
    ~Relay();
    QProcess& process() { return *proc_; }
    bool waitStarted(int ms = 15000);  // until this run's "프로그램 시작" is in the main log
    // SIGTERM and wait; returns the exit code (-1 if it did not end).
    int terminate(int ms = 15000);
    void kill();  // SIGKILL
    QByteArray output();  // stdout so far

private:
    const Root& root_;
    std::unique_ptr<QProcess> proc_;
    QByteArray out_;
    qsizetype startsBefore_ = 0;
};

// Runs `karvent ARGS` to completion; returns exit code, with stdout and stderr.
int runKarvent(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr, int ms = 30000,
               bool asRelayUser = false);

// Waits (serving events) until pred() or the time runs out.
bool waitFor(const std::function<bool()>& pred, int ms);

}  // namespace karvent::test
