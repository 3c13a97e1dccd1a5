#pragma once
// A failure device for syncs. The test program that includes this header (in one file only)
// has its own fsync and fdatasync, in front of the C library's for all of its code, the
// relay's and SQLite's included: every sync that works is recorded by the path of its
// descriptor (a folder without a final "/"), and a sync of a path that ends with a chosen
// text fails with EIO and keeps nothing, the way a failing disk answers.
#include <QByteArray>
#include <QList>

#include <cerrno>

#include <dlfcn.h>
#include <unistd.h>

namespace karvent::test::syncs {

struct State {
    QList<QByteArray> done;  // paths synced, in order
    QByteArray failing;      // syncs of paths ending with this fail (empty: none)
    int refused = 0;
};

inline State& state() {
    static State s;
    return s;
}

inline QByteArray pathOf(int fd) {
    QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    QByteArray path(4096, '\0');
    const ssize_t n = ::readlink(link.constData(), path.data(), static_cast<size_t>(path.size()));
    path.truncate(n > 0 ? n : 0);
    return path;
}

inline int sync(const char* name, int fd) {
    using Fn = int (*)(int);
    const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    const QByteArray path = pathOf(fd);
    State& s = state();
    if (!s.failing.isEmpty() && path.endsWith(s.failing)) {
        ++s.refused;
        errno = EIO;
        return -1;
    }
    const int rc = real(fd);
    if (rc == 0) s.done.append(path);
    return rc;
}

// Starts afresh: nothing recorded, nothing failing.
inline void reset() { state() = State(); }
inline void failPathsEndingWith(const QByteArray& text) { state().failing = text; }
inline void heal() { state().failing.clear(); }
inline const QList<QByteArray>& done() { return state().done; }
// Where path was synced in the record, -1 when it was not.
inline qsizetype indexOf(const QByteArray& path) { return state().done.indexOf(path); }
inline qsizetype countOf(const QByteArray& path) { return state().done.count(path); }

}  // namespace karvent::test::syncs

extern "C" int fsync(int fd) { return karvent::test::syncs::sync("fsync", fd); }
extern "C" int fdatasync(int fd) { return karvent::test::syncs::sync("fdatasync", fd); }
