#include "platform/dir_watch.h"

#include <cerrno>
#include <iterator>

#include <sys/inotify.h>
#include <unistd.h>

namespace karvent {

DirWatch::~DirWatch() {
    stop();
}

bool DirWatch::start(const QByteArray& dirNative) {
    stop();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    wd_ = ::inotify_add_watch(fd_, dirNative.constData(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd_ < 0) {
        stop();
        return false;
    }
    return true;
}

void DirWatch::stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    wd_ = -1;
    names_.clear();
}

void DirWatch::drain() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EAGAIN: nothing more waiting
        for (const char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + e->len;
            ++seq_;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing is known any more.
                names_.clear();
                continue;
            }
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder itself went away: the next start watches what stands there.
                stop();
                return;
            }
            if (e->len == 0 || (e->mask & IN_ISDIR)) continue;
            const QByteArray name(e->name);  // NUL-padded
            if (e->mask & (IN_MOVED_FROM | IN_DELETE | IN_MOVED_TO)) {
                // Gone, or arrived whole from elsewhere: a file moved in may still be open
                // in its writer, which only the unchanged look can tell. What happened
                // before stays, for touchedSince after a move of our own.
                const auto it = names_.find(name);
                if (it != names_.end()) {
                    it->known = false;
                    it->dirty = false;
                }
                continue;
            }
            if (names_.size() >= kMaxNames && !names_.contains(name)) prune();
            State& s = names_[name];
            s.known = true;
            if (e->mask & (IN_CREATE | IN_MODIFY)) {
                s.dirty = true;
                s.lastModify = seq_;
            }
            if (e->mask & IN_OPEN) {
                s.opens[1] = s.opens[0];
                s.opens[0] = seq_;
            }
            if (e->mask & IN_CLOSE_WRITE) s.dirty = false;
        }
    }
}

void DirWatch::prune() {
    for (auto it = names_.begin(); it != names_.end();) {
        it = it->known ? std::next(it) : names_.erase(it);
    }
}

DirWatch::Verdict DirWatch::verdict(const QByteArray& name) {
    drain();
    const auto it = names_.constFind(name);
    if (fd_ < 0 || it == names_.constEnd() || !it->known) return Verdict::Unknown;
    return it->dirty ? Verdict::Held : Verdict::Closed;
}

quint64 DirWatch::mark() {
    drain();
    return seq_;
}

bool DirWatch::touchedSince(const QByteArray& name, quint64 mark, int ownOpens) {
    drain();
    if (fd_ < 0) return false;
    const auto it = names_.constFind(name);
    if (it == names_.constEnd()) return false;
    if (it->lastModify > mark) return true;
    const int opens = (it->opens[0] > mark) + (it->opens[1] > mark);
    return opens > ownOpens;
}

}  // namespace karvent
