// Composing placeOrder messages: the client's composer against a baseline
// that formats the same 71 fields with snprintf into a flat buffer. Both
// must produce the same bytes (checked once at start-up); the closing line
// gives the rate ratio of each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "protocol/requests.h"
#include "protocol/unset_values.h"

namespace ordrelay {
namespace {

// Passed to composePlaceOrder both in the timed loop and in the start-up check, so the bytes
// compared are the bytes that get timed.
constexpr int SERVER_VERSION = 39;

// What the desk sends for a script's PlaceOrder: limit order, stock, day.
void typicalOrder(Contract& c, Order& o) {
    c.symbol = "IBM";
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    o.action = "BUY";
    o.totalQuantity = 100;
    o.orderType = "LMT";
    o.lmtPrice = 95.53;
    o.tif = "DAY";
    o.account = "DU123456";
}

// An option order with every optional number set.
void fullOrder(Contract& c, Order& o) {
    // Starts from the typical order, so symbol, action, limit price and account match it; then the
    // option fields and every number the baseline writes through iu or du get real values, so
    // those fields carry digits rather than taking the empty-field branch.
    typicalOrder(c, o);
    c.secType = "OPT";
    c.expiry = "20261218";
    c.strike = 152.5;
    c.right = "C";
    c.multiplier = "100";
    o.auxPrice = 94.87;
    o.discretionaryAmt = 0.05;
    o.goodTillDate = "20261217 16:00:00";
    o.minQty = 10;
    o.percentOffset = 0.015;
    o.nbboPriceCap = 96.125;
    o.startingPrice = 95.1;
    o.stockRefPrice = 151.33;
    o.delta = 0.4375;
    o.stockRangeLower = 140.25;
    o.stockRangeUpper = 160.75;
    o.volatility = 0.2731;
    o.volatilityType = 2;
    o.deltaNeutralAuxPrice = 1.05;
    o.referencePriceType = 1;
    o.trailStopPrice = 93.8;
    o.scaleNumComponents = 4;
    o.scaleComponentSize = 25;
    o.scalePriceIncrement = 0.02;
}

// --- the baseline: one snprintf per field, NUL-separated ----------------------

class FlatWriter {
public:
    // p_ is where the next field starts, end_ bounds what snprintf may write, and begin_ stays
    // fixed so size() can measure from it.
    FlatWriter(char* buffer, std::size_t size) : p_(buffer), end_(buffer + size), begin_(buffer) {}

    void i(int v) { put("%d", v); }
    void b(bool v) { put("%d", v ? 1 : 0); }
    void s(const std::string& v) { put("%s", v.c_str()); }
    // %.9g prints at most nine significant digits and drops trailing zeros, so 152.5 comes out as
    // "152.5" and 0.4375 as "0.4375".
    void d(double v) { put("%.9g", v); }   // every double of this message has 9 digits
    // An int equal to UNSET_INT is sent as an empty field, just the NUL, instead of its digits.
    void iu(int v) {
        if (v == UNSET_INT)
            s({});
        else
            i(v);
    }
    // Same rule for doubles: UNSET_DOUBLE becomes a lone NUL.
    void du(double v) {
        if (v == UNSET_DOUBLE)
            s({});
        else
            d(v);
    }
    // Counts every byte written, each field's NUL included: "3\0" then "25\0" makes 5.
    std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    template <typename T>
    void put(const char* format, T value) {
        // snprintf returns the text's length n without the NUL it also writes; for i(25) n is 2
        // and the cursor moves three bytes.
        int n = std::snprintf(p_, static_cast<std::size_t>(end_ - p_), format, value);
        p_ += n + 1;   // keep snprintf's NUL as the field's end
    }
    char* p_;
    char* end_;
    char* begin_;
};

// Writes the fields in the order the composer must match, one call per field, 71 in all, starting
// with the constants 3 and 25 and then the order id; the byte count it returns is what sameBytes
// compares with the composed string.
std::size_t baselinePlaceOrder(char* buffer, std::size_t size, int orderId, const Contract& c, const Order& o) {
    FlatWriter w(buffer, size);
    w.i(3);
    w.i(25);
    w.i(orderId);
    w.s(c.symbol);
    w.s(c.secType);
    w.s(c.expiry);
    w.d(c.strike);
    w.s(c.right);
    w.s(c.multiplier);
    w.s(c.exchange);
    w.s(c.primaryExchange);
    w.s(c.currency);
    w.s(c.localSymbol);
    w.s(o.action);
    w.i(o.totalQuantity);
    w.s(o.orderType);
    w.d(o.lmtPrice);
    w.d(o.auxPrice);
    w.s(o.tif);
    w.s(o.ocaGroup);
    w.s(o.account);
    w.s(o.openClose);
    w.i(o.origin);
    w.s(o.orderRef);
    w.b(o.transmit);
    w.i(o.parentId);
    w.b(o.blockOrder);
    w.b(o.sweepToFill);
    w.i(o.displaySize);
    w.i(o.triggerMethod);
    w.b(o.outsideRth);
    w.b(o.hidden);
    // An empty field between hidden and discretionaryAmt, written whatever the order holds.
    w.s({});
    w.d(o.discretionaryAmt);
    w.s(o.goodAfterTime);
    w.s(o.goodTillDate);
    w.s(o.faGroup);
    w.s(o.faMethod);
    w.s(o.faPercentage);
    w.s(o.faProfile);
    w.i(o.shortSaleSlot);
    w.s(o.designatedLocation);
    w.i(o.ocaType);
    w.s(o.rule80A);
    w.s(o.settlingFirm);
    w.b(o.allOrNone);
    w.iu(o.minQty);
    w.du(o.percentOffset);
    w.b(o.eTradeOnly);
    w.b(o.firmQuoteOnly);
    w.du(o.nbboPriceCap);
    w.i(o.auctionStrategy);
    w.du(o.startingPrice);
    w.du(o.stockRefPrice);
    w.du(o.delta);
    w.du(o.stockRangeLower);
    w.du(o.stockRangeUpper);
    w.b(o.overridePercentageConstraints);
    w.du(o.volatility);
    w.iu(o.volatilityType);
    w.s(o.deltaNeutralOrderType);
    w.du(o.deltaNeutralAuxPrice);
    w.b(o.continuousUpdate);
    w.iu(o.referencePriceType);
    w.du(o.trailStopPrice);
    w.iu(o.scaleNumComponents);
    w.iu(o.scaleComponentSize);
    w.du(o.scalePriceIncrement);
    w.s(o.clearingAccount);
    w.s(o.clearingIntent);
    w.b(o.whatIf);
    return w.size();
}

// --- benchmarks -----------------------------------------------------------------

template <void (*Make)(Contract&, Order&)>
void BM_Compose(benchmark::State& state) {
    Contract c;
    Order o;
    Make(c, o);
    // Created once outside the loop; each iteration clears it and composes afresh, so one message
    // is timed per iteration.
    std::string out;
    int orderId = 1000;
    for (auto _ : state) {
        out.clear();
        // A new id each iteration keeps the message from being identical every time.
        composePlaceOrder(out, SERVER_VERSION, ++orderId, c, o);
        // DoNotOptimize and ClobberMemory keep the compiler from dropping a composition whose
        // result is never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Makes the library report items_per_second, the counter RateReporter collects.
    state.SetItemsProcessed(state.iterations());
}

template <void (*Make)(Contract&, Order&)>
void BM_SnprintfBaseline(benchmark::State& state) {
    Contract c;
    Order o;
    Make(c, o);
    // A fixed 4096-byte stack buffer; the baseline writes into it from its start each iteration,
    // so nothing is allocated inside the loop.
    char buffer[4096];
    int orderId = 1000;
    for (auto _ : state) {
        std::size_t n = baselinePlaceOrder(buffer, sizeof buffer, ++orderId, c, o);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// These names are the keys main looks up for the ratios: compose/ or snprintf/ followed by the
// kind.
BENCHMARK(BM_Compose<typicalOrder>)->Name("compose/typical");
BENCHMARK(BM_SnprintfBaseline<typicalOrder>)->Name("snprintf/typical");
BENCHMARK(BM_Compose<fullOrder>)->Name("compose/full");
BENCHMARK(BM_SnprintfBaseline<fullOrder>)->Name("snprintf/full");

// Composes one order both ways with the same id 1001 and counts the NULs of the composed message;
// it passes only when the bytes are equal and there are exactly 71 fields, one per baseline call.
bool sameBytes(const char* name, void (*make)(Contract&, Order&)) {
    Contract c;
    Order o;
    make(c, o);
    std::string composed;
    composePlaceOrder(composed, SERVER_VERSION, 1001, c, o);
    char buffer[4096];
    std::size_t n = baselinePlaceOrder(buffer, sizeof buffer, 1001, c, o);
    std::size_t fields = 0;
    for (char ch : composed) fields += ch == '\0';
    bool same = composed == std::string(buffer, n) && fields == 71;
    std::printf("%s order: %zu bytes, %zu fields, %s\n", name, composed.size(), fields,
                same ? "identical to the baseline" : "DIFFERS FROM THE BASELINE");
    return same;
}

// Keeps the rate of every run so the ratios can be printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Prints as the console reporter would, then keeps items_per_second from plain iteration runs
    // only, so aggregate rows such as means over repetitions do not overwrite the stored rate.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    // Keyed by run name; a name run more than once keeps its last rate.
    std::map<std::string, double> rates;
};

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    using namespace ordrelay;
    // Both orders must match the baseline before any timing starts; a mismatch exits with 1 and no
    // benchmark runs.
    if (!sameBytes("typical", typicalOrder) || !sameBytes("full", fullOrder)) return 1;

    benchmark::Initialize(&argc, argv);
    // Flags the library does not consume make the program stop with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* kind : {"typical", "full"}) {
        auto composed = reporter.rates.find(std::string("compose/") + kind);
        auto baseline = reporter.rates.find(std::string("snprintf/") + kind);
        // A pair is skipped when a filter left out either benchmark or the baseline rate is not
        // positive, which also avoids dividing by zero.
        if (composed == reporter.rates.end() || baseline == reporter.rates.end() || baseline->second <= 0) continue;
        // Example: 3,000,000 composed and 1,000,000 baseline messages per second print ratio
        // 3.00x.
        std::printf("placeOrder %s: %.0f msgs/s composed, %.0f msgs/s snprintf baseline, ratio %.2fx (goal 3x)\n",
                    kind, composed->second, baseline->second, composed->second / baseline->second);
    }
    return 0;
}
