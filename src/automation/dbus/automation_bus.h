// The automation object on the session bus: name Ordrelay.Application,
// object /Application, interface Ordrelay.Application. Calls are late-bound:
// every argument arrives as whatever basic type (or variant of one) the
// script sent and is converted by the transport-free AutomationObject.
// Calls run through the automation core, which journals them; which bus
// clients hold the object is told to the core, for the window's close rule.
//
// The connection is an sd-bus one, read and written on the thread of the Qt
// event loop (BusLoop): a call is read, run and answered in one turn of the
// loop, with no hop between threads. The other jobs live beside it: texts
// (bus_text), values in and out (bus_values), the introspection text
// (introspection) and the holders (BusHolders).
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "automation/automation_value.h"
#include "automation/dbus/bus_holders.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace ordrelay {

class AutomationCore;
class BusLoop;

class AutomationBus : public QObject {
    Q_OBJECT
public:
    explicit AutomationBus(AutomationCore& core, QObject* parent = nullptr);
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

    // Calls a method of another service without waiting: `appendArguments`
    // fills the call, `onReply` (may be empty) runs on a later turn with the
    // reply or the error. False when the bus is not running or the call
    // could not be queued; never blocks.
    using Appender = std::function<int(sd_bus_message* message)>;
    using ReplyHandler = std::function<void(sd_bus_message* reply)>;
    bool callAsync(const char* destination, const char* path, const char* interface, const char* member,
                   const Appender& appendArguments, ReplyHandler onReply);

    // Sends a signal of /Application (interface Ordrelay.Application, or the one named) that
    // `appendArguments` fills. Never waits: the connection writes what the
    // socket takes and queues the rest. While MAX_QUEUED_WRITES messages
    // already wait (the bus takes nothing from us) the signal is dropped, so
    // memory stays bounded; false then, and when the bus is not running.
    static constexpr std::uint64_t MAX_QUEUED_WRITES = 4096;
    bool emitSignal(const char* member, const Appender& appendArguments, const char* interface = nullptr);
    std::uint64_t droppedSignals() const { return droppedSignals_; }

private:
    void connectionLost(int error);
    // The process behind a unique name, as the bus daemon says; asked once per client.
    std::optional<int> callerPid(const std::string& client);
    void closeConnection();

    // The object callback the connection calls.
    struct Callbacks;

    AutomationCore& core_;
    BusHolders holders_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    bool ownsName_ = false;
    std::uint64_t droppedSignals_ = 0;
    std::unique_ptr<BusLoop> loop_;
    std::unordered_map<std::string, std::optional<int>> callerPids_;
};

}  // namespace ordrelay
