// Everything automation needs in the running program: the automation object
// over the desk, Reconnect wired to the supervisor, the bus front, and the
// D-Bus activation file written on an ordinary start.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "automation/automation_object.h"
#include "automation/dbus/automation_bus.h"

namespace ordrelay {

class OrderDesk;

// One object the Application can keep: the automation object over the desk,
// Reconnect wired to the supervisor, and the bus front (absent when the bus
// or the name could not be had).
class AutomationService : public QObject {
    Q_OBJECT
public:
    AutomationService(OrderDesk& desk, std::function<void()> reconnect, QObject* parent = nullptr);
    ~AutomationService() override;

    AutomationObject& object() { return object_; }
    // Null while automation is not available.
    AutomationBus* bus() const { return bus_.get(); }

private:
    friend std::unique_ptr<AutomationService> startAutomation(OrderDesk&, std::function<void()>, bool, bool,
                                                              const std::string&);
    class Reconnector : public ConnectionControl {
    public:
        std::function<void()> reconnect;
        void Reconnect() override {
            if (reconnect) reconnect();
        }
    };

    Reconnector reconnector_;
    AutomationObject object_;
    std::unique_ptr<AutomationBus> bus_;
};

// Starts automation for the program. On an ordinary start (neither
// --automation nor --embedding) it first writes the D-Bus activation file
// (its Exec line adds --headless when this start was headless, so an
// activated server needs no display). Then it registers the object and asks
// for the name on the bus at `busAddress` (empty: the session bus).
// Failures are said on standard error and in the message log, and the
// program runs on without automation (bus() is then null).
// `reconnect` is what the Reconnect method runs (the supervisor's Reconnect).
std::unique_ptr<AutomationService> startAutomation(OrderDesk& desk, std::function<void()> reconnect,
                                                   bool ordinaryStart, bool headless,
                                                   const std::string& busAddress = std::string());

}  // namespace ordrelay
