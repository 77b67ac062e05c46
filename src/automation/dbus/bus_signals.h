// The signals scripts subscribe to, sent on the D-Bus front's connection:
// the automation core decides what and when, this puts it on the bus. A
// subscriber that reads slowly costs the bus daemon's buffer, not this
// program's loop: sending never waits (see AutomationBus::emitSignal), and
// what the bus would not take is dropped and told in the log, at most once a
// minute while it lasts.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "automation/drop_report.h"
#include "automation/script_signals.h"

namespace ordrelay {

class AutomationBus;
class AutomationCore;

class BusSignals final : public QObject, private SignalSink {
    Q_OBJECT
public:
    // Where the line about dropped signals goes (the message log).
    using Log = std::function<void(const std::string& text)>;

    // `core` and `bus` must outlive this; it hears the core's signals until it goes.
    BusSignals(AutomationCore& core, AutomationBus& bus, Log log, QObject* parent = nullptr);
    ~BusSignals() override;

    std::uint64_t dropped() const { return drops_.total(); }

private:
    void OrderChanged(const OrderReport& change) override;
    void ExecutionAdded(const ExecutionReport& execution) override;
    void ConnectionChanged(const ConnectionReport& connection) override;
    void Message(const LogReport& line) override;
    void GuardChanged(bool halted, const std::string& reason) override;

    void sent(bool ok);
    void reportDropped();

    AutomationCore& core_;
    AutomationBus& bus_;
    Log log_;
    DropReport drops_;
    QTimer reportTimer_;  // runs while a line waits for its minute
};

}  // namespace ordrelay
