// The automation object on the session bus: name Ordrelay.Application,
// object /Application, interface Ordrelay.Application. Calls are late-bound:
// every argument arrives as whatever basic type (or variant of one) the
// script sent and is converted by the transport-free AutomationObject.
// Also tracks which bus clients hold the object, for the window's close rule.
//
// The connection is an sd-bus one, read and written on the thread of the Qt
// event loop: a call is read, run and answered in one turn of the loop, with
// no hop between threads.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/automation_object.h"
#include "automation/holder_registry.h"

class QSocketNotifier;
class QTimer;
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace ordrelay {

class AutomationBus : public QObject {
    Q_OBJECT
public:
    explicit AutomationBus(AutomationObject& object, QObject* parent = nullptr);
    ~AutomationBus() override;

    // Connects to the bus at `address` (empty: the session bus, from
    // DBUS_SESSION_BUS_ADDRESS or the user's bus socket), registers
    // /Application and asks for the well-known name (never queued, never
    // taking it from another owner). False, with `error` set, when the bus is
    // unreachable or another process owns the name; nothing is left behind.
    bool start(const std::string& address, QString* error);
    // Releases the name, unregisters the object and closes the connection.
    void stop();
    bool isRunning() const { return bus_ != nullptr; }

    // True while at least one bus client holds the object.
    bool isHeld() const { return holders_.IsHeld(); }
    // The main window's proxy reference: the newest holder, cleared whenever
    // any holder leaves. The window refuses to close while it is set.
    bool hasProxyReference() const { return holders_.HasProxyReference(); }
    const HolderRegistry& holders() const { return holders_; }

    // Handles one message addressed to /Application (the bus's object
    // callback; also for tests). False for messages the bus library answers
    // itself (Peer, Properties, unknown interfaces).
    bool handleMessage(sd_bus_message* message);

    // Reads the message's next argument, a complete type, as an automation
    // value: basic types and variants of them convert, containers and file
    // descriptors are skipped and described.
    static AutomationValue toAutomationValue(sd_bus_message* message);
    // Appends a method's result to a reply: text as s, bool as b, long as i,
    // nothing for no result, a variant holding d or s. Texts that are not
    // valid bus strings get U+FFFD in place of the offending bytes.
    // Negative errno when the message refuses it.
    static int appendReplyArguments(sd_bus_message* reply, const AutomationResult& result);

signals:
    void heldChanged(bool held);
    void proxyReferenceChanged(bool set);

private:
    void noteCaller(const std::string& client);
    void clientLeft(const std::string& client);
    void askWhetherStillThere(const std::string& client);
    // Runs the connection until it has nothing more to do, then re-arms the
    // notifiers and the timer for what it waits on next.
    void pump();
    void rearm();
    void connectionLost(int error);
    void closeConnection();

    // The C callbacks the connection calls, with access to the above.
    struct Callbacks;

    AutomationObject& object_;
    HolderRegistry holders_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* departureMatch_ = nullptr;
    std::string uniqueName_;
    bool ownsName_ = false;
    bool pumping_ = false;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    std::unique_ptr<QTimer> timer_;
    std::uint64_t armedDeadline_ = 0;
};

// Everything automation needs in the running program, as one object the
// Application can keep: the automation object over the desk, Reconnect wired
// to the supervisor, and the bus front (absent when the bus or the name
// could not be had).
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
