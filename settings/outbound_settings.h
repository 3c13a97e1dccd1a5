#pragma once
// karvent.ini [Outbound]: how long a request file must stay unchanged after its writer has
// finished with it before it is taken.
//
//   [Outbound]
//   SettleMs=250        (0 to 10000; missing: 250)
#include <QString>

namespace karvent {

class IniFile;

inline constexpr int kDefaultSettleMs = 250;
inline constexpr int kMaxSettleMs = 10000;

struct OutboundSettings {
    int settleMs = kDefaultSettleMs;
};

// Reads [Outbound] from an ini already loaded. False with `error` naming the key and the
// value when an entry is malformed.
bool readOutboundSettings(const IniFile& ini, OutboundSettings* out, QString* error);
// The same check for one key, as `karvent config` validates an edit before writing it.
bool checkOutboundValue(const QString& key, const QString& value, QString* error);

}  // namespace karvent
