#include "platform/line_output.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {

LineOutput::LineOutput(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        socket_ = true;  // send() takes MSG_DONTWAIT per call
    } else if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // Its own open file description: O_NONBLOCK on a shared one would reach the shell.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        const int own = ::open(self.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
        }
    }
    // Writable again: say what was dropped.
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, &LineOutput::drained);
}

LineOutput::~LineOutput() {
    if (ownFd_) ::close(fd_);
}

LineOutput::Result LineOutput::put(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const size_t n = static_cast<size_t>(bytes.size() - done);
        const ssize_t w = socket_ ? ::send(fd_, bytes.constData() + done, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_, bytes.constData() + done, n);
        if (w > 0) {
            done += w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pipe takes a short line whole or not at all; a socket may take a part, whose
            // rest must go first next time or the lines would run together.
            if (done > 0) rest_ = bytes.mid(done);
            return done > 0 ? Result::Written : Result::Full;
        }
        return Result::Failed;  // a reader that went away: nothing to keep for it
    }
    return Result::Written;
}

void LineOutput::writeLine(const QByteArray& line) {
    if (!rest_.isEmpty()) {
        const QByteArray rest = std::exchange(rest_, QByteArray());
        if (put(rest) == Result::Full) rest_ = rest;
    }
    if (rest_.isEmpty() && dropped_ > 0) drained();
    if (!rest_.isEmpty() || dropped_ > 0 || put(line + '\n') == Result::Full) {
        ++dropped_;
        notifier_->setEnabled(true);
    }
}

void LineOutput::drained() {
    if (!rest_.isEmpty()) {
        const QByteArray rest = std::exchange(rest_, QByteArray());
        if (put(rest) == Result::Full) {
            rest_ = rest;
            return;
        }
        if (!rest_.isEmpty()) return;
    }
    if (dropped_ > 0) {
        const QByteArray notice =
            "(" + QByteArray::number(dropped_) + " lines dropped: standard output was not being read)\n";
        if (put(notice) == Result::Full) return;
        dropped_ = 0;
    }
    notifier_->setEnabled(false);
}

}  // namespace karvent
