// A slow disk for bench_ack_latency --slow-sync MS: preloaded into the relay, it makes every
// fsync and fdatasync take KARVENT_BENCH_SLOW_SYNC_MS milliseconds longer.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

namespace {

void slowDown() {
    static const long ms = [] {
        const char* v = std::getenv("KARVENT_BENCH_SLOW_SYNC_MS");
        return v ? std::atol(v) : 0L;
    }();
    if (ms <= 0) return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0) {
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    slowDown();
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    slowDown();
    return real(fd);
}
