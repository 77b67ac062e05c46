/*
 * Turns the core's order, execution, connection, message and guard events into D-Bus signals of
 * the automation object, as a sink the core knows from construction to destruction. Each event is
 * packed with a fixed signature, and its texts pass through BusText first. A send that fails while
 * the bus runs is counted in drops_, and one timer run reports the count to the log, its delay
 * taken from DropReport.
 */
#include "automation/dbus/bus_signals.h"

#include <systemd/sd-bus.h>

#include "automation/automation_core.h"
#include "automation/dbus/automation_bus.h"
#include "automation/dbus/bus_text.h"

namespace ordrelay {

BusSignals::BusSignals(AutomationCore& core, AutomationBus& bus, Log log, QObject* parent)
    : QObject(parent), core_(core), bus_(bus), log_(std::move(log)) {
    reportTimer_.setSingleShot(true);
    connect(&reportTimer_, &QTimer::timeout, this, [this] { reportDropped(); });
    // The sink stays registered until the destructor removes it, so the core must outlive this
    // object.
    core_.addSignalSink(this);
}

BusSignals::~BusSignals() { core_.removeSignalSink(this); }

void BusSignals::OrderChanged(const OrderReport& change) {
    sent(bus_.emitSignal("OrderChanged", [&](sd_bus_message* m) {
        // Signature ssiids: order id and status as strings, filled and remaining as 32-bit
        // integers, average fill price as a double, last error as a string.
        return sd_bus_message_append(m, "ssiids", BusText(change.orderId).c_str(), BusText(change.status).c_str(),
                                     change.filled, change.remaining, change.avgFillPrice,
                                     BusText(change.lastError).c_str());
    }));
}

void BusSignals::ExecutionAdded(const ExecutionReport& execution) {
    sent(bus_.emitSignal("ExecutionAdded", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sssids", BusText(execution.orderId).c_str(),
                                     BusText(execution.execId).c_str(), BusText(execution.side).c_str(),
                                     execution.shares, execution.price, BusText(execution.time).c_str());
    }));
}

void BusSignals::ConnectionChanged(const ConnectionReport& connection) {
    sent(bus_.emitSignal("ConnectionChanged", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "is", connection.state, BusText(connection.text).c_str());
    }));
}

void BusSignals::Message(const LogReport& line) {
    sent(bus_.emitSignal("Message", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "iisb", line.id, line.code, BusText(line.text).c_str(),
                                     line.highlighted ? 1 : 0);
    }));
}

void BusSignals::GuardChanged(bool halted, const std::string& reason) {
    // Unlike the other signals, this one goes out on the control interface.
    sent(bus_.emitSignal(
        "GuardChanged",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "bs", halted ? 1 : 0, BusText(reason).c_str()); },
        CONTROL_INTERFACE));
}

void BusSignals::sent(bool ok) {
    // Without a connection nobody subscribes: nothing is lost then.
    if (ok || !bus_.isRunning()) return;
    const auto now = DropReport::Clock::now();
    // noteDropped counts this drop and gives the time a report is due; a timer already running
    // reports this drop with the others.
    const auto due = drops_.noteDropped(now);
    if (reportTimer_.isActive()) return;
    // Later even when due now: this may run inside the message log's own change.
    reportTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

void BusSignals::reportDropped() {
    const std::uint64_t count = drops_.take(DropReport::Clock::now());
    // Nothing is logged when take yields zero or no log function was given.
    if (count == 0 || !log_) return;
    log_("Scripts' signals: " + std::to_string(count) + (count == 1 ? " signal was" : " signals were") +
         " dropped because the D-Bus daemon takes nothing from Ordrelay (a subscriber reads too slowly)");
}

}  // namespace ordrelay
