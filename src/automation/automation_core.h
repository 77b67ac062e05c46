// The one automation object behind every front (the D-Bus front, the
// network gateway, the window): runs a front's call and tells the call
// listeners (the journal), makes sure an order id a call hands out is on
// disk before the answer goes back, counts who holds the object across all
// fronts (the window's close rule), and fans the script signals out to every
// front that sends them. Free of any transport and of Qt: a front turns its
// wire into a method name and values, and back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_object.h"
#include "automation/call_listener.h"
#include "automation/holder_registry.h"
#include "automation/script_signals.h"
#include "desk/guard.h"
#include "desk/listener_list.h"

namespace ordrelay {

class OrderDesk;
class TwsEvents;

// Who made a call, as the front knows it.
struct Caller {
    // Who the journal names: a D-Bus unique name (":1.42"), or a name a
    // front gives with its own prefix (holder_prefix).
    std::string name;
    std::optional<int> pid;  // where the front could tell it
};

// Told when the object becomes held or free, when the window's proxy
// reference (the newest bus client, cleared whenever any bus client leaves)
// is set or cleared, and when the window's close rule starts or stops
// refusing (HolderRegistry::HoldsWindow).
class HolderListener {
public:
    virtual ~HolderListener() = default;
    virtual void heldChanged(bool /*held*/) {}
    virtual void proxyReferenceChanged(bool /*set*/) {}
    virtual void windowHeldChanged(bool /*held*/) {}
};

// The second interface of the object: the pre-trade guard's halt.
inline constexpr const char* CONTROL_INTERFACE = "Ordrelay.Control";

class AutomationCore final : private SignalSink, private GuardListener {
public:
    // How long an answer that hands out an order id waits for the disk at most.
    static constexpr std::chrono::milliseconds ID_WAIT{200};

    // `reconnect` is what the Reconnect method runs (the supervisor's).
    AutomationCore(OrderDesk& desk, std::function<void()> reconnect);
    ~AutomationCore() override;
    AutomationCore(const AutomationCore&) = delete;
    AutomationCore& operator=(const AutomationCore&) = delete;

    AutomationObject& object() { return object_; }

    // --- calls ---
    // Runs a call by method name (see AutomationObject::Call), tells every
    // call listener, and for a call that
    // hands out an order id waits (at most ID_WAIT) until the listeners have
    // it on disk. Then the front answers.
    CallOutcome Call(std::string_view method, const std::vector<AutomationValue>& args, const Caller& caller);
    // A method of the Control interface: Halt(s Reason), Resume(), GetGuard()
    // (the guard as "Name=Value" lines: the halt, the limits, today's counts).
    // Journaled like any call.
    CallOutcome Control(std::string_view method, const std::vector<AutomationValue>& args, const Caller& caller);
    // Call listeners are not owned; remove one before it goes.
    void addCallListener(CallListener* listener) { callListeners_.add(listener); }
    void removeCallListener(CallListener* listener) { callListeners_.remove(listener); }
    // A front asks the caller's process id only when someone will read it.
    bool hasCallListeners() const { return !callListeners_.empty(); }

    // --- holders, across every front ---
    // Each front says who holds the object by its rules (a bus client until
    // it leaves the bus, a gateway connection until it closes), each under a
    // key of its own prefix (holder_prefix); see HolderRegistry.
    // A call from `key`; true when it is a new holder.
    bool NoteHolder(const std::string& key);
    // `key` is gone (left the bus, closed its session); true when it held the object.
    bool HolderLeft(const std::string& key);
    // A front's connection is gone: every holder whose key starts with `prefix` leaves.
    void ForgetHolders(std::string_view prefix);
    const HolderRegistry& holders() const { return holders_; }
    bool isHeld() const { return holders_.IsHeld(); }
    bool hasProxyReference() const { return holders_.HasProxyReference(); }
    // The window's close rule: true while a close request is refused.
    bool holdsWindow() const { return holders_.HoldsWindow(); }
    void addHolderListener(HolderListener* listener) { holderListeners_.add(listener); }
    void removeHolderListener(HolderListener* listener) { holderListeners_.remove(listener); }

    // --- signals, to any number of fronts ---
    // Sinks are not owned; remove one before it goes. Each hears every
    // signal, in order.
    // Signals are composed only while some front listens: nothing is kept
    // for a front that comes later.
    void addSignalSink(SignalSink* sink);
    void removeSignalSink(SignalSink* sink);
    // How the signals of a change made outside a TWS event get out: `schedule`
    // must call FlushSignals once the program's loop gets round to it.
    void setFlushScheduler(std::function<void()> schedule) { signals_.setFlushScheduler(std::move(schedule)); }
    void FlushSignals() { signals_.flush(); }
    // TWS's events on their way to `target` (the desk's handler): the signals
    // each event caused go out once it is handled. For the composition's
    // chain of event tees.
    std::unique_ptr<ForwardingTwsEvents> MakeEventsTee(TwsEvents& target) { return signals_.MakeEventsTee(target); }

private:
    class Reconnector final : public ConnectionControl {
    public:
        explicit Reconnector(std::function<void()> reconnect) : reconnect_(std::move(reconnect)) {}
        void Reconnect() override {
            if (reconnect_) reconnect_();
        }

    private:
        std::function<void()> reconnect_;
    };

    // SignalSink: fan out.
    void OrderChanged(const OrderReport& change) override;
    void ExecutionAdded(const ExecutionReport& execution) override;
    void ConnectionChanged(const ConnectionReport& connection) override;
    void Message(const LogReport& line) override;
    // GuardListener: the halt changed; what waits in the pacer of new orders goes.
    void guardChanged(bool halted, const std::string& reason) override;

    CallOutcome runControl(std::string_view method, const std::vector<AutomationValue>& args);
    struct HoldState {
        bool held, reference, window;
    };
    HoldState holdState() const { return {holders_.IsHeld(), holders_.HasProxyReference(), holders_.HoldsWindow()}; }
    void tellHolders(HoldState before);

    OrderDesk& desk_;
    Reconnector reconnector_;
    AutomationObject object_;
    ListenerList<CallListener> callListeners_;
    HolderRegistry holders_;
    ListenerList<HolderListener> holderListeners_;
    ListenerList<SignalSink> sinks_;
    ScriptSignals signals_;  // last: it tells this object as its sink
};

}  // namespace ordrelay
