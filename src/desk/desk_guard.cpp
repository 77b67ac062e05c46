/*
 * Puts the pre-trade guard between TWS's events and the desk's handler. Each watched event first
 * updates what the guard is later asked about: positions, prices, account currency and rates.
 * Events for the guard's own snapshot tickers are kept back, and all other events are forwarded.
 * The GuardInputs answers read that state and the order book. Halts and resumes are written to the
 * settings, and Reload reads the limits and any earlier halt back from them.
 */
#include "desk/desk_guard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <ctime>

#include "desk/order_book.h"
#include "desk/settings.h"
#include "desk/tws_handler.h"
#include "desk/wall_clock.h"
#include "protocol/execution.h"
#include "protocol/tws_client.h"
#include "protocol/tws_codes.h"

namespace ordrelay {

namespace {

// The ticks a snapshot is made of.
constexpr int TICK_BID = 1;
constexpr int TICK_ASK = 2;
constexpr int TICK_LAST = 4;

// Fills `w` in place, so a walk over many orders reuses its strings.
void describe(const OrderRecord& r, GuardWorkingOrder& w) {
    w.orderId = r.key.orderId;
    w.action = r.order.action;
    w.totalQuantity = r.order.totalQuantity;
    w.remaining = GuardOpenQuantity(r.order.totalQuantity, r.filled, r.remaining);
    w.orderType = r.order.orderType;
    w.lmtPrice = r.order.lmtPrice;
    w.auxPrice = r.order.auxPrice;
    w.ocaGroup = r.order.ocaGroup;
    w.parentId = r.order.parentId;
}

// Unlike readDouble, the whole text must be a number: "12.5" gives 12.5, while "12.5x" and "" give
// nothing, because end must land on the terminator.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

std::string numberText(double v) {
    char buffer[64];
    // Ten significant digits, in scientific form once the exponent reaches ten: 0.25 prints "0.25"
    // and 1e12 prints "1e+12".
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
}

}  // namespace

// Limits that are not set leave no line at all. So a reader can tell a missing limit from one set
// to zero, and the text stays short for the usual few limits.
std::string GuardStateText(const PreTradeGuard& guard) {
    std::string out;
    const auto line = [&](const std::string& name, const std::string& value) { out += name + "=" + value + "\n"; };
    line(guard_state_keys::HALTED, guard.halted() ? "1" : "0");
    line(guard_state_keys::HALT_REASON, guard.haltReason());
    const GuardSettings& s = guard.settings();
    const auto whole = [&](const char* name, const std::optional<int>& v) {
        if (v) line(name, std::to_string(*v));
    };
    const auto real = [&](const char* name, const std::optional<double>& v) {
        if (v) line(name, numberText(*v));
    };
    whole(guard_keys::MAX_ORDER_QUANTITY, s.maxOrderQuantity);
    real(guard_keys::MAX_ORDER_VALUE, s.maxOrderValue);
    real(guard_keys::PRICE_COLLAR_PERCENT, s.priceCollarPercent);
    whole(guard_keys::MAX_POSITION, s.maxPosition);
    whole(guard_keys::MAX_OPEN_ORDERS, s.maxOpenOrders);
    whole(guard_keys::MAX_ORDERS_PER_MINUTE, s.maxOrdersPerMinute);
    whole(guard_keys::MAX_ORDERS_PER_MINUTE_PER_CALLER, s.maxOrdersPerMinutePerCaller);
    real(guard_keys::DUPLICATE_SECONDS, s.duplicateSeconds);
    if (s.symbols) {
        std::string list;
        // Symbols are joined by commas with no blanks: {"A","B"} gives "A,B", and an empty set
        // gives "Symbols=".
        for (const std::string& symbol : *s.symbols) list += (list.empty() ? "" : ",") + symbol;
        line(guard_keys::SYMBOLS, list);
    }
    real(guard_keys::MAX_DAILY_LOSS, s.maxDailyLoss);
    // Only the non-default forms are written, which are "allow" and "1". The default of each
    // leaves no line.
    if (s.unknownPriceAllow) line(guard_keys::UNKNOWN_PRICE, "allow");
    if (s.shadow) line(guard_keys::SHADOW, "1");
    for (const std::string& error : guard.settingsErrors()) line("SettingsError", error);
    const GuardCounts c = guard.counts();
    line("Passed", std::to_string(c.passed));
    line("Refused", std::to_string(c.refused));
    line("WouldRefuse", std::to_string(c.wouldRefuse));
    for (const auto& [rule, n] : c.byRule) line("Refused." + rule, std::to_string(n));
    return out;
}

// guard_ is declared after handler_, book_ and settings_, so those are already bound when the
// guard is handed *this as its inputs.
DeskGuard::DeskGuard(TwsHandler& handler, const OrderBook& book, Settings& settings)
    : ForwardingTwsEvents(handler), handler_(handler), book_(book), settings_(settings), guard_(*this) {
    guard_.setListener(this);
}

std::vector<std::string> DeskGuard::Reload() {
    // The entries the guard knows, read one by one: the settings store has
    // no listing of a section, and the halt's own entries are not limits.
    static constexpr const char* KEYS[] = {
        guard_keys::MAX_ORDER_QUANTITY, guard_keys::MAX_ORDER_VALUE, guard_keys::PRICE_COLLAR_PERCENT,
        guard_keys::MAX_POSITION, guard_keys::MAX_OPEN_ORDERS, guard_keys::MAX_ORDERS_PER_MINUTE,
        guard_keys::MAX_ORDERS_PER_MINUTE_PER_CALLER, guard_keys::DUPLICATE_SECONDS, guard_keys::SYMBOLS,
        guard_keys::MAX_DAILY_LOSS, guard_keys::UNKNOWN_PRICE, guard_keys::SHADOW};
    // An entry stored as empty text is skipped, so it counts the same as an entry that is absent.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* key : KEYS) {
        std::string value = settings_.readText(guard_keys::SECTION, key, std::string());
        if (!value.empty()) entries.emplace_back(key, std::move(value));
    }
    GuardSettingsResult parsed = ParseGuardSettings(entries);
    guard_.configure(parsed.settings, parsed.errors);

    // A stored halt is only ever applied here, never lifted: Halted=0 in the settings leaves a
    // running halt as it is. A guard that is already halted also keeps its own reason.
    const bool halted = settings_.readInt(guard_keys::SECTION, guard_state_keys::HALTED, 0) != 0;
    if (halted && !guard_.halted())
        guard_.halt(settings_.readText(guard_keys::SECTION, guard_state_keys::HALT_REASON, std::string()));
    return parsed.errors;
}

void DeskGuard::Halt(const std::string& reason) { guard_.halt(reason); }

void DeskGuard::Resume() { guard_.resume(); }

void DeskGuard::guardChanged(bool halted, const std::string& reason) {
    // The settings are written before the listeners are told, so a listener that reads [Guard]
    // already sees the new state.
    settings_.writeInt(guard_keys::SECTION, guard_state_keys::HALTED, halted ? 1 : 0);
    settings_.writeText(guard_keys::SECTION, guard_state_keys::HALT_REASON, reason);
    listeners_.notify([&](GuardListener& l) { l.guardChanged(halted, reason); });
}

// --- GuardInputs ---

// Real time, not the wall clock the guard's day goes by (localDay): the
// minute and duplicate windows, the ages of prices and the wait for a
// snapshot measure what scripts and TWS do now, which a test that drives the
// day's clock at its calendar's pace does not speed up. Only differences of
// these times are ever used, never compared with the day.
std::int64_t DeskGuard::nowMs() const {
    // Milliseconds since the system clock's epoch. Only differences such as now - askedAtMs are
    // taken.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int DeskGuard::localDay() const { return wall_clock::LocalDay(); }

const DeskGuard::Instrument* DeskGuard::find(const std::string& instrument) const {
    const auto it = instruments_.find(instrument);
    // Points into the unordered_map's node, which stays put when later inserts rehash the map.
    // This keeps out.prices and snapshotOf's pointers valid while entries are added.
    return it == instruments_.end() ? nullptr : &it->second;
}

std::optional<int> DeskGuard::position(const std::string& instrument) const {
    const Instrument* in = find(instrument);
    // A portfolio row's position wins, even when it is 0. Otherwise a known account means flat,
    // and before any account data the position is unknown.
    if (in && in->hasPosition) return in->position;
    // The portfolio comes with the account values: once they have, no row is flat.
    if (accountKnown_) return 0;
    return std::nullopt;
}

int DeskGuard::workingOrderCount() const { return static_cast<int>(book_.WorkingCount()); }

GuardWorkingTotals DeskGuard::workingOrders(const std::string& instrument,
                                            const std::function<void(const GuardWorkingOrder&)>& visitOthers) const {
    // One record is reused for every order in the walk, so visitOthers must copy whatever it
    // keeps; the next order overwrites it.
    GuardWorkingOrder w;
    book_.ForEachWorkingGrouped(instrument, [&](const OrderRecord& r) {
        describe(r, w);
        visitOthers(w);
    });
    return book_.WorkingStandAlone(instrument);
}

std::optional<GuardWorkingOrder> DeskGuard::workingOrder(int orderId) const {
    const OrderRecord* r = book_.FindOwn(orderId);
    // An unknown id and an order that is no longer working give the same answer, nothing.
    if (!r || !r->working()) return std::nullopt;
    GuardWorkingOrder w;
    describe(*r, w);
    return w;
}

GuardPrices DeskGuard::prices(const std::string& instrument) const {
    const Instrument* in = find(instrument);
    return in ? in->prices : GuardPrices{};
}

void DeskGuard::instrumentFacts(const std::string& instrument, GuardInstrumentFacts& out) const {
    const Instrument* in = find(instrument);
    // This is the same choice position() makes, written into out so the caller's object is reused.
    if (in && in->hasPosition)
        out.position = in->position;
    else if (accountKnown_)
        out.position = 0;
    else
        out.position.reset();
    // A static empty set, so out.prices always points at something that outlives this call.
    static const GuardPrices NONE;
    out.prices = in ? &in->prices : &NONE;
    out.multiplier = multiplier(instrument);
    // Asked of the book again only once an instrument has joined or left its working orders.
    const OrderBookIndex::Instrument* working = nullptr;
    if (in) {
        // Example: working was cached at version 7, and an instrument then joins the book's
        // working orders, raising the version to 8. This call asks the book again and stores 8.
        // workingVersion starts empty, so the first call always asks.
        const std::uint64_t version = book_.WorkingInstrumentsVersion();
        if (in->workingVersion != version) {
            in->working = book_.WorkingOf(instrument);
            in->workingVersion = version;
        }
        working = in->working;
    } else {
        // An unseen instrument is not added here, since this method is const, so it is asked of
        // the book on every call.
        working = book_.WorkingOf(instrument);
    }
    out.standAlone = working ? working->standAlone : GuardWorkingTotals{};
    out.othersWorking = working && !working->grouped.empty();
}

// No multiplier is ever known here; the guard gets nothing for every instrument.
std::optional<double> DeskGuard::multiplier(const std::string&) const { return std::nullopt; }

std::optional<double> DeskGuard::exchangeRate(std::string_view currency) const {
    const auto it = exchangeRates_.find(std::string(currency));
    if (it == exchangeRates_.end()) return std::nullopt;
    return it->second;
}

bool DeskGuard::RequestSnapshot(const Contract& contract) {
    if (!client_) return false;
    const std::string key = InstrumentKey(contract);
    // operator[] creates the instrument's entry on the first request, with tickerId 0 and no
    // prices.
    Instrument& in = instruments_[key];
    const GuardPrices& p = in.prices;
    const std::int64_t now = nowMs();
    // Example: asked at 1000 ms and now 8000 ms gives 7000 < 10000, so the same request is still
    // awaited and true is returned. At 12000 ms it is asked again.
    if (in.tickerId != 0 && now - in.askedAtMs < SNAPSHOT_ANSWER_MS) return true;
    // A kept snapshot taken during an outage never counts as fresh, so it is always asked for
    // again.
    if (p.hasSnapshot && !p.snapshotDuringOutage && now - p.snapshotAtMs <= SNAPSHOT_KEEP_MS) return false;
    // An answer that never came (the connection went meanwhile) is given up.
    if (in.tickerId != 0) snapshotTickers_.erase(in.tickerId);
    const int id = nextTickerId_;
    // Ids run from 2,000,000,000 up to 2,099,999,999 and then start over at the first.
    nextTickerId_ = nextTickerId_ >= SNAPSHOT_TICKER_LAST ? SNAPSHOT_TICKER_FIRST : nextTickerId_ + 1;
    in.tickerId = id;
    in.askedAtMs = now;
    // The first tick of the new answer then clears whatever prices the previous answer left.
    in.answering = false;
    // The ticker is recorded before the request goes out, so an error reported during
    // requestMarketData already finds its instrument.
    snapshotTickers_[id] = key;
    // The last argument asks for a one-time snapshot; the empty text asks for no extra tick types.
    client_->requestMarketData(id, contract, std::string(), true);
    return true;
}

DeskGuard::Instrument* DeskGuard::snapshotOf(int tickerId) {
    const auto it = snapshotTickers_.find(tickerId);
    if (it == snapshotTickers_.end()) return nullptr;
    return &instruments_[it->second];
}

void DeskGuard::snapshotAnswered(int tickerId) {
    // A tickerId of 0 lets RequestSnapshot ask again. Erasing the map entry makes later events
    // under this id pass on to the handler.
    if (Instrument* in = snapshotOf(tickerId)) in->tickerId = 0;
    snapshotTickers_.erase(tickerId);
}

// --- events ---

void DeskGuard::onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) {
    Instrument* in = snapshotOf(tickerId);
    if (!in) {
        // A ticker that is not an open snapshot request is forwarded to the handler unchanged.
        ForwardingTwsEvents::onTickPrice(tickerId, tickType, price, canAutoExecute);
        return;
    }
    // Other tick types of a snapshot answer are dropped, and they are not forwarded either.
    if (tickType != TICK_BID && tickType != TICK_ASK && tickType != TICK_LAST) return;
    GuardPrices& p = in->prices;
    if (!in->answering) {
        // The first tick of a new answer: nothing of the previous one is mixed in.
        p.bid = p.ask = p.last = 0.0;
        p.snapshotAtMs = 0;
        p.snapshotDuringOutage = false;
        p.hasSnapshot = false;
        p.snapshotRefusal.clear();
        in->answering = true;
    }
    // NaN, infinite, zero and negative prices are all stored as 0.0, for example -1.0 becomes 0.0.
    const double value = std::isfinite(price) && price > 0.0 ? price : 0.0;
    (tickType == TICK_BID ? p.bid : tickType == TICK_ASK ? p.ask : p.last) = value;
    p.hasSnapshot = true;
    p.snapshotAtMs = nowMs();
    // Once any tick of this answer arrives during an outage, the whole snapshot stays marked.
    p.snapshotDuringOutage = p.snapshotDuringOutage || handler_.IbServersLost();
}

void DeskGuard::onTickSnapshotEnd(int tickerId) {
    if (!snapshotOf(tickerId)) {
        ForwardingTwsEvents::onTickSnapshotEnd(tickerId);
        return;
    }
    // The end of an own snapshot is not forwarded. Its prices stay, marked with the time of their
    // last tick.
    snapshotAnswered(tickerId);
}

void DeskGuard::onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                               const std::string& accountName) {
    // Any account value at all, even an unparsed one, makes flat the answer for instruments
    // without a portfolio row.
    accountKnown_ = true;
    if (key == "NetLiquidation" && !currency.empty() && currency != "BASE") baseCurrency_ = currency;
    if (key == "ExchangeRate" && !currency.empty() && currency != "BASE") {
        // A rate that is not wholly numeric is dropped, and any earlier rate for that currency is
        // kept.
        if (auto rate = number(value)) exchangeRates_[currency] = *rate;
    }
    // The guard sees each account value before the handler does.
    guard_.onAccountValue(key, value, currency);
    ForwardingTwsEvents::onAccountValue(key, value, currency, accountName);
}

void DeskGuard::onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                                 double averageCost, double unrealizedPnl, double realizedPnl,
                                 const std::string& accountName) {
    accountKnown_ = true;
    const std::string key = InstrumentKey(contract);
    Instrument& in = instruments_[key];
    in.hasPosition = true;
    in.position = position;
    // A market price of 0 or below keeps the previous portfolio price point.
    if (marketPrice > 0.0) in.prices.portfolio = PricePoint{marketPrice, nowMs(), handler_.IbServersLost()};
    ForwardingTwsEvents::onPortfolioValue(contract, position, marketPrice, marketValue, averageCost, unrealizedPnl,
                                          realizedPnl, accountName);
}

void DeskGuard::onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) {
    // operator[] adds an instrument the first time one of its fills comes in; fills at 0 or below
    // are ignored.
    if (execution.price > 0.0)
        instruments_[InstrumentKey(contract)].prices.lastFill =
            PricePoint{execution.price, nowMs(), handler_.IbServersLost()};
    ForwardingTwsEvents::onExecutionDetails(orderId, contract, execution);
}

void DeskGuard::onError(int id, int code, std::string message) {
    // Data notices leave the request open. Any other error ends it and is kept as the refusal
    // text, for example "TWS: <message> (200)".
    if (Instrument* in = snapshotOf(id); in && !tws_codes::isDataNotice(code)) {
        // Kept until a snapshot comes, so refusals can say why there is none.
        in->prices.snapshotRefusal = "TWS: " + message + " (" + std::to_string(code) + ")";
        snapshotAnswered(id);
    }
    // Every error is forwarded, including those that ended a snapshot request.
    ForwardingTwsEvents::onError(id, code, std::move(message));
}

}  // namespace ordrelay
