// Decoding speed of the incoming stream: tick-price messages and open-order
// messages go through the client's receive pump (64 KiB reads from an
// in-memory socket) into a sink that does nothing. The baseline, run beside
// it on the same bytes, only splits the buffer into fields with one memchr
// per field. At the end the decode/baseline ratios and the cost per byte at
// each input size are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/field_writer.h"
#include "protocol/memory_transport.h"
#include "protocol/tws_events_base.h"
#include "protocol/tws_socket_client.h"

namespace ordrelay {
namespace {

// Counts the errors; every other event does nothing.
class NullEvents final : public TwsEventsBase {
public:
    // Counts every error the client reports; decodeThroughPump reads the count after its timed
    // loop and fails the run when it is not zero, so a rate is only kept for a stream that decoded
    // without complaint.
    void onError(int, int, std::string) override { ++errors; }

    long errors = 0;
};

// One generated input: the bytes fed to both benchmarks and the number of whole messages in them,
// which setCounters turns into messages per second.
struct Stream {
    std::string bytes;
    long messages = 0;
};

// Writes one tick-price message whose values vary with `k`. For k = 57: id field 1007, kTypes[57 %
// 6] = kTypes[3] = 6, price 100.57, size 100 * (1 + 57 % 37) = 2100, last field 1.
void appendTickPrice(std::string& out, int k) {
    static const int kTypes[] = {1, 2, 4, 6, 7, 9};
    FieldWriter w(out);
    w.writeInt(1);
    w.writeInt(6);
    w.writeInt(1000 + k % 50);
    w.writeInt(kTypes[k % 6]);
    w.writeDouble(100.0 + (k % 10000) * 0.01);
    w.writeInt(100 * (1 + k % 37));
    w.writeInt(k % 2);
}

// Writes one open-order message of the field count marked in the trailing comments. Only the order
// id, side, quantity, price and the field at 23 change with `k`; for k = 3 that is id 5003, "BUY",
// 103, 95.28 and 987657.
void appendOpenOrder(std::string& out, int k) {
    FieldWriter w(out);
    w.writeInt(5);
    w.writeInt(20);
    w.writeInt(5000 + k);                                   // 1 order id
    w.writeInt(8314);                                       // conId
    w.writeString("IBM");
    w.writeString("STK");
    w.writeString("");
    w.writeDouble(0);
    w.writeString("");
    w.writeString("SMART");
    w.writeString("USD");
    w.writeString("IBM");                                   // 10
    w.writeString(k % 2 ? "BUY" : "SELL");
    w.writeInt(100 + k % 900);
    w.writeString("LMT");
    w.writeDouble(95.25 + (k % 100) * 0.01);
    w.writeDouble(0);
    w.writeString("DAY");
    w.writeString("");
    w.writeString("DU123456");
    w.writeString("O");
    w.writeInt(0);                                          // 20
    w.writeString("");
    w.writeInt(0);
    w.writeInt(987654 + k);
    w.writeBool(false);
    w.writeBool(false);
    w.writeDouble(0);
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");                                      // 30
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");                                      // percentOffset (empty)
    w.writeString("");
    w.writeInt(0);
    w.writeString("");
    w.writeInt(0);
    w.writeString("");                                      // 40
    for (int f = 41; f <= 44; ++f) w.writeString("");
    w.writeInt(0);                                          // 45
    w.writeBool(false);
    w.writeBool(false);
    w.writeBool(false);
    w.writeString("");
    w.writeInt(0);                                          // 50
    w.writeBool(true);
    w.writeBool(true);
    w.writeString("");
    w.writeInt(0);
    w.writeInt(0);
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeBool(false);                                     // 60
    w.writeInt(0);
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");                                      // 70
    w.writeBool(false);
    w.writeString("PreSubmitted");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");
    w.writeString("");                                      // 80
}

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Whole messages until the stream reaches `size` bytes. Built once per shape.
const Stream& stream(bool openOrders, std::size_t size) {
    // Keyed by shape and size, so each of the benchmark's repetitions and the decode and split
    // benchmarks share one build; std::map keeps the returned reference valid as other entries are
    // added.
    static std::map<std::pair<bool, std::size_t>, Stream> cache;
    Stream& s = cache[{openOrders, size}];
    if (s.bytes.empty()) {
        s.bytes.reserve(size + 1024);
        // Appends whole messages until the size is reached, so the stream is at least `size` bytes
        // and always ends on a message boundary, never inside one.
        for (int k = 0; s.bytes.size() < size; ++k) {
            openOrders ? appendOpenOrder(s.bytes, k) : appendTickPrice(s.bytes, k);
            ++s.messages;
        }
    }
    return s;
}

// Scales by the iteration count so the library's items_per_second and bytes_per_second come out as
// messages and bytes per second of stream.
void setCounters(benchmark::State& state, const Stream& s) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * s.messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes.size()));
}

// Baseline: one memchr per field over the same bytes.
void splitFields(benchmark::State& state, bool openOrders) {
    const Stream& s = stream(openOrders, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const char* p = s.bytes.data();
        const char* end = p + s.bytes.size();
        long fields = 0;
        // Bytes after the last NUL are not counted as a field; DoNotOptimize keeps the count, and
        // with it the loop, from being dropped.
        while (p < end) {
            const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
            if (!nul) break;
            p = nul + 1;
            ++fields;
        }
        benchmark::DoNotOptimize(fields);
    }
    setCounters(state, s);
}

// The real client: connected through an in-memory socket, fed 64 KiB per
// readable notification, each read pumped through the decoder.
void decodeThroughPump(benchmark::State& state, bool openOrders) {
    const Stream& s = stream(openOrders, static_cast<std::size_t>(state.range(0)));
    NullEvents events;
    MemoryTransport tws;
    TwsSocketClient client(&events, tws.factory());
    client.connect("", 7496, 0);
    tws.acceptConnection();
    // Delivered as the server's handshake answer. The explicit length of 8 is needed: a
    // string_view built from the bare literal would stop at its first embedded NUL.
    tws.deliver(std::string_view("39\0time\0", 8));
    if (!client.isConnected()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::string_view all(s.bytes);
    for (auto _ : state) {
        // Each iteration re-delivers the whole stream in RECEIVE_CHUNK slices, the last one
        // possibly shorter; messages straddle slice edges, so the decoder must carry partial
        // messages across deliveries.
        for (std::size_t at = 0; at < all.size(); at += Transport::RECEIVE_CHUNK)
            tws.deliver(all.substr(at, Transport::RECEIVE_CHUNK));
    }
    if (events.errors != 0) state.SkipWithError("the stream did not decode cleanly");
    setCounters(state, s);
}

void BM_TickBaselineSplit(benchmark::State& state) { splitFields(state, false); }
void BM_TickDecode(benchmark::State& state) { decodeThroughPump(state, false); }
void BM_OpenOrderBaselineSplit(benchmark::State& state) { splitFields(state, true); }
void BM_OpenOrderDecode(benchmark::State& state) { decodeThroughPump(state, true); }

// Three repetitions each; the ratios use the medians (steadier on a busy machine).
#define SIZES \
    Arg(64 * KiB)->Arg(1 * MiB)->Arg(64 * MiB)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true)
BENCHMARK(BM_TickBaselineSplit)->SIZES;
BENCHMARK(BM_TickDecode)->SIZES;
BENCHMARK(BM_OpenOrderBaselineSplit)->SIZES;
BENCHMARK(BM_OpenOrderDecode)->SIZES;
#undef SIZES

// Keeps each benchmark's median rates so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only the median aggregate, or the single iteration run when there is just one
    // repetition, so each name maps to one rate; rates are stored before the console prints.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && !(run.run_type == Run::RT_Iteration && run.repetitions <= 1)) continue;
            auto items = run.counters.find("items_per_second");
            auto bytes = run.counters.find("bytes_per_second");
            if (items != run.counters.end() && bytes != run.counters.end()) {
                std::string name = run.run_name.str();
                // Strips the repetition suffix so the key reads like "BM_TickDecode/65536", the
                // form printRatios builds from the shape and size.
                name = name.substr(0, name.find("/repeats:"));
                rates[name] = {items->second.value, bytes->second.value};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Rate {
        double messagesPerSecond;
        double bytesPerSecond;
    };
    std::map<std::string, Rate> rates;
};

// Prints one row per shape and size whose decode and split rates were both kept; a missing pair,
// as after an error or a filter, just skips that row.
void printRatios(const RatioReporter& reporter) {
    std::printf("\n%-11s %-8s %14s %14s %9s %9s %8s %11s\n", "stream", "input", "decode msg/s", "split msg/s",
                "dec MB/s", "split MB/s", "ratio", "dec ns/byte");
    for (const char* shape : {"Tick", "OpenOrder"}) {
        double firstCost = 0;
        for (std::size_t size : {64 * KiB, 1 * MiB, 64 * MiB}) {
            std::string arg = std::to_string(size);
            auto d = reporter.rates.find(std::string("BM_") + shape + "Decode/" + arg);
            auto b = reporter.rates.find(std::string("BM_") + shape + "BaselineSplit/" + arg);
            if (d == reporter.rates.end() || b == reporter.rates.end()) continue;
            // Nanoseconds per byte from the decode byte rate: at 500 MB/s, 1e9 / 5e8 = 2 ns per
            // byte.
            double cost = 1e9 / d->second.bytesPerSecond;
            // The first size found becomes the reference, so the last column shows how the
            // per-byte cost grows with input size, 1.00 for that first row.
            if (firstCost == 0) firstCost = cost;
            std::printf("%-11s %-8s %14.0f %14.0f %9.1f %10.1f %8.3f %11.3f (x%.2f of 64KiB)\n", shape,
                        size == 64 * KiB ? "64KiB" : size == MiB ? "1MiB" : "64MiB", d->second.messagesPerSecond,
                        b->second.messagesPerSecond, d->second.bytesPerSecond / 1e6, b->second.bytesPerSecond / 1e6,
                        d->second.messagesPerSecond / b->second.messagesPerSecond, cost, cost / firstCost);
        }
    }
    std::printf("ratio = decode rate / memchr field-split rate on the same bytes (goal for Tick: >= 0.5)\n");
}

}  // namespace
}  // namespace ordrelay

// Unknown arguments end the program with status 1 before anything runs; the ratios are printed
// only after every selected benchmark has reported through the reporter.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ordrelay::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
