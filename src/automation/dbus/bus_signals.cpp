#include "automation/dbus/bus_signals.h"

#include <systemd/sd-bus.h>

#include <QMetaObject>

#include "automation/dbus/automation_bus.h"
#include "automation/dbus/bus_text.h"

namespace ordrelay {

BusSignals::BusSignals(OrderDesk& desk, AutomationBus& bus, QObject* parent)
    : QObject(parent), bus_(bus), composer_(desk) {
    composer_.setSink(this);
    // A change a script or the operator made goes out once the loop is back,
    // after the call's own reply.
    composer_.setFlushScheduler(
        [this] { QMetaObject::invokeMethod(this, [this] { composer_.flush(); }, Qt::QueuedConnection); });
}

BusSignals::~BusSignals() { composer_.setSink(nullptr); }

void BusSignals::OrderChanged(const OrderReport& change) {
    bus_.emitSignal("OrderChanged", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssiids", BusText(change.orderId).c_str(), BusText(change.status).c_str(),
                                     change.filled, change.remaining, change.avgFillPrice,
                                     BusText(change.lastError).c_str());
    });
}

void BusSignals::ExecutionAdded(const ExecutionReport& execution) {
    bus_.emitSignal("ExecutionAdded", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sssids", BusText(execution.orderId).c_str(),
                                     BusText(execution.execId).c_str(), BusText(execution.side).c_str(),
                                     execution.shares, execution.price, BusText(execution.time).c_str());
    });
}

void BusSignals::ConnectionChanged(const ConnectionReport& connection) {
    bus_.emitSignal("ConnectionChanged", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "is", connection.state, BusText(connection.text).c_str());
    });
}

void BusSignals::Message(const LogReport& line) {
    bus_.emitSignal("Message", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "iisb", line.id, line.code, BusText(line.text).c_str(),
                                     line.highlighted ? 1 : 0);
    });
}

}  // namespace ordrelay
