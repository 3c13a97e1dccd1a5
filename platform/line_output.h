#pragma once
// Lines to standard output (the headless event list) that never hold up the relay. A pipe
// or socket nobody reads would otherwise stop the single thread in a write once it is full:
// here a line that does not fit at once is dropped, and once the reader has made room
// again one line says how many were dropped.
#include <QByteArray>
#include <QObject>

class QSocketNotifier;

namespace karvent {

class LineOutput : public QObject {
    Q_OBJECT
public:
    // fd stays the caller's; a description of its own is opened where the kind of file
    // allows it, so the non-blocking mode never leaks into a shell that shares the terminal.
    explicit LineOutput(int fd, QObject* parent = nullptr);
    ~LineOutput() override;

    // Appends "\n". Never waits.
    void writeLine(const QByteArray& line);
    qint64 dropped() const { return dropped_; }

private:
    enum class Result { Written, Full, Failed };
    Result put(const QByteArray& bytes);
    void drained();

    int fd_ = -1;
    bool ownFd_ = false;
    bool socket_ = false;
    QByteArray rest_;  // the unsent tail of a line a socket took only in part
    qint64 dropped_ = 0;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace karvent
