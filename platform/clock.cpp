#include "platform/clock.h"

#include <QLocale>

namespace karvent {

QByteArray Clock::format(const char* qtFormat) const {
    // The C locale: ASCII digits and "AM"/"PM" whatever the user's locale.
    return QLocale::c().toString(now(), QLatin1String(qtFormat)).toLatin1();
}

}  // namespace karvent
