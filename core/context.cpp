/*
 * Builds the run's shared state and writes its two settings files; a failed save goes to the main
 * log with the error text converted by toCp949.
 */
#include "core/context.h"

#include "platform/clock.h"
#include "platform/codec.h"

namespace karvent {

// sendQueue keeps the address of journal, which is declared and built before it.
RelayContext::RelayContext(const Paths& p, const Clock& c)
    : paths(p), clock(c), logs(p.appDir, c), sendQueue(&journal) {}

bool RelayContext::saveConfig() {
    QString error;
    if (saveConfigFile(paths.configFile, settings.config, &error)) return true;
    logs.writeMain("Config.dat save fail : " + toCp949(error));
    return false;
}

bool RelayContext::saveServer() {
    QString error;
    if (saveServerFile(paths.serverFile, settings.server, &error)) return true;
    logs.writeMain("Server.dat save fail : " + toCp949(error));
    return false;
}

}  // namespace karvent
