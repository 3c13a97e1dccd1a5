#pragma once
// Process-wide signal set-up: SIGPIPE and SIGIO are ignored (a write to a closed socket and
// a lease break must never kill the relay); SIGTERM, SIGINT and SIGHUP reach the event loop through
// a self-pipe read by a QSocketNotifier. Nothing else runs inside the signal handler.
#include <QObject>

class QSocketNotifier;

namespace karvent {

void ignoreFatalSignals();  // SIGPIPE, SIGIO; call once at process start

class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalWatcher(QObject* parent = nullptr);  // watches SIGTERM, SIGINT and SIGHUP
    ~UnixSignalWatcher() override;

Q_SIGNALS:
    void terminateRequested(int signo);

private:
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace karvent
