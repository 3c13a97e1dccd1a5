#pragma once
// The exclusive open of the relay ("no sharing"): while the relay holds a file, no other
// process has it open, and the relay opens nothing another process holds.
//
// On Linux this is a write lease: open with O_NONBLOCK, then F_SETLEASE F_WRLCK, which the
// kernel grants only while no other descriptor (of any process, ours included) is open on
// the file. Where the kernel refuses a lease (EACCES for a file of another owner without
// CAP_LEASE, EINVAL on some network file systems) the fallback is an F_OFD_SETLK lock plus
// "size and modification time unchanged since the previous look"; the fallback is logged
// once per process through the hook below. In the fallback a file is Busy until two looks
// in a row (the relay's own closes count as looks) find it unchanged, so the first open of
// a file there is Busy and a retry a few milliseconds later succeeds; a caller with rules
// of its own (the pick-up of request files) passes a judge that decides instead.
#include "platform/durable.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/stat.h>

namespace karvent {

// "not a regular file: a FIFO" (a symbolic link, folder, socket, device) for an st_mode.
QString notRegularFileText(unsigned mode);

class ExclusiveFile {
public:
    enum class Mode { Read, ReadWrite };
    enum class Status { Ok, Busy, Missing, Error };

    ExclusiveFile() = default;
    ~ExclusiveFile();
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Opens an existing regular file; never creates it, never follows a symbolic link (a
    // link, folder, FIFO, socket or device is an Error, and is not even opened). Busy:
    // another process has it open.
    static ExclusiveFile open(const QString& path, Mode mode, Status* status = nullptr);
    // Where no lease can be taken, decides on the open and locked descriptor whether the file
    // may be taken: true takes it, false makes it Busy for the reason given in `why`.
    using FallbackJudge = std::function<bool(int fd, const struct stat& st, QString* why)>;
    // The same for a path as the file system holds it (any bytes, not only valid UTF-8). With
    // a judge, the unchanged-look rule is not used: the judge alone decides in the fallback.
    static ExclusiveFile openNative(const QByteArray& nativePath, Mode mode, Status* status = nullptr,
                                    const FallbackJudge& judge = nullptr);

    // Whether this open met a refused lease (whatever its outcome), and the kernel's reason.
    bool usedFallback() const { return !fallbackWhy_.isEmpty(); }
    const QString& fallbackWhy() const { return fallbackWhy_; }

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const QString& path() const { return path_; }
    const QByteArray& nativePath() const { return native_; }
    const QString& errorText() const { return error_; }
    // The error without the path, for lines that show the path their own way.
    const QString& reason() const { return reason_; }

    // Reads up to n bytes at the current position into buf; returns the count, -1 on error.
    qint64 read(char* buf, qint64 n);
    // Appends all of data at the end of the file; true only when every byte was written.
    bool appendAll(const QByteArray& data);
    // Writes all of data at the current position (for a caller that knows it is the end).
    bool writeAll(const QByteArray& data);
    // The file as the file system knows it, from the open.
    const FileId& fileId() const { return id_; }
    void close();

    // Whether another process has tried to open the file since we took it: under a lease,
    // a break is pending (that process waits in its open until we let go). Asked after a
    // read and before its result is made final, so the reader can give the file back.
    bool breakPending() const;

    // Called once per process the first time the lock fallback is used (for the main log).
    static void setFallbackNotice(std::function<void(const QString& why)> notice);

    // Whether this process has fallen back to the lock at least once (for `karvent status`).
    static bool fallbackUsed();
    // Whether this process may take a lease on any file, whoever owns it (CAP_LEASE).
    static bool leaseOnAnyFile();

    // For tests: act as if the kernel refused every lease, so the fallback can be exercised
    // where leases work.
    static void forceLockFallback(bool on);

private:
    int fd_ = -1;
    bool lease_ = false;   // holds a write lease, given back before close
    bool locked_ = false;  // holds the fallback lock; close records the file's look
    bool judged_ = false;  // taken by a judge of the caller, which keeps its own looks
    QString path_;
    QByteArray native_;
    QString error_;
    QString reason_;
    QString fallbackWhy_;
    FileId id_;
};

}  // namespace karvent
