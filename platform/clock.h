#pragma once
// The engine reads the date, the time and the tick count only through a Clock, so tests
// can put it at midnight, a month end or any 17-digit moment without waiting.
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>

#include <limits>

namespace karvent {

// now()'s local date and time as numbers.
struct ClockParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // now() as milliseconds since the epoch (no time-zone look-up where the clock can avoid one).
    virtual qint64 epochMs() const { return now().toMSecsSinceEpoch(); }
    // Monotonic milliseconds, for waits and time-outs.
    virtual qint64 tickMs() const = 0;

    QByteArray format(const char* qtFormat) const;  // now() formatted, ASCII
    // now()'s local date and time as plain fields (a UTC value holding them), which formats
    // to the same text for every format without a time-zone field.
    virtual QDateTime localFields() const;
    // The same as numbers (what the formats of the logs and file names are made of).
    virtual ClockParts localParts() const;
    QByteArray today() const { return format("yyyyMMdd"); }
    QByteArray stamp17() const { return format("yyyyMMddHHmmsszzz"); }
};

class SystemClock final : public Clock {
public:
    SystemClock() { timer_.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 tickMs() const override { return timer_.elapsed(); }
    // The local time is looked up once per second (each look-up consults the time zone
    // files); within the second only the milliseconds move.
    QDateTime localFields() const override;
    ClockParts localParts() const override;

private:
    // The local fields of the current second; returns the milliseconds within it.
    int lookUp() const;

    QElapsedTimer timer_;
    mutable qint64 second_ = std::numeric_limits<qint64>::min();
    mutable QDate date_;
    mutable QTime time_;
    mutable ClockParts parts_;
};

// A clock that tests set; the tick count still runs so waits can end.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start) : now_(std::move(start)) { timer_.start(); }
    QDateTime now() const override { return now_; }
    qint64 tickMs() const override { return timer_.elapsed(); }
    void set(const QDateTime& t) { now_ = t; }
    void advanceMs(qint64 ms) { now_ = now_.addMSecs(ms); }

private:
    QDateTime now_;
    QElapsedTimer timer_;
};

}  // namespace karvent
