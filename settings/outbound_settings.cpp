/*
 * Checks and reads [Outbound] SettleMs. checkOutboundValue accepts an empty value or a whole
 * number from 0 to kMaxSettleMs, and lets any other key pass unchecked. readOutboundSettings runs
 * that check on the file's value and keeps the default when the value is empty or missing.
 */
#include "settings/outbound_settings.h"

#include "settings/ini.h"

namespace karvent {

bool checkOutboundValue(const QString& key, const QString& value, QString* error) {
    // Only SettleMs is checked, so every other key name returns true.
    if (key.compare(QLatin1String("SettleMs"), Qt::CaseInsensitive) == 0 && !value.isEmpty()) {
        bool ok = false;
        const int ms = value.toInt(&ok);
        if (!ok || ms < 0 || ms > kMaxSettleMs) {
            if (error) {
                *error = QStringLiteral("karvent.ini [Outbound] %1: \"%2\" is not a number of milliseconds from 0 to %3")
                             .arg(key, value)
                             .arg(kMaxSettleMs);
            }
            return false;
        }
    }
    return true;
}

bool readOutboundSettings(const IniFile& ini, OutboundSettings* out, QString* error) {
    const QString settle = ini.value(u"Outbound", u"SettleMs");
    if (!checkOutboundValue(QStringLiteral("SettleMs"), settle, error)) return false;
    OutboundSettings s;
    // An empty or missing value keeps kDefaultSettleMs.
    if (!settle.isEmpty()) s.settleMs = settle.toInt();
    *out = s;
    return true;
}

}  // namespace karvent
