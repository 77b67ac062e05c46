// The signals scripts subscribe to, sent on the automation front's
// connection: ScriptSignals decides what and when, this puts it on the bus.
// A subscriber that reads slowly costs the bus daemon's buffer, not this
// program's loop: sending never waits (see AutomationBus::emitSignal).
#pragma once

#include <QObject>

#include <memory>

#include "automation/script_signals.h"

namespace ordrelay {

class AutomationBus;
class OrderDesk;
class TwsEvents;

class BusSignals final : public QObject, private SignalSink {
    Q_OBJECT
public:
    // `bus` must outlive this.
    BusSignals(OrderDesk& desk, AutomationBus& bus, QObject* parent = nullptr);
    ~BusSignals() override;

    // For the supervisor (ConnectionSupervisor::InsertEvents): TWS's events
    // on their way to `target`, the desk's handler.
    std::unique_ptr<ForwardingTwsEvents> MakeEventsTee(TwsEvents& target) { return composer_.MakeEventsTee(target); }

private:
    void OrderChanged(const OrderReport& change) override;
    void ExecutionAdded(const ExecutionReport& execution) override;
    void ConnectionChanged(const ConnectionReport& connection) override;
    void Message(const LogReport& line) override;

    AutomationBus& bus_;
    ScriptSignals composer_;
};

}  // namespace ordrelay
