#pragma once
// The state the relay holds for the whole run, shared by the engine and the two roads
// (outbound and inbound). One instance, owned by the Engine.
#include "core/journal.h"
#include "core/send_queue.h"
#include "core/status.h"
#include "core/sync_failures.h"
#include "log/logs.h"
#include "platform/durable.h"
#include "settings/paths.h"
#include "settings/settings_files.h"

#include <array>
#include <functional>

namespace karvent {

class Clock;

// Individual-file counters, in this order.
enum IndividualCounter { CntYER, CntBOR, CntIXR, CntV_RECV, CntEX_RSR, CntEX_RGR, kIndividualCounters };

struct RelayContext {
    RelayContext(const Paths& p, const Clock& c);

    Paths paths;
    const Clock& clock;
    Logs logs;
    Settings settings;
    StatusSink status;
    Journal journal;
    SendQueue sendQueue;
    bool headless = false;
    // Syncs that fail, logged once each and shown by `karvent status`.
    SyncFailures syncFailures{logs};
    // Receive and response files whose names this run has made durable.
    DurableNames durableNames;

    QByteArray today;              // YYYYMMDD of the current working day
    qint64 sentToday = 0;          // messages written to the bank today
    qint64 receivedToday = 0;      // messages received from the bank today
    qint64 sendFailuresToday = 0;  // attempts to send that failed today (connect or write)
    // The same since this run started, and the connections the system port refused.
    struct RunCounts {
        qint64 sent = 0;
        qint64 received = 0;
        qint64 sendFailures = 0;
        qint64 refusedConnections = 0;
    } sinceStart;
    qint32 pacingIntervalMs = 400;
    quint8 bankRows = 0;
    std::array<int, kIndividualCounters> individual{{1, 0, 0, 0, 0, 0}};

    // Starts the pacing timer while messages wait; requireDisconnected: only when the
    // outbound socket has no open connection. Installed by the outbound road.
    std::function<void(bool requireDisconnected)> enablePacing = [](bool) {};

    // Writes the settings record; a failure is logged, the record in memory stays.
    bool saveConfig();
    // Writes Server.dat with the address held in memory.
    bool saveServer();
};

}  // namespace karvent
