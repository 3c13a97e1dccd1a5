/*
 * Keeps failing targets in a map from target to reason. A failure is logged only when the target
 * is new or its reason changed, and a recovery only when a failing target is removed.
 */
#include "core/sync_failures.h"

#include "log/logs.h"
#include "platform/codec.h"

namespace karvent {

void SyncFailures::failed(const QString& target, const QString& why, const QByteArray& kept) {
    const auto known = failing_.constFind(target);
    // A repeat with the same reason logs nothing.
    if (known != failing_.cend() && *known == why) return;
    failing_.insert(target, why);
    logs_.writeMain("Sync Fail : [" + toCp949(target) + "] " + toCp949(why) + "; " + kept);
}

void SyncFailures::succeeded(const QString& target) {
    if (failing_.remove(target) > 0) logs_.writeMain("Sync OK : [" + toCp949(target) + "] synced again");
}

QStringList SyncFailures::list() const {
    QStringList out;
    for (auto it = failing_.cbegin(); it != failing_.cend(); ++it) out << it.key() + QStringLiteral(": ") + it.value();
    return out;
}

}  // namespace karvent
