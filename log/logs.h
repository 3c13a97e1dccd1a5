#pragma once
// The four logs, all in the working root, CP949 text, CR LF line ends, one
// open-append-close per line. The three rotated logs swallow their own errors; the monthly
// log reports failure to its caller, who decides (it is never allowed to break a flush).
#include "log/direction.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QString>

namespace karvent {

class Logs {
public:
    Logs(const QString& appDir, const Clock& clock);

    // "MM-DD HH:NN:SS " + text  -> ZezOraded.log
    void writeMain(const QByteArray& text);
    // A message line: zero bytes among the first `length` bytes show as "^"; the text ends
    // at the first remaining zero byte. Sent: ZezOradedSend.log "S "; received: ZezOraded.log "R ".
    void writeMessage(const QByteArray& buffer, int length, Direction direction);
    // Two lines in ZezOradedFRecv.log for a record written to `path`.
    void writeRecvFile(const QByteArray& buffer, int length, const QString& path);
    // "YYYYMMDD hh:mm" + (" Err --> " | "     --> ") + text -> YYYYMM.log.
    // Returns false when the line could not be written.
    bool writeMonth(const QByteArray& text, bool error = false);
    // Start-up rotation, decided by the main log's modification day.
    void rotate();

    QString mainLogPath() const { return appDir_ + "ZezOraded.log"; }
    QString sendLogPath() const { return appDir_ + "ZezOradedSend.log"; }
    QString recvFileLogPath() const { return appDir_ + "ZezOradedFRecv.log"; }
    QString monthLogPath() const;  // for the current moment


private:
    // path: the file's name as the file system takes it (made once, not for every line).
    bool appendLine(const QByteArray& native, const QByteArray& lines);
    const QByteArray& monthLogNative();
    // The stamps of the current second, made when the second changes rather than per line.
    void refreshStamps();
    ClockParts stampedAt_{-1};
    QByteArray shortStamp_;  // "MM-dd HH:mm:ss "
    QByteArray monthStamp_;  // "yyyyMMdd HH:mm"

    QString appDir_;
    const Clock& clock_;
    QByteArray mainNative_;
    QByteArray sendNative_;
    QByteArray recvFileNative_;
    int month_ = -1;  // yyyy * 100 + MM of monthNative_
    QByteArray monthNative_;
    QString shownPath_;  // the last receive file logged, and its text in the log
    QByteArray shownPathText_;
};

}  // namespace karvent
