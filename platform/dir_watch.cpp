#include "platform/dir_watch.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <limits>

#include <sys/inotify.h>
#include <unistd.h>

namespace karvent {
namespace {

// The events of ours that a system call between beginOwn and endOwn makes, one of each (the
// relay opens request files for reading only).
constexpr quint32 kOwnMasks = IN_OPEN | IN_CLOSE_NOWRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

}  // namespace

DirWatch::~DirWatch() {
    stop();
}

qint64 DirWatch::nowMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool DirWatch::start(const QByteArray& dirNative) {
    stop();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    wd_ = ::inotify_add_watch(fd_, dirNative.constData(),
                              IN_CREATE | IN_MODIFY | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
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
    moving_.clear();
    finished_.clear();
}

QList<QByteArray> DirWatch::takeFinished() {
    drain();
    QList<QByteArray> out;
    out.swap(finished_);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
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
                // Events were lost: nothing is known any more, and nothing can be vouched for.
                names_.clear();
                moving_.clear();
                ++overflows_;
                continue;
            }
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder itself went away: the next start watches what stands there.
                stop();
                return;
            }
            if (e->len == 0 || (e->mask & IN_ISDIR)) continue;  // the folder's own opens
            apply(e->mask, e->cookie, QByteArray(e->name));  // the name is NUL-padded
            if (fd_ < 0) return;
        }
    }
}

DirWatch::State& DirWatch::stateOf(const QByteArray& name) {
    if (names_.size() >= kMaxNames && !names_.contains(name)) {
        // Forgetting a quiet name costs nothing but the vouching for it: it is then looked at
        // twice like a file that was there before the watch.
        for (auto it = names_.begin(); it != names_.end();) {
            it = it->openers == 0 && !it->dirty ? names_.erase(it) : std::next(it);
        }
    }
    return names_[name];
}

void DirWatch::apply(quint32 mask, quint32 cookie, const QByteArray& name) {
    if (inOwn_ && name == own_ && (mask & ownLeft_)) {
        ownLeft_ &= ~(mask & kOwnMasks);
        return;  // ours: what is known of the file stays as it was
    }
    const qint64 now = nowMs();
    if (mask & IN_CREATE) {
        // Made here, under the watch's eyes: every open of it from now on is seen.
        State fresh;
        fresh.vouched = true;
        fresh.lastChangeMs = now;
        fresh.lastEventMs = now;
        stateOf(name) = fresh;
        return;
    }
    if (mask & IN_MOVED_FROM) {
        // Renamed away; if it lands in the folder under another name, it takes this along.
        const auto it = names_.constFind(name);
        if (it != names_.constEnd()) {
            if (moving_.size() >= 64) moving_.clear();
            moving_.insert(cookie, *it);
            names_.erase(it);
        }
        return;
    }
    if (mask & IN_MOVED_TO) {
        // A file renamed from another name here keeps what was known of it; one from
        // elsewhere may still be open in its writer, which only its looks can tell.
        State s = moving_.take(cookie);
        s.lastChangeMs = now;
        s.lastEventMs = now;
        stateOf(name) = s;
        finished(name);
        return;
    }
    if (mask & IN_DELETE) {
        names_.remove(name);
        return;
    }
    State& s = stateOf(name);
    s.lastEventMs = now;
    if (mask & IN_MODIFY) {
        s.dirty = true;
        s.lastModify = seq_;
        s.lastChangeMs = now;
    }
    if (mask & IN_OPEN) {
        ++s.openers;
        s.lastOpen = seq_;
    }
    if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        if (s.openers > 0) --s.openers;
        if (mask & IN_CLOSE_WRITE) {
            s.dirty = false;
            s.lastChangeMs = now;
        }
        finished(name);
    }
}

void DirWatch::finished(const QByteArray& name) {
    // Nobody took them for long: the next sweep of the folder finds these files anyway.
    if (finished_.size() >= 65536) finished_.clear();
    finished_.append(name);
}

DirWatch::Seen DirWatch::seen(const QByteArray& name) {
    Seen out;
    if (fd_ < 0) return out;
    const auto it = names_.constFind(name);
    if (it == names_.constEnd()) return out;
    out.vouched = it->vouched;
    out.held = it->dirty || (it->openers > 0 && nowMs() - it->lastEventMs < kOpenTrustMs);
    out.lastChangeMs = it->lastChangeMs;
    return out;
}

quint64 DirWatch::mark() {
    drain();
    return seq_;
}

bool DirWatch::touchedSince(const QByteArray& name, quint64 mark) {
    drain();
    if (fd_ < 0) return false;
    const auto it = names_.constFind(name);
    return it != names_.constEnd() && (it->lastOpen > mark || it->lastModify > mark);
}

void DirWatch::beginOwn(const QByteArray& name) {
    // What waits now is someone else's.
    drain();
    own_ = name;
    inOwn_ = true;
    ownLeft_ = kOwnMasks;
}

void DirWatch::endOwn() {
    // The kernel queued our events before our call returned: they are read here.
    drain();
    inOwn_ = false;
    own_.clear();
    ownLeft_ = 0;
}

}  // namespace karvent
