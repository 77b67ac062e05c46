// PlaceOrder's own share through the desk (OrderDesk::SubmitOrder: the order
// built, judged, put in the book and the tables, and its place-order message
// composed) with every [Guard] rule set against the guard off, in the same
// run. The client composes the message and drops it, so no socket cost hides
// the guard's. The desk holds 1,000 working orders (20 on the order's
// instrument) and a cached snapshot; it is built afresh every BATCH orders,
// off the clock, so the book does not grow without end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time_reporter.h"
#include "desk/clock.h"
#include "desk/disconnected_client.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/settings.h"
#include "desk/ticker.h"
#include "protocol/forwarding_tws_client.h"
#include "protocol/order_state.h"
#include "protocol/requests.h"

namespace {

using namespace ordrelay;

constexpr int BATCH = 500;
constexpr int SERVER_VERSION = 39;
constexpr int TICK_BID = 1, TICK_ASK = 2, TICK_LAST = 4;

class BenchClock final : public Clock {
public:
    std::string timeText() const override { return "12:00:00"; }
    std::string localeTimeText() const override { return "12:00:00"; }
};

// Composes what the socket client would send and drops it; remembers the
// guard's snapshot requests so the bench can answer them.
class ComposingClient final : public ForwardingTwsClient {
public:
    ComposingClient() : ForwardingTwsClient(silent_) {}
    std::vector<int> snapshotTickers;
    void placeOrder(int orderId, const Contract& contract, const Order& order) override {
        wire_.clear();
        composePlaceOrder(wire_, SERVER_VERSION, orderId, contract, order);
        benchmark::DoNotOptimize(wire_.data());
    }
    void requestOpenOrders() override {}
    void requestMarketData(int tickerId, const Contract&, const std::string&, bool) override {
        snapshotTickers.push_back(tickerId);
    }

private:
    DisconnectedClient silent_;
    std::string wire_;
};

const char* const EVERY_RULE[][2] = {
    {"MaxOrderQuantity", "1000"},    {"MaxOrderValue", "100000000"},
    {"PriceCollarPercent", "5"},     {"MaxPosition", "100000000"},
    {"MaxOpenOrders", "100000"},     {"MaxOrdersPerMinute", "100000000"},
    {"MaxOrdersPerMinutePerCaller", "100000000"},
    {"DuplicateSeconds", "1"},       {"Symbols", "IBM,MSFT,AAPL"},
    {"MaxDailyLoss", "50000"},
};

struct DeskRig {
    MemorySettings settings;
    BenchClock clock;
    ComposingClient client;
    std::unique_ptr<OrderDesk> desk;
    int submitted = 0;

    explicit DeskRig(bool everyRule) {
        if (everyRule)
            for (const auto& entry : EVERY_RULE) settings.writeText("Guard", entry[0], entry[1]);
        desk = std::make_unique<OrderDesk>(settings, clock);
        desk->SetClient(&client);
        desk->SetCaller(":1.42");
        TwsEvents& events = desk->Events();
        events.onNextValidId(1);
        events.onAccountValue("NetLiquidation", "1000000", "USD", "DU1");
        events.onAccountValue("ExchangeRate", "1.00", "USD", "DU1");
        // 1,000 working orders of another client, 20 of them on IBM.
        const OrderState state;
        for (int i = 0; i < 1000; ++i) {
            Contract c;
            ParseTicker(i < 20 ? "IBM" : "SYM" + std::to_string(i % 50), c);
            Order o;
            o.orderId = 100000 + i;
            o.clientId = 7;
            o.action = i % 2 ? "BUY" : "SELL";
            o.totalQuantity = 10;
            o.orderType = "LMT";
            o.lmtPrice = i % 2 ? 90.0 : 110.0;
            o.tif = "DAY";
            events.onOpenOrder(o.orderId, c, o, state);
            events.onOrderStatus(o.orderId, "Submitted", 0, 10, 0, 0, 0, 0, 0, "");
        }
        if (everyRule) {
            // The snapshot, asked for by a first order and answered at once.
            submit();
            for (int ticker : client.snapshotTickers) {
                events.onTickPrice(ticker, TICK_BID, 99.99, 1);
                events.onTickPrice(ticker, TICK_ASK, 100.01, 1);
                events.onTickPrice(ticker, TICK_LAST, 100.0, 1);
                events.onTickSnapshotEnd(ticker);
            }
            client.snapshotTickers.clear();
        }
    }

    int submit() {
        OrderParams p;
        p.ticker = "IBM";
        p.action = "BUY";
        p.orderType = "LMT";
        p.quantity = 100;
        // Never a duplicate of an earlier order of this desk, however fast they go.
        p.limitPrice = 99.0 + (submitted++ % 2000) * 0.0005;
        p.timeInForce = std::string("DAY");
        p.transmit = true;
        p.priceStep = 0.0001;
        return desk->SubmitOrder(p);
    }
};

void runDesk(benchmark::State& state, bool everyRule) {
    std::unique_ptr<DeskRig> rig;
    int i = 0;
    for (auto _ : state) {
        if (i % BATCH == 0) {
            state.PauseTiming();
            rig.reset();
            rig = std::make_unique<DeskRig>(everyRule);
            state.ResumeTiming();
        }
        ++i;
        if (rig->submit() == 0) {
            state.SkipWithError(rig->desk->LastRefusal().text.c_str());
            break;
        }
    }
    if (rig && !rig->client.snapshotTickers.empty()) state.SkipWithError("the snapshot was not cached");
}

void BM_DeskPlaceGuardOff(benchmark::State& state) { runDesk(state, false); }
void BM_DeskPlaceEveryRule(benchmark::State& state) { runDesk(state, true); }

}  // namespace

int main(int argc, char** argv) {
    // --orders=N: each run places exactly N orders (N at most BATCH: one
    // desk), so counts of instructions per order (callgrind) compare desks of
    // the same size rather than whatever number of orders the timer chose.
    long long orders = 0;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (i > 0 && a.rfind("--orders=", 0) == 0)
            orders = std::atoll(a.c_str() + 9);
        else
            args.push_back(argv[i]);
    }
    for (auto [name, fn] : {std::pair{"BM_DeskPlaceGuardOff", &BM_DeskPlaceGuardOff},
                            std::pair{"BM_DeskPlaceEveryRule", &BM_DeskPlaceEveryRule}}) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
        if (orders > 0) b->Iterations(orders);
    }
    // Unless told otherwise: ten short runs of each, in random order, and the
    // medians compared, so a spell of load on a shared machine lands on both
    // sides rather than on whichever ran second.
    argc = static_cast<int>(args.size());
    std::string repetitions = "--benchmark_repetitions=10", interleave = "--benchmark_enable_random_interleaving=true",
                minTime = "--benchmark_min_time=0.3";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::string(args[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given)
        for (std::string* a : {&repetitions, &interleave, &minTime}) args.push_back(a->data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double off = reporter.ns["BM_DeskPlaceGuardOff"];
    const double all = reporter.ns["BM_DeskPlaceEveryRule"];
    if (off <= 0 || all <= 0) return 0;
    std::printf("\nPlaceOrder through the desk, every rule: %.3fx of the guard off (goal: at most 1.05x)\n",
                all / off);
    return 0;
}
