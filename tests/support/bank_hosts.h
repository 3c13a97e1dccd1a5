#pragma once
// The bank's receiving host, misbehaving, in a thread of its own (so it keeps misbehaving
// while the test's thread waits): it drops every connection attempt (its accept queue is
// full), closes every connection at once, accepts and never reads, accepts and resets
// without reading, or reads everything (a working host, to see what arrives).
#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace karvent::test {

class BankHost {
public:
    enum Mode { DropsConnects, CloseAtOnce, NeverRead, ResetUnread, ReadAll };

    // port 0: any free port. A small receive buffer fills sooner; the smallest one (1: the
    // kernel's minimum, about 1 KB of window) leaves part of a 2070-byte message
    // unacknowledged until the host reads.
    explicit BankHost(Mode mode, int receiveBuffer = 4096, quint16 port = 0);
    ~BankHost();
    BankHost(const BankHost&) = delete;
    BankHost& operator=(const BankHost&) = delete;

    bool listening() const { return fd_ >= 0 && port_ != 0; }
    quint16 port() const { return port_; }
    // From a host that drops connects to any other mode: its queue is emptied and it
    // accepts again.
    void setMode(Mode m);
    // What a reading host got, one entry per connection that brought anything.
    QList<QByteArray> received();

private:
    void fillAcceptQueue();
    void run();

    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<Mode> mode_;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;     // connections that are never read, until the end
    std::vector<int> fillers_;  // our own connections that fill the accept queue
    std::mutex mutex_;
    QList<QByteArray> received_;
    std::thread thread_;
};

}  // namespace karvent::test
