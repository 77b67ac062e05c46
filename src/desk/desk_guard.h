// The pre-trade guard as the desk runs it: owns the PreTradeGuard and answers
// its questions from what the desk has (the portfolio, the order book, the
// account values, the last fills). Sits in TWS's event chain in front of the
// desk's handler so it sees account values, portfolio prices, fills and
// TWS's outage reports as they arrive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/guard.h"
#include "desk/guard_inputs.h"
#include "desk/listener_list.h"
#include "desk/order_book_index.h"
#include "protocol/forwarding_tws_events.h"

namespace ordrelay {

class OrderBook;
class Settings;
class TwsClient;
class TwsHandler;

// Market-data ticker ids of the guard's snapshots: a range of their own, far
// above any order id, since TWS reports errors of both by the same id.
inline constexpr int SNAPSHOT_TICKER_FIRST = 2'000'000'000;
inline constexpr int SNAPSHOT_TICKER_LAST = 2'099'999'999;
// A snapshot asked for and not answered within this is asked for again.
inline constexpr std::int64_t SNAPSHOT_ANSWER_MS = 10000;

// Entries of the [Guard] section the desk writes itself: the halt outlives a
// restart until someone resumes.
namespace guard_state_keys {
inline constexpr const char* HALTED = "Halted";
inline constexpr const char* HALT_REASON = "HaltReason";
}  // namespace guard_state_keys

// The guard as GetGuard tells it: "Name=Value" lines, the halt first
// (Halted, HaltReason), then every limit that is set under its [Guard] name,
// then today's counts (Passed, Refused, WouldRefuse, and Refused.<rule>).
std::string GuardStateText(const PreTradeGuard& guard);

class DeskGuard final : public GuardInputs, public ForwardingTwsEvents, private GuardListener {
public:
    // What TWS says of IB's servers is the handler's to know: prices taken
    // while it has lost them count as unknown.
    DeskGuard(TwsHandler& handler, const OrderBook& book, Settings& settings);

    PreTradeGuard& guard() { return guard_; }
    const PreTradeGuard& guard() const { return guard_; }

    // Reads [Guard] from the settings (limits, and a halt kept from before).
    // The errors, one line each, for the log; the guard holds them too.
    std::vector<std::string> Reload();
    // Halts or resumes and keeps the state in the settings.
    void Halt(const std::string& reason);
    void Resume();
    // Where snapshots are asked for (not owned; null: nowhere).
    void SetClient(TwsClient* client) { client_ = client; }
    // Asks TWS for a snapshot of the contract unless a fresh one is kept or
    // one is on its way. True when one is on its way (asked now or before).
    bool RequestSnapshot(const Contract& contract);
    // Told of every halt and resume, the guard's own (MaxDailyLoss) included.
    ListenerList<GuardListener>& Listeners() { return listeners_; }

    // --- GuardInputs ---
    std::int64_t nowMs() const override;
    int localDay() const override;
    std::optional<int> position(const std::string& instrument) const override;
    int workingOrderCount() const override;
    GuardWorkingTotals workingOrders(const std::string& instrument,
                                     const std::function<void(const GuardWorkingOrder&)>& visitOthers) const override;
    std::optional<GuardWorkingOrder> workingOrder(int orderId) const override;
    GuardPrices prices(const std::string& instrument) const override;
    std::optional<double> multiplier(const std::string& instrument) const override;
    std::string baseCurrency() const override { return baseCurrency_; }
    const std::string& baseCurrencyRef() const override { return baseCurrency_; }
    std::optional<double> exchangeRate(std::string_view currency) const override;
    void instrumentFacts(const std::string& instrument, GuardInstrumentFacts& out) const override;

    // --- what the guard watches on its way to the handler ---
    void onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                        const std::string& accountName) override;
    void onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                          double averageCost, double unrealizedPnl, double realizedPnl,
                          const std::string& accountName) override;
    void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) override;
    void onError(int id, int code, std::string message) override;
    void onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) override;
    void onTickSnapshotEnd(int tickerId) override;

private:
    // Everything kept of one instrument, under one key (InstrumentKey).
    struct Instrument {
        bool hasPosition = false;    // a portfolio row came
        int position = 0;
        // As the guard reads them, in place: the last snapshot (with TWS's
        // error for the last request, until one succeeds), the portfolio's
        // market price and the last fill.
        GuardPrices prices;
        // The snapshot request on its way.
        int tickerId = 0;            // 0: none
        std::int64_t askedAtMs = 0;
        bool answering = false;      // its ticks have begun
        // Where the book keeps its working orders (null: none working), as
        // of the book's WorkingInstrumentsVersion `workingVersion`.
        mutable const OrderBookIndex::Instrument* working = nullptr;
        mutable std::optional<std::uint64_t> workingVersion;
    };
    const Instrument* find(const std::string& instrument) const;

    Instrument* snapshotOf(int tickerId);
    void snapshotAnswered(int tickerId);

    void guardChanged(bool halted, const std::string& reason) override;

    const TwsHandler& handler_;
    const OrderBook& book_;
    Settings& settings_;
    PreTradeGuard guard_;
    bool accountKnown_ = false;
    std::string baseCurrency_;
    std::map<std::string, double> exchangeRates_;  // by currency
    std::unordered_map<std::string, Instrument> instruments_;  // by instrument key
    std::map<int, std::string> snapshotTickers_;   // requests on their way: ticker id -> instrument
    int nextTickerId_ = SNAPSHOT_TICKER_FIRST;
    TwsClient* client_ = nullptr;
    ListenerList<GuardListener> listeners_;
};

}  // namespace ordrelay
