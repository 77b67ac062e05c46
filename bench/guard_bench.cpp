// The pre-trade guard's share of placing an order. An order is built the way
// PlaceOrder builds it (ticker parsed, order fields set, the place-order
// message composed) and judged by the guard with every rule set (the snapshot
// cached, 1,000 working orders, 20 of them on the order's instrument) and with
// the guard off. The ratios at the end compare the whole path against the
// guard off in the same run; one rule at a time shows where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpu_time_reporter.h"
#include "desk/guard.h"
#include "desk/ticker.h"
#include "protocol/requests.h"

namespace {

using namespace ordrelay;

// Stands in for the desk as the guard's inputs: a clock the bench moves by hand, 1,000 working
// orders grouped by instrument key, and a quote for IBM only.
class BenchInputs final : public GuardInputs {
public:
    std::int64_t now = 1'800'000'000'000;
    std::map<std::string, std::vector<GuardWorkingOrder>> working;
    // Counts every working order across all instruments, so workingOrderCount reports 1,000.
    int workingCount = 0;
    std::map<std::string, GuardPrices> quotes;

    BenchInputs() {
        for (int i = 0; i < 1000; ++i) {
            Contract c;
            // Orders 0 to 19 go to IBM; the rest spread over 50 other symbols by i % 50.
            ParseTicker(i < 20 ? "IBM" : "SYM" + std::to_string(i % 50), c);
            GuardWorkingOrder w;
            w.orderId = 100 + i;
            w.action = i % 2 ? "BUY" : "SELL";
            w.totalQuantity = w.remaining = 10;
            w.orderType = "LMT";
            // Buys rest at 90 and sells at 110, both outside the IBM quote of 99.99 to 100.01.
            w.lmtPrice = i % 2 ? 90.0 : 110.0;
            // In each run of four orders, the first two share a group, named oca0, oca1 and so on
            // by i / 4; the other two have none.
            w.ocaGroup = i % 4 < 2 ? "oca" + std::to_string(i / 4) : "";
            working[InstrumentKey(c)].push_back(w);
            ++workingCount;
        }
        Contract ibm;
        ParseTicker("IBM", ibm);
        // Only IBM gets a quote; prices for any other instrument come back default-constructed.
        GuardPrices& p = quotes[InstrumentKey(ibm)];
        p.bid = 99.99;
        p.ask = 100.01;
        p.last = 100.0;
        p.hasSnapshot = true;
    }

    std::int64_t nowMs() const override { return now; }
    int localDay() const override { return 20261217; }
    // Reports a position of 100 for every instrument.
    std::optional<int> position(const std::string&) const override { return 100; }
    int workingOrderCount() const override { return workingCount; }
    // Sums the remaining quantity of plain orders (no OCA group, no parent) by side and hands
    // every other order to visitOthers. For IBM, the plain orders are those with i % 4 of 2 or 3:
    // five buys and five sells, so each side gets 50. An unknown instrument yields empty totals.
    GuardWorkingTotals workingOrders(const std::string& instrument,
                                     const std::function<void(const GuardWorkingOrder&)>& visitOthers) const override {
        GuardWorkingTotals totals;
        auto it = working.find(instrument);
        if (it == working.end()) return totals;
        for (const GuardWorkingOrder& w : it->second) {
            if (w.ocaGroup.empty() && w.parentId == 0)
                totals.open[GuardIsBuy(w.action)] += w.remaining;
            else
                visitOthers(w);
        }
        return totals;
    }
    // No single-order lookup succeeds, nor any multiplier or exchange rate below.
    std::optional<GuardWorkingOrder> workingOrder(int) const override { return std::nullopt; }
    GuardPrices prices(const std::string& instrument) const override {
        auto it = quotes.find(instrument);
        if (it == quotes.end()) return {};
        GuardPrices p = it->second;
        p.snapshotAtMs = now;  // always fresh
        return p;
    }
    std::optional<double> multiplier(const std::string&) const override { return std::nullopt; }
    std::string baseCurrency() const override { return "USD"; }
    std::optional<double> exchangeRate(std::string_view) const override { return std::nullopt; }
};

// Every limit is set so the bench order passes: 100 IBM at about 99 is under 1,000 shares and
// about 9,950 in value, within 5% of the quote, and IBM is in the symbol list. Only the parsed
// settings are kept.
GuardSettings everyRule() {
    const GuardSettingsResult r = ParseGuardSettingsText(
        "MaxOrderQuantity=1000\nMaxOrderValue=1000000\nPriceCollarPercent=5\nMaxPosition=100000\n"
        "MaxOpenOrders=100000\nMaxOrdersPerMinute=100000000\nMaxOrdersPerMinutePerCaller=100000000\n"
        "DuplicateSeconds=1\nSymbols=IBM,MSFT,AAPL\nMaxDailyLoss=50000\n");
    return r.settings;
}

// What PlaceOrder does besides the guard, short of the socket.
std::string build(GuardOrder& g, int i) {
    // Resets contract and order on each call, so no field from the previous order carries over.
    g.contract = Contract{};
    ParseTicker("IBM", g.contract);
    g.order = Order{};
    g.order.orderId = i;
    g.order.action = "BUY";
    g.order.totalQuantity = 100;
    g.order.orderType = "LMT";
    // i % 2000 in steps of 0.0005 gives prices from 99.0 to 99.9995. A price repeats only after
    // 2,000 orders, which is 2 seconds at one order per millisecond, past DuplicateSeconds=1.
    g.order.lmtPrice = 99.0 + (i % 2000) * 0.0005;  // never a duplicate of the last second's
    g.order.tif = "DAY";
    g.orderId = i;
    // A single fixed caller, so the per-caller rate rule counts every order against one caller.
    g.caller = ":1.42";
    std::string wire;
    composePlaceOrder(wire, 39, i, g.contract, g.order);
    return wire;
}

// NoGuard times only build and compose. GuardOff also calls check on a guard that was never
// configured. EveryRule configures the guard first.
enum class Mode { NoGuard, GuardOff, EveryRule };

void runPlace(benchmark::State& state, Mode mode) {
    BenchInputs in;
    PreTradeGuard guard(in);
    if (mode == Mode::EveryRule) {
        guard.configure(everyRule());
        guard.onAccountValue("NetLiquidation", "1000000", "USD");
    }
    GuardOrder g;
    int i = 0;
    for (auto _ : state) {
        // At one order per millisecond, a minute holds 60,000 orders, far below the 100,000,000
        // rate limits.
        in.now += 1;  // a millisecond an order: the minute and duplicate windows stay full
        std::string wire = build(g, ++i);
        benchmark::DoNotOptimize(wire);
        if (mode != Mode::NoGuard) {
            GuardVerdict v = guard.check(g);
            // A refused order is reported as the run's error, with the guard's reason as its text.
            if (!v.passed()) state.SkipWithError(v.text.c_str());
            benchmark::DoNotOptimize(v);
        }
    }
}

void BM_PlaceNoGuard(benchmark::State& state) { runPlace(state, Mode::NoGuard); }
void BM_PlaceGuardOff(benchmark::State& state) { runPlace(state, Mode::GuardOff); }
void BM_PlaceEveryRule(benchmark::State& state) { runPlace(state, Mode::EveryRule); }
BENCHMARK(BM_PlaceNoGuard);
BENCHMARK(BM_PlaceGuardOff);
BENCHMARK(BM_PlaceEveryRule);

// One rule at a time, to see where the time of every rule goes.
const char* const ONE_RULE[] = {
    "MaxOrderQuantity=1000", "MaxOrderValue=1000000", "PriceCollarPercent=5", "MaxPosition=100000",
    "MaxOpenOrders=100000", "MaxOrdersPerMinute=100000000", "MaxOrdersPerMinutePerCaller=100000000",
    "DuplicateSeconds=1", "Symbols=IBM,MSFT,AAPL", "MaxDailyLoss=50000",
};

void BM_PlaceOneRule(benchmark::State& state) {
    BenchInputs in;
    PreTradeGuard guard(in);
    // The argument, 0 to 9 from DenseRange below, picks the single settings line used.
    guard.configure(ParseGuardSettingsText(ONE_RULE[state.range(0)]).settings);
    guard.onAccountValue("NetLiquidation", "1000000", "USD");
    state.SetLabel(ONE_RULE[state.range(0)]);
    GuardOrder g;
    int i = 0;
    for (auto _ : state) {
        in.now += 1;
        std::string wire = build(g, ++i);
        benchmark::DoNotOptimize(wire);
        GuardVerdict v = guard.check(g);
        if (!v.passed()) state.SkipWithError(v.text.c_str());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlaceOneRule)->DenseRange(0, 9);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double none = reporter.ns["BM_PlaceNoGuard"];
    const double off = reporter.ns["BM_PlaceGuardOff"];
    const double all = reporter.ns["BM_PlaceEveryRule"];
    // If any of the three runs has no positive time, for example because a filter left it out, no
    // ratios are printed.
    if (none <= 0 || off <= 0 || all <= 0) return 0;
    // For example, 420 ns against 400 ns prints 1.05x.
    std::printf("\nbuild+compose, guard off:   %.2fx of build+compose alone\n", off / none);
    std::printf("build+compose, every rule:  %.2fx of the guard off\n", all / off);
    // The check's cost is the difference in CPU time. The guard-off difference is clamped at zero,
    // because noise can make it negative.
    std::printf("the check alone: %.0f ns with every rule, %.0f ns with the guard off (CPU time)\n",
                all - none, std::max(off - none, 0.0));
    return 0;
}
