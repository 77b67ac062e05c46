#include "automation/automation_core.h"

#include <chrono>

#include "automation/automation_methods.h"

namespace ordrelay {

AutomationCore::AutomationCore(OrderDesk& desk, std::function<void()> reconnect)
    : reconnector_(std::move(reconnect)), object_(desk), signals_(desk) {
    object_.SetConnectionControl(&reconnector_);
}

AutomationCore::~AutomationCore() { signals_.setSink(nullptr); }

CallOutcome AutomationCore::Call(std::string_view method, const std::vector<AutomationValue>& args,
                                 const Caller& caller) {
    const auto started = std::chrono::system_clock::now();
    CallOutcome outcome = object_.Call(method, args);
    if (callListeners_.empty()) return outcome;

    CallRecord call;
    call.started = started;
    call.method = method;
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
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteCall(key)) return false;
    tellHolders(wasHeld, hadReference);
    return true;
}

bool AutomationCore::HolderLeft(const std::string& key) {
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteDeparture(key)) return false;
    tellHolders(wasHeld, hadReference);
    return true;
}

void AutomationCore::ForgetHolders(std::string_view prefix) {
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.ForgetWhere([prefix](const std::string& key) { return key.starts_with(prefix); })) return;
    tellHolders(wasHeld, hadReference);
}

void AutomationCore::tellHolders(bool wasHeld, bool hadReference) {
    const bool held = holders_.IsHeld();
    const bool reference = holders_.HasProxyReference();
    if (reference != hadReference)
        holderListeners_.notify([&](HolderListener& l) { l.proxyReferenceChanged(reference); });
    if (held != wasHeld) holderListeners_.notify([&](HolderListener& l) { l.heldChanged(held); });
}

void AutomationCore::addSignalSink(SignalSink* sink) {
    sinks_.add(sink);
    if (!sinks_.empty()) signals_.setSink(this);
}

void AutomationCore::removeSignalSink(SignalSink* sink) {
    sinks_.remove(sink);
    if (sinks_.empty()) signals_.setSink(nullptr);
}

void AutomationCore::OrderChanged(const OrderReport& change) {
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
