#pragma once
// Syncs that are failing, for the operator: each failing file or folder is logged once with
// its error when it starts failing (not at every retry) and once when a sync of it works
// again, and `karvent status` shows what still fails (through the state file).
//
// Failures: the lines go to the main log; nothing here is retried, the callers keep their
// work (journal entries, queued rows) for their next try.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace karvent {

class Logs;

class SyncFailures {
public:
    explicit SyncFailures(Logs& logs) : logs_(logs) {}

    // A sync of target failed; kept says what waits for it ("... stay in the journal").
    void failed(const QString& target, const QString& why, const QByteArray& kept);
    void succeeded(const QString& target);
    bool any() const { return !failing_.isEmpty(); }
    // "target: why" for each target still failing.
    QStringList list() const;

private:
    Logs& logs_;
    QMap<QString, QString> failing_;
};

}  // namespace karvent
