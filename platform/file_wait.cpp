#include "platform/file_wait.h"

#include "platform/clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <utility>

namespace karvent {
namespace {

// Between attempts: short enough that a freed file is taken at once, long enough that
// the wait costs no CPU worth measuring.
constexpr int kRetryMs = 5;

int gWaitDepth = 0;

struct WaitDepth {
    WaitDepth() { ++gWaitDepth; }
    ~WaitDepth() { --gWaitDepth; }
    WaitDepth(const WaitDepth&) = delete;
    WaitDepth& operator=(const WaitDepth&) = delete;
};

// Lets timers, sockets and user input run for about kRetryMs.
void serveEventsBriefly() {
    bool slept = false;
    if (QCoreApplication::instance()) {
        QEventLoop loop;
        QTimer::singleShot(kRetryMs, &loop, [&] {
            slept = true;
            loop.quit();
        });
        loop.exec();
    }
    // No application, or it is quitting (a nested loop then returns at once): sleep
    // instead, or the retries would spin.
    if (!slept) QThread::msleep(kRetryMs);
}

}  // namespace

ExclusiveFile waitFileOpen(const QString& path, const Clock& clock, int timeoutMs) {
    const WaitDepth depth;
    const qint64 start = clock.tickMs();
    for (;;) {
        ExclusiveFile::Status status = ExclusiveFile::Status::Error;
        ExclusiveFile file = ExclusiveFile::open(path, ExclusiveFile::Mode::ReadWrite, &status);
        if (status != ExclusiveFile::Status::Busy) return file;  // open, or not worth retrying
        if (clock.tickMs() - start > timeoutMs) return file;     // closed, says why
        serveEventsBriefly();
    }
}

bool fileWaitActive() {
    return gWaitDepth > 0;
}

FileOpenWait::FileOpenWait() {
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    QObject::connect(&retry_, &QTimer::timeout, &retry_, [this] { attempt(false); });
}

void FileOpenWait::start(const QString& path, const Clock& clock, int timeoutMs, Done done) {
    path_ = path;
    clock_ = &clock;
    start_ = clock.tickMs();
    timeoutMs_ = timeoutMs;
    done_ = std::move(done);
    attempt(false);
}

void FileOpenWait::finishNow() {
    if (active()) attempt(true);
}

void FileOpenWait::attempt(bool last) {
    retry_.stop();
    ExclusiveFile::Status status = ExclusiveFile::Status::Error;
    ExclusiveFile file = ExclusiveFile::open(path_, ExclusiveFile::Mode::ReadWrite, &status);
    if (status == ExclusiveFile::Status::Busy && !last && clock_->tickMs() - start_ <= timeoutMs_) {
        retry_.start();
        return;
    }
    // Cleared first: done may start the next wait.
    const Done done = std::exchange(done_, nullptr);
    done(std::move(file));
}

}  // namespace karvent
