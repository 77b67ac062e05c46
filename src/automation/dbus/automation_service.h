// The D-Bus front in the running program: the bus connection serving the
// automation core's object, the signals on it, and the D-Bus activation
// file written on an ordinary start. A thin client of the core: calls,
// journaling, holders and signals' composition all live there.
#pragma once

#include <QObject>

#include <memory>
#include <string>

#include "automation/dbus/automation_bus.h"
#include "automation/dbus/bus_signals.h"

namespace ordrelay {

class AutomationCore;
class OrderDesk;

class AutomationService : public QObject {
    Q_OBJECT
public:
    explicit AutomationService(QObject* parent = nullptr);
    ~AutomationService() override;

    // Null while automation is not available on the bus.
    AutomationBus* bus() const { return bus_.get(); }

private:
    friend std::unique_ptr<AutomationService> startAutomation(AutomationCore&, OrderDesk&, bool, bool,
                                                              const std::string&);
    std::unique_ptr<AutomationBus> bus_;
    std::unique_ptr<BusSignals> signals_;  // over bus_, so it goes first
};

// Starts the D-Bus front. On an ordinary start (neither --automation nor
// --embedding) it first writes the D-Bus activation file (its Exec line adds
// --headless when this start was headless, so an activated server needs no
// display). Then it registers the object and asks for the name on the bus at
// `busAddress` (empty: the session bus). Failures are said on standard error
// and in the desk's message log, and the program runs on without the bus
// (bus() is then null).
std::unique_ptr<AutomationService> startAutomation(AutomationCore& core, OrderDesk& desk, bool ordinaryStart,
                                                   bool headless, const std::string& busAddress = std::string());

}  // namespace ordrelay
