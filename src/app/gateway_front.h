// The network gateway in the running program: the automation core adapted to
// the gateway's backend (calls journaled with the token's name and the peer,
// the four signals and the guard's changes as numbered events kept for a
// client that reconnects, work posted onto the program's thread), and the
// gateway started from [Gateway] and [AlertSymbols] or --gateway.
#pragma once

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "automation/script_signals.h"
#include "gateway/gateway.h"
#include "gateway/gateway_backend.h"

namespace ordrelay {

class AutomationCore;
class IniSettings;

class GatewayFront final : public QObject, public GatewayBackend, private SignalSink {
    Q_OBJECT
public:
    // Events kept for clients that reconnect with ?since=N.
    static constexpr std::size_t EVENTS_KEPT = 20000;

    using Log = std::function<void(const std::string& text, bool highlight)>;
    GatewayFront(AutomationCore& core, Log log, QObject* parent = nullptr);
    ~GatewayFront() override;

    // Starts listening as `config` says; false (and the log says why) when it may not or cannot.
    bool start(GatewayConfig config);
    void stop();
    Gateway* gateway() const { return gateway_.get(); }

    // GatewayBackend
    CallOutcome call(std::string_view method, const std::vector<AutomationValue>& args,
                     const GatewayCaller& caller) override;
    std::vector<GatewayEvent> eventsSince(std::uint64_t sequence, std::size_t limit) override;
    void post(std::function<void()> work) override;
    void alertDecided(const AlertRecord& alert) override;
    // Where each decided alert is kept besides the log (the journal).
    void setAlertJournal(std::function<void(const AlertRecord&)> journal) { alertJournal_ = std::move(journal); }

private:
    void OrderChanged(const OrderReport& change) override { add(change); }
    void ExecutionAdded(const ExecutionReport& execution) override { add(execution); }
    void ConnectionChanged(const ConnectionReport& connection) override { add(connection); }
    void Message(const LogReport& line) override { add(line); }
    void GuardChanged(bool halted, const std::string& reason) override { add(GuardReport{halted, reason}); }
    void add(GatewayEvent::Report report);

    AutomationCore& core_;
    Log log_;
    std::function<void(const AlertRecord&)> alertJournal_;
    std::unique_ptr<Gateway> gateway_;
    std::uint64_t nextSequence_ = 1;
    std::deque<GatewayEvent> kept_;
};

// The gateway's settings as the INI file holds them ([Gateway] Listen=,
// AlertListen=, Certificate=, Key=, TrustedProxy=; the [AlertSymbols]
// table); `listenOverride` (--gateway) replaces Listen= when set.
GatewayConfig ReadGatewayConfig(const IniSettings& settings, const std::string& listenOverride);

}  // namespace ordrelay
