// The desk under a full refresh: with N live orders in the tables, TWS
// reports every order again (an open order and an order status each, as
// after requestAllOpenOrders) and the order table is swept once. The cost
// per event should not grow with N; the baseline does the same number of
// inserts and finds in a plain hash map of cell vectors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/clock.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "protocol/contract.h"
#include "protocol/order.h"
#include "protocol/order_state.h"

namespace {

using namespace ordrelay;

class BenchClock final : public Clock {
public:
    std::string timeText() const override { return "12:00:00"; }
    std::string localeTimeText() const override { return "12:00:00"; }
};

constexpr int FIRST_ID = 1000;

Contract contractFor(int i) {
    Contract c;
    c.symbol = "SYM" + std::to_string(i % 500);
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

Order orderFor(int i) {
    Order o;
    o.action = i % 2 ? "BUY" : "SELL";
    o.orderType = "LMT";
    o.totalQuantity = 100 + i % 7;
    o.lmtPrice = 100.0 + (i % 1000) * 0.01;
    o.tif = "DAY";
    o.account = "U123";
    return o;
}

struct Refresh {
    std::vector<Contract> contracts;
    std::vector<Order> orders;
    explicit Refresh(int n) {
        for (int i = 0; i < n; ++i) {
            contracts.push_back(contractFor(i));
            orders.push_back(orderFor(i));
        }
    }
};

void fullRefresh(TwsHandler& handler, const Refresh& refresh) {
    const OrderState state;
    const int n = static_cast<int>(refresh.orders.size());
    for (int i = 0; i < n; ++i) {
        handler.onOpenOrder(FIRST_ID + i, refresh.contracts[i], refresh.orders[i], state);
        handler.onOrderStatus(FIRST_ID + i, "Submitted", 0, refresh.orders[i].totalQuantity, 0, 0, 0, 0, 0, "");
    }
}

void BM_DeskRefreshAndSweep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    MemorySettings settings;
    BenchClock clock;
    OrderDesk desk(settings, clock);
    const Refresh refresh(n);
    fullRefresh(desk.Handler(), refresh);  // the live orders

    for (auto _ : state) {
        fullRefresh(desk.Handler(), refresh);
        desk.Sweep();
    }
    if (desk.PendingOrders().RowCount() != n) state.SkipWithError("orders were lost");
    state.SetItemsProcessed(state.iterations() * 2 * n);
    state.counters["per_event"] =
        benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A sweep that removes every second order (half of them just filled):
// removals from the middle of the table, the order table's worst case.
void BM_DeskSweepHalfFilled(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Refresh refresh(n);
    for (auto _ : state) {
        state.PauseTiming();
        MemorySettings settings;
        BenchClock clock;
        auto desk = std::make_unique<OrderDesk>(settings, clock);
        fullRefresh(desk->Handler(), refresh);
        for (int i = 0; i < n; i += 2) desk->Handler().onOrderStatus(FIRST_ID + i, "Filled", 1, 0, 1, 0, 0, 1, 0, "");
        state.ResumeTiming();
        desk->Sweep();
        state.PauseTiming();
        if (desk->PendingOrders().RowCount() != n / 2) state.SkipWithError("wrong rows removed");
        desk.reset();
        state.ResumeTiming();
    }
    state.counters["per_row"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Same count of inserts and finds: one insert of a row of cells per order,
// one find and a status write per order.
void BM_BaselineHashMap(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Refresh refresh(n);
    std::unordered_map<int, std::vector<std::string>> rows;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            const Order& o = refresh.orders[i];
            std::vector<std::string> cells(20);
            cells[0] = std::to_string(FIRST_ID + i);
            cells[1] = o.action;
            cells[3] = o.orderType;
            cells[4] = refresh.contracts[i].symbol;
            rows.insert_or_assign(FIRST_ID + i, std::move(cells));
        }
        for (int i = 0; i < n; ++i) {
            auto it = rows.find(FIRST_ID + i);
            if (it != rows.end()) it->second[2] = "Submitted";
        }
        benchmark::DoNotOptimize(rows);
        state.PauseTiming();
        rows.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * n);
    state.counters["per_event"] =
        benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One event on a live desk of N orders: an order status (a partial fill
// that comes and goes, so every event changes the order) or an open order
// (a limit price that moves), for the orders in turn. The cost of one event
// should not grow with N.
void BM_DeskOrderStatusEvent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    MemorySettings settings;
    BenchClock clock;
    OrderDesk desk(settings, clock);
    const Refresh refresh(n);
    fullRefresh(desk.Handler(), refresh);
    long k = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(k % n);
        const int filled = static_cast<int>((k / n) & 1);
        desk.Handler().onOrderStatus(FIRST_ID + i, "Submitted", filled, refresh.orders[i].totalQuantity - filled,
                                     filled ? 100.5 : 0, 0, 0, filled ? 100.5 : 0, 0, "");
        ++k;
    }
    if (desk.PendingOrders().RowCount() != n) state.SkipWithError("orders were lost");
    state.counters["per_event"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_DeskOpenOrderEvent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    MemorySettings settings;
    BenchClock clock;
    OrderDesk desk(settings, clock);
    Refresh refresh(n);
    fullRefresh(desk.Handler(), refresh);
    const OrderState orderState;
    long k = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(k % n);
        Order& order = refresh.orders[i];
        order.lmtPrice += ((k / n) & 1) ? -0.01 : 0.01;
        desk.Handler().onOpenOrder(FIRST_ID + i, refresh.contracts[i], order, orderState);
        ++k;
    }
    if (desk.PendingOrders().RowCount() != n) state.SkipWithError("orders were lost");
    state.counters["per_event"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

BENCHMARK(BM_DeskOrderStatusEvent)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DeskOpenOrderEvent)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DeskRefreshAndSweep)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskSweepHalfFilled)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineHashMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keeps each run's ns per event so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<long, double>> nsPerEvent;  // benchmark -> orders -> ns per event

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("per_event");
            if (it == run.counters.end() || run.error_occurred) continue;
            // With --benchmark_repetitions the median stands for the size.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.benchmark_name();
            const std::string family = name.substr(0, name.find('/'));
            const long size = std::stol(name.substr(name.find('/') + 1));
            nsPerEvent[family][size] = it->second.value * 1e9;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& desk = reporter.nsPerEvent["BM_DeskRefreshAndSweep"];
    const auto& base = reporter.nsPerEvent["BM_BaselineHashMap"];
    if (!desk.empty() && !base.empty()) {
        std::printf("\n%10s %14s %14s %12s %14s\n", "orders", "desk ns/event", "base ns/event", "desk/base",
                    "vs 1,000");
        const double first = desk.begin()->second;
        for (const auto& [size, ns] : desk) {
            auto b = base.find(size);
            const double baseNs = b == base.end() ? 0 : b->second;
            std::printf("%10ld %14.1f %14.1f %12.2f %14.2f\n", size, ns, baseNs,
                        baseNs > 0 ? ns / baseNs : 0.0, ns / first);
        }
    }
    // One event on a live desk: each size against 1,000 orders.
    for (const char* family : {"BM_DeskOrderStatusEvent", "BM_DeskOpenOrderEvent"}) {
        const auto& runs = reporter.nsPerEvent[family];
        if (runs.empty()) continue;
        std::printf("\n%s\n%10s %14s %14s\n", family, "orders", "ns/event", "vs 1,000");
        const double one = runs.begin()->second;
        for (const auto& [size, ns] : runs) std::printf("%10ld %14.1f %14.2f\n", size, ns, ns / one);
    }
    return 0;
}
