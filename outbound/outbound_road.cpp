#include "outbound/outbound_road.h"

#include "core/context.h"

namespace karvent {

OutboundRoad::OutboundRoad(RelayContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {}
OutboundRoad::~OutboundRoad() = default;

void OutboundRoad::configure() {}
void OutboundRoad::scanAll() {}
void OutboundRoad::stop() {}

}  // namespace karvent
