#pragma once
// The outbound road: the Send-folder scans, the pacing timer and the connection per
// message to the bank, and the response files.
#include <QObject>

namespace karvent {

struct RelayContext;

class OutboundRoad : public QObject {
    Q_OBJECT
public:
    explicit OutboundRoad(RelayContext& ctx, QObject* parent = nullptr);
    ~OutboundRoad() override;

    // Sets ClientSocket's address and port and ClientSocketTimer's interval (start-up).
    void configure();
    // The 36 scans of one UpdateTimer tick, in their fixed order.
    void scanAll();
    // FormClose: timers off, socket closed.
    void stop();

private:
    RelayContext& ctx_;
};

}  // namespace karvent
