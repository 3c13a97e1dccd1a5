#include "platform/unix_signals.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace karvent {
namespace {

// The write end of the watcher's self-pipe; -1 when no watcher is alive.
std::atomic<int> gWriteFd{-1};
int gReadFd = -1;
// SIGHUP too: a closed terminal or a reload request ends the relay as a confirmed close,
// never unlogged by the default action.
constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction gPrevious[std::size(kWatched)];

static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

void onSignal(int signo) {
    const int saved = errno;
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(signo);
        // A full pipe already holds a wake-up; dropping this byte loses nothing that matters.
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

void setIgnored(int signo) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
}

}  // namespace

void ignoreFatalSignals() {
    setIgnored(SIGPIPE);
    setIgnored(SIGIO);
}

UnixSignalWatcher::UnixSignalWatcher(QObject* parent) : QObject(parent) {
    if (gWriteFd.load() >= 0) {
        qWarning("UnixSignalWatcher: a watcher already exists; this one stays idle");
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        qWarning("UnixSignalWatcher: pipe2: %s", std::strerror(errno));
        return;
    }
    gReadFd = fds[0];
    gWriteFd.store(fds[1]);
    notifier_ = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSignalWatcher::readPipe);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // interrupted system calls resume instead of failing
    for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &sa, &gPrevious[i]);
}

UnixSignalWatcher::~UnixSignalWatcher() {
    if (!notifier_) return;
    // Handlers first, so no signal writes to a descriptor that is about to be closed.
    for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &gPrevious[i], nullptr);
    const int writeFd = gWriteFd.exchange(-1);
    delete notifier_;
    notifier_ = nullptr;
    ::close(writeFd);
    ::close(gReadFd);
    gReadFd = -1;
}

void UnixSignalWatcher::readPipe() {
    QByteArray got;
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(gReadFd, buf, sizeof buf);
        if (n > 0) {
            got.append(reinterpret_cast<const char*>(buf), n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // drained (EAGAIN)
        }
    }
    // A receiver may well delete the watcher on the first signal.
    const QPointer<UnixSignalWatcher> self(this);
    for (const char c : std::as_const(got)) {
        if (!self) return;
        Q_EMIT terminateRequested(static_cast<unsigned char>(c));
    }
}

}  // namespace karvent
