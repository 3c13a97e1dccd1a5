#include "platform/clock.h"

#include <QLocale>

#include <cstring>

namespace karvent {

namespace {

// Writes value as `width` digits at *p and moves past them.
void putDigits(char*& p, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    p += width;
}

// The numeric formats of the logs and file names (yyyy MM dd HH mm ss zzz between
// non-letters), written straight from the fields: Qt's general formatter costs more than
// the rest of a log line. Anything else returns false and goes to Qt.
bool formatFixed(const ClockParts& t, const char* f, QByteArray& out) {
    if (t.year < 0 || t.year > 9999) return false;
    char buf[64];
    char* p = buf;
    while (*f) {
        const char c = *f;
        int run = 1;
        while (f[run] == c) ++run;
        if (p + run > buf + sizeof buf) return false;
        if (c == 'y' && run == 4) putDigits(p, t.year, 4);
        else if (c == 'M' && run == 2) putDigits(p, t.month, 2);
        else if (c == 'd' && run == 2) putDigits(p, t.day, 2);
        else if (c == 'H' && run == 2) putDigits(p, t.hour, 2);
        else if (c == 'm' && run == 2) putDigits(p, t.minute, 2);
        else if (c == 's' && run == 2) putDigits(p, t.second, 2);
        else if (c == 'z' && run == 3) putDigits(p, t.msec, 3);
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'') return false;
        else {
            std::memcpy(p, f, static_cast<size_t>(run));
            p += run;
        }
        f += run;
    }
    out = QByteArray(buf, p - buf);
    return true;
}

}  // namespace

QByteArray Clock::format(const char* qtFormat) const {
    QByteArray out;
    if (formatFixed(localParts(), qtFormat, out)) return out;
    // The C locale: ASCII digits and "AM"/"PM" whatever the user's locale.
    return QLocale::c().toString(localFields(), QLatin1String(qtFormat)).toLatin1();
}

ClockParts Clock::localParts() const {
    const QDateTime t = localFields();
    const QDate d = t.date();
    const QTime tm = t.time();
    return {d.year(), d.month(), d.day(), tm.hour(), tm.minute(), tm.second(), tm.msec()};
}

QDateTime Clock::localFields() const {
    const QDateTime t = now();
    return QDateTime(t.date(), t.time(), Qt::UTC);
}

int SystemClock::lookUp() const {
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != second_) {
        // Zone offsets change only on whole seconds.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000);
        second_ = second;
        date_ = local.date();
        time_ = local.time();
        parts_ = {date_.year(), date_.month(), date_.day(), time_.hour(), time_.minute(), time_.second(), 0};
    }
    return static_cast<int>(ms - second * 1000);
}

QDateTime SystemClock::localFields() const {
    const int ms = lookUp();
    return QDateTime(date_, time_.addMSecs(ms), Qt::UTC);
}

ClockParts SystemClock::localParts() const {
    const int ms = lookUp();  // first: it may move the parts to a new second
    ClockParts p = parts_;
    p.msec = ms;
    return p;
}

}  // namespace karvent
