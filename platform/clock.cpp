#include "platform/clock.h"

#include <QLocale>

namespace karvent {

QByteArray Clock::format(const char* qtFormat) const {
    // The C locale: ASCII digits and "AM"/"PM" whatever the user's locale.
    return QLocale::c().toString(localFields(), QLatin1String(qtFormat)).toLatin1();
}

QDateTime Clock::localFields() const {
    const QDateTime t = now();
    return QDateTime(t.date(), t.time(), Qt::UTC);
}

QDateTime SystemClock::localFields() const {
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != second_) {
        // Zone offsets change only on whole seconds.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000);
        second_ = second;
        date_ = local.date();
        time_ = local.time();
    }
    return QDateTime(date_, time_.addMSecs(static_cast<int>(ms - second * 1000)), Qt::UTC);
}

}  // namespace karvent
