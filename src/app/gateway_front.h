// The network gateway in the running program: the automation core adapted to
// the gateway's backend (calls journaled with the token's name and the peer,
// the four signals and the guard's changes as numbered events kept for a
// client that reconnects, work posted onto the program's thread), and the
// gateway started from [Gateway] and [AlertSymbols] or --gateway.
#pragma once

#include <QObject>

class QTimer;

#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <functional>
#include <memory>
#include <string>

#include "app/reconnect_counter.h"
#include "automation/script_signals.h"
#include "gateway/gateway.h"
#include "gateway/gateway_backend.h"

namespace ordrelay {

class AutomationCore;
class IniSettings;
class OrderDesk;

// What the dashboard reads beyond the core: the desk's tables and state,
// when TWS last sent anything, where the connection goes, the journal's
// story of an order, and where the operator's buttons are journaled.
struct DashboardSource {
    OrderDesk* desk = nullptr;
    std::function<std::int64_t()> lastMessageMs;
    std::function<std::string()> target;  // "host:port"
    // Reads an order's story off the program's thread; answers from any thread.
    std::function<void(int orderId, std::function<void(OrderStory)> answer)> story;
    // (command, token name and peer, detail): PANIC pressed on the dashboard.
    std::function<void(const std::string&, const std::string&, const std::string&)> journalAction;
};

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
    EventsPosition eventsPosition() override { return {run_, nextSequence_ - 1}; }
    void post(std::function<void()> work) override;
    // A gateway connection holds the core's object until it closes (the
    // window's close rule), under the key "gateway:#N" of its own number.
    void connectionHolds(std::uint64_t connection) override;
    void connectionReleased(std::uint64_t connection) override;
    void allConnectionsReleased() override;
    static std::string HolderKey(std::uint64_t connection);
    void alertDecided(const AlertRecord& alert) override;
    // Where each decided alert is kept besides the log (the journal).
    void setAlertJournal(std::function<void(const AlertRecord&)> journal) { alertJournal_ = std::move(journal); }
    void setDashboardSource(DashboardSource source);
    DashboardState dashboardState(const std::vector<std::string>& tables, bool withLog,
                                  std::uint64_t tableVersion) override;
    void orderStory(int orderId, std::function<void(OrderStory)> answer) override;
    CallOutcome operatorAction(std::string_view action, const std::string& reason, const GatewayCaller& caller) override;
    void signInRefused(const std::string& peerAddress, const std::string& why) override;

    // How many lines of the log and alerts the dashboard is shown, and how
    // often net liquidation is looked at.
    static constexpr std::size_t LOG_KEPT = 500;
    static constexpr std::size_t ALERTS_KEPT = 200;
    static constexpr int NET_LIQUIDATION_SAMPLE_MS = 1000;

private:
    void OrderChanged(const OrderReport& change) override { add(change); }
    void ExecutionAdded(const ExecutionReport& execution) override { add(execution); }
    void ConnectionChanged(const ConnectionReport& connection) override;
    void Message(const LogReport& line) override;
    void GuardChanged(bool halted, const std::string& reason) override { add(GuardReport{halted, reason}); }
    void add(GatewayEvent::Report report);
    void sampleNetLiquidation();
    void keepChangedRows(const std::string& name, DashboardTable& t, std::uint64_t after);

    AutomationCore& core_;
    Log log_;
    std::function<void(const AlertRecord&)> alertJournal_;
    std::unique_ptr<Gateway> gateway_;
    std::uint64_t nextSequence_ = 1;
    const std::string run_;  // random: this run's numbering
    std::deque<GatewayEvent> kept_;

    DashboardSource source_;
    std::deque<DashboardLogLine> lines_;
    std::deque<DashboardAlert> alerts_;
    std::vector<std::pair<std::int64_t, double>> netLiquidation_;
    int connectionState_ = -1;
    std::int64_t connectionSinceMs_ = 0;
    ReconnectCounter reconnects_;
    bool paper_ = false;
    QTimer* sampler_ = nullptr;
    // The keyed tables' rows as last read, each with the version it last
    // changed at: a page is sent only the rows changed since it last asked.
    struct KnownRow {
        std::uint64_t version = 0;
        std::vector<std::string> cells;
    };
    std::map<std::string, std::unordered_map<std::string, KnownRow>> knownRows_;
    std::uint64_t tableVersion_ = 0;
};

// The gateway's settings as the INI file holds them ([Gateway] Listen=,
// AlertListen=, Certificate=, Key=, TrustedProxy=; the [AlertSymbols]
// table); `listenOverride` (--gateway) replaces Listen= when set.
GatewayConfig ReadGatewayConfig(const IniSettings& settings, const std::string& listenOverride);

}  // namespace ordrelay
