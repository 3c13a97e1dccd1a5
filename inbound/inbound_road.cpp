#include "inbound/inbound_road.h"

#include "core/context.h"

namespace karvent {

InboundRoad::InboundRoad(RelayContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {}
InboundRoad::~InboundRoad() = default;

void InboundRoad::restore() {}
void InboundRoad::attach(QTcpServer*) {}
void InboundRoad::afterListen() {}
void InboundRoad::stop() {}

}  // namespace karvent
