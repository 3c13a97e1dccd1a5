#pragma once
// Another process that keeps a file open, as the back office does while it writes.
#include <QProcess>
#include <QString>

class FileHolder {
public:
    FileHolder() = default;
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    ~FileHolder() { release(); }

    // redirect: "<" holds it for reading, ">>" for appending, "<>" for both. True once the
    // file is open in the other process.
    bool hold(const QString& path, const QString& redirect = QStringLiteral("<")) {
        proc_.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("exec 3%1\"$1\" || exit 1; echo held; exec sleep 60").arg(redirect),
                     QStringLiteral("sh"), path});
        return proc_.waitForReadyRead(5000) && proc_.readAllStandardOutput().startsWith("held");
    }

    // Ends the holder; with wait, returns once its descriptor is gone.
    void release(bool wait = true) {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.kill();
        if (wait) proc_.waitForFinished(5000);
    }

private:
    QProcess proc_;
};
