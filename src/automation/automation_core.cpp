/*
 * Routes each front's call either to the AutomationObject or to the three Control methods, then
 * journals it through the call listeners. It also tracks who holds the object across fronts and
 * relays the script signals to every registered sink. Call and Control run the method first and
 * only then build a CallRecord. That record points at the caller's arguments and at the local
 * outcome, so it is valid only while listeners are notified. The holder methods take a HoldState
 * snapshot before each change, and tellHolders reports only the flags that differ. The constructor
 * wires the reconnector into the object and joins the guard's listeners; the destructor undoes
 * both.
 */
#include "automation/automation_core.h"

#include <chrono>
#include <variant>

#include "automation/automation_methods.h"
#include "desk/order_desk.h"
#include "desk/wall_clock.h"

namespace ordrelay {

// reconnector_ is declared before object_, so it exists by the time its address is handed over.
AutomationCore::AutomationCore(OrderDesk& desk, std::function<void()> reconnect)
    : desk_(desk), reconnector_(std::move(reconnect)), object_(desk), signals_(desk) {
    object_.SetConnectionControl(&reconnector_);
    desk_.Guard().Listeners().add(this);
}

AutomationCore::~AutomationCore() {
    desk_.Guard().Listeners().remove(this);
    // Detaching here keeps ScriptSignals from calling back into this object while the members are
    // destroyed.
    signals_.setSink(nullptr);
}

CallOutcome AutomationCore::Control(std::string_view method, const std::vector<AutomationValue>& args,
                                    const Caller& caller) {
    // The time is taken before the call runs, so the journal records when it began.
    const auto started = wall_clock::Now();  // the journal's time of the call
    CallOutcome outcome = runControl(method, args);
    // Without listeners, no record is built.
    if (callListeners_.empty()) return outcome;
    CallRecord call;
    call.started = started;
    call.method = method;
    // The record holds pointers to `args` and `outcome`; a listener must copy what it keeps past
    // callAnswered.
    call.args = &args;
    call.outcome = &outcome;
    call.caller = caller.name;
    call.pid = caller.pid;
    callListeners_.notify([&](CallListener& l) { l.callAnswered(call); });
    return outcome;
}

CallOutcome AutomationCore::runControl(std::string_view method, const std::vector<AutomationValue>& args) {
    CallOutcome out;
    const auto is = [&](const char* name) { return method == name; };
    // Halt takes at most one argument; Resume and GetGuard take none.
    const std::size_t takes = is("Halt") ? 1 : 0;
    if (!is("Halt") && !is("Resume") && !is("GetGuard")) {
        out.status = CallOutcome::Status::UnknownMethod;
        // The method name is cut to 80 characters in the message.
        out.error = "No method \"" + std::string(method.substr(0, 80)) + "\" in interface " + CONTROL_INTERFACE;
        return out;
    }
    // Too many arguments, or a Halt reason that is not text, gives InvalidArgs. Halt with no
    // reason is allowed.
    if (args.size() > takes || (is("Halt") && !args.empty() && !std::holds_alternative<std::string>(args[0]))) {
        out.status = CallOutcome::Status::InvalidArgs;
        out.error = std::string(method) + (is("Halt") ? ": takes one text (the reason)" : ": takes no arguments");
        return out;
    }
    if (is("Halt")) {
        const std::string reason = args.empty() ? std::string() : std::get<std::string>(args[0]);
        // An empty reason is replaced, so the guard and the log never show a blank reason.
        desk_.Guard().Halt(reason.empty() ? std::string("halted by a script") : reason);
        out.result = AutomationResult::none();
    } else if (is("Resume")) {
        desk_.Guard().Resume();
        out.result = AutomationResult::none();
    } else {
        out.result = AutomationResult::ofText(GuardStateText(desk_.Guard().guard()));
    }
    return out;
}

void AutomationCore::guardChanged(bool halted, const std::string& reason) {
    desk_.Log(halted ? std::string(guard_texts::HALTED) + ": " + reason : std::string("Guard: new orders resumed"),
              true);
    // New orders waiting in the pacer are dropped only on a halt; a resume leaves the pacer alone.
    if (halted) desk_.DropWaitingNewOrders();
    sinks_.notify([&](SignalSink& s) { s.GuardChanged(halted, reason); });
}

CallOutcome AutomationCore::Call(std::string_view method, const std::vector<AutomationValue>& args,
                                 const Caller& caller) {
    const auto started = wall_clock::Now();  // the journal's time of the call
    // The guard's per-caller limits count by process where the front knows it.
    desk_.SetCaller(caller.pid ? "pid " + std::to_string(*caller.pid) : caller.name);
    CallOutcome outcome = object_.Call(method, args);
    if (callListeners_.empty()) return outcome;

    CallRecord call;
    call.started = started;
    call.method = method;
    // The spec is null for an unknown method name, and then the id wait below is skipped.
    call.spec = FindAutomationMethod(method);
    call.args = &args;
    call.outcome = &outcome;
    call.caller = caller.name;
    call.pid = caller.pid;
    callListeners_.notify([&](CallListener& l) { l.callAnswered(call); });
    // The id must outlive a crash before the script acts on it.
    if (outcome.ok() && call.spec && call.spec->has(MethodFlag::HandsOutId) && !outcome.result.text.empty())
        callListeners_.notify([](CallListener& l) { l.waitWritten(ID_WAIT); });
    return outcome;
}

bool AutomationCore::NoteHolder(const std::string& key) {
    const HoldState before = holdState();
    // False means the registry did not change, so no holder listener is told.
    if (!holders_.NoteCall(key)) return false;
    tellHolders(before);
    return true;
}

bool AutomationCore::HolderLeft(const std::string& key) {
    const HoldState before = holdState();
    if (!holders_.NoteDeparture(key)) return false;
    tellHolders(before);
    return true;
}

void AutomationCore::ForgetHolders(std::string_view prefix) {
    const HoldState before = holdState();
    // Every key beginning with `prefix` is dropped, for example all keys of one gateway
    // connection.
    if (!holders_.ForgetWhere([prefix](const std::string& key) { return key.starts_with(prefix); })) return;
    tellHolders(before);
}

void AutomationCore::tellHolders(HoldState before) {
    const HoldState now = holdState();
    // Each flag is compared separately, so one change can fire zero to three notifications.
    if (now.reference != before.reference)
        holderListeners_.notify([&](HolderListener& l) { l.proxyReferenceChanged(now.reference); });
    if (now.held != before.held) holderListeners_.notify([&](HolderListener& l) { l.heldChanged(now.held); });
    if (now.window != before.window)
        holderListeners_.notify([&](HolderListener& l) { l.windowHeldChanged(now.window); });
}

void AutomationCore::addSignalSink(SignalSink* sink) {
    sinks_.add(sink);
    // The first sink attaches this object to ScriptSignals; later sinks only join the list.
    if (!sinks_.empty()) signals_.setSink(this);
}

void AutomationCore::removeSignalSink(SignalSink* sink) {
    sinks_.remove(sink);
    // When the last sink goes, ScriptSignals is detached, and signals stop being composed.
    if (sinks_.empty()) signals_.setSink(nullptr);
}

void AutomationCore::OrderChanged(const OrderReport& change) {
    // This override and the three below relay what ScriptSignals composed to every registered
    // sink, in the order they were added.
    sinks_.notify([&](SignalSink& s) { s.OrderChanged(change); });
}

void AutomationCore::ExecutionAdded(const ExecutionReport& execution) {
    sinks_.notify([&](SignalSink& s) { s.ExecutionAdded(execution); });
}

void AutomationCore::ConnectionChanged(const ConnectionReport& connection) {
    sinks_.notify([&](SignalSink& s) { s.ConnectionChanged(connection); });
}

void AutomationCore::Message(const LogReport& line) {
    sinks_.notify([&](SignalSink& s) { s.Message(line); });
}

}  // namespace ordrelay
