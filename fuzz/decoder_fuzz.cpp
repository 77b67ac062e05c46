// Feeds arbitrary bytes to the message decoder and the client's receive pump:
//  - whole, through the stateless decoder, message after message; each
//    message is decoded again from an exactly sized heap copy, and without
//    its last byte (so AddressSanitizer sees any read past `end`), and the
//    framer must find the same end as the decoder;
//  - in pseudo-random pieces through the real client over an in-memory
//    socket: it must raise the same events;
//  - in the same pieces through the client into a sink that keeps nothing,
//    with every allocation counted: the bytes allocated, and the most held at
//    once, must stay within a fixed multiple of the input's size. Decoding a
//    message again on every read, or holding its rows, breaks that bound.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/memory_transport.h"
#include "protocol/message_decoder.h"
#include "protocol/message_framer.h"
#include "protocol/tws_socket_client.h"
#include "support/recording_events.h"

namespace {

using ordrelay::testing::RecordingEvents;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder_fuzz: %s\n", what);
    std::abort();
}

// --- allocation accounting (the sanitizer's allocator calls these hooks) ----

struct Allocations {
    bool counting = false;
    std::size_t total = 0;   // bytes allocated while counting
    long long live = 0;      // allocated less freed while counting
    long long peak = 0;
};
Allocations allocations;

void onAllocate(const volatile void*, std::size_t size) {
    if (!allocations.counting) return;
    allocations.total += size;
    allocations.live += static_cast<long long>(size);
    allocations.peak = std::max(allocations.peak, allocations.live);
}

void onFree(const volatile void* pointer) {
    if (!allocations.counting || pointer == nullptr) return;
    allocations.live -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}

// Bytes per input byte, and a fixed allowance for the client's own buffers
// (a 64 KiB read chunk) and the in-memory socket. The largest fair share
// per byte is an unknown id: a two-byte message whose 505 text is allocated.
constexpr std::size_t TOTAL_PER_BYTE = 32;
constexpr std::size_t PEAK_PER_BYTE = 4;
constexpr std::size_t ALLOWANCE = 1u << 20;

// A sink that keeps nothing.
class NullEvents final : public ordrelay::TwsEvents {
public:
    void onTickPrice(int, int, double, int) override {}
    void onTickSize(int, int, int) override {}
    void onTickOptionComputation(int, int, double, double, double, double) override {}
    void onTickGeneric(int, int, double) override {}
    void onTickString(int, int, const std::string&) override {}
    void onTickEfp(int, int, double, const std::string&, double, int, const std::string&, double, double) override {}
    void onOrderStatus(int, const std::string&, int, int, double, int, int, double, int, const std::string&) override {}
    void onOpenOrder(int, const ordrelay::Contract&, const ordrelay::Order&, const ordrelay::OrderState&) override {}
    void onSystemError(const std::string&, int) override {}
    void onConnectionClosed() override {}
    void onAccountValue(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void onPortfolioValue(const ordrelay::Contract&, int, double, double, double, double, double,
                          const std::string&) override {}
    void onAccountTime(const std::string&) override {}
    void onNextValidId(int) override {}
    void onContractDetails(const ordrelay::ContractDetails&) override {}
    void onBondContractDetails(const ordrelay::ContractDetails&) override {}
    void onExecutionDetails(int, const ordrelay::Contract&, const ordrelay::Execution&) override {}
    void onError(int, int, std::string) override {}
    void onDepthUpdate(int, int, int, int, double, int) override {}
    void onDepthUpdateL2(int, int, std::string, int, int, double, int) override {}
    void onNewsBulletin(int, int, const std::string&, const std::string&) override {}
    void onManagedAccounts(const std::string&) override {}
    void onFaData(int, const std::string&) override {}
    void onHistoricalBar(int, const std::string&, double, double, double, double, int, int, double, bool) override {}
    void onScannerParameters(const std::string&) override {}
    void onScannerRow(int, int, const ordrelay::ContractDetails&, const std::string&, const std::string&,
                      const std::string&, const std::string&) override {}
    void onScannerEnd(int) override {}
    void onRealtimeBar(int, int, double, double, double, double, int, double, int) override {}
    void onCurrentTime(int) override {}
};

std::unique_ptr<char[]> exactCopy(const char* first, std::size_t length) {
    std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
    std::memcpy(copy.get(), first, length);
    return copy;
}

// The decoder over the whole stream, checking its contract; each message
// again alone from a copy of exactly its size, and one byte short.
std::string decodeWhole(std::string_view stream, RecordingEvents& events) {
    auto exact = exactCopy(stream.data(), stream.size());
    const char* begin = exact.get();
    const char* end = begin + stream.size();
    const char* cursor = begin;
    while (cursor < end) {
        std::size_t eventsBefore = events.log.size();
        ordrelay::MessageFramer framer;
        ordrelay::MessageFramer::Status framed = framer.frame(cursor, end);
        ordrelay::DecodeOutcome outcome = ordrelay::decodeNextMessage(cursor, end, events);
        if (outcome.status == ordrelay::DecodeOutcome::Status::Failed) fail(outcome.failure.c_str());
        if (outcome.status == ordrelay::DecodeOutcome::Status::Incomplete) {
            if (framed == ordrelay::MessageFramer::Status::Complete) fail("a framed message was not decoded");
            if (events.log.size() != eventsBefore) fail("events raised for an incomplete message");
            break;
        }
        if (outcome.length == 0 || outcome.length > static_cast<std::size_t>(end - cursor))
            fail("a decoded length out of range");
        if (framed != ordrelay::MessageFramer::Status::Complete || framer.length() != outcome.length)
            fail("the framer and the decoder disagree on where a message ends");

        // The stateless form on exactly the message, and on all but its last byte.
        const std::size_t length = outcome.length;
        auto alone = exactCopy(cursor, length);
        RecordingEvents again;
        const char* p = alone.get();
        if (ordrelay::decodeMessage(p, p + length, again) != static_cast<int>(length) || p != alone.get() + length)
            fail("a message alone decodes otherwise");
        auto shorter = exactCopy(cursor, length - 1);
        p = shorter.get();
        std::size_t logged = again.log.size();
        if (ordrelay::decodeMessage(p, p + length - 1, again) != 0 || p != shorter.get() ||
            again.log.size() != logged)
            fail("a message without its last byte decoded");
        cursor += length;
    }
    return std::string(cursor, end);
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Cuts [0, size) into pieces: mostly up to 97 bytes, often 1 to 4.
template <typename Feed>
void feedInPieces(std::string_view stream, std::uint64_t state, Feed&& feed) {
    std::size_t at = 0;
    while (at < stream.size()) {
        std::uint64_t r = splitmix(state);
        std::size_t piece = (r & 3) == 0 ? 1 + (r >> 8) % 4 : 1 + (r >> 8) % 97;
        piece = std::min(piece, stream.size() - at);
        feed(stream.substr(at, piece));
        at += piece;
    }
}

// The client's own pump, connected through an in-memory socket. False when
// the client dropped the connection.
bool feedClient(std::string_view stream, std::uint64_t seed, ordrelay::TwsEvents& events) {
    ordrelay::MemoryTransport tws;
    ordrelay::TwsSocketClient client(&events, tws.factory());
    client.connect("", 7496, 0);
    tws.acceptConnection();
    tws.deliver(std::string_view("39\0time\0", 8));
    if (!client.isConnected()) fail("handshake with the in-memory socket failed");
    feedInPieces(stream, seed, [&](std::string_view piece) { tws.deliver(piece); });
    client.checkMessages();
    return client.isConnected();
}

void compareLogs(const RecordingEvents& a, const RecordingEvents& b, const char* what) {
    if (a.log == b.log) return;
    std::size_t k = 0;
    while (k < a.log.size() && k < b.log.size() && a.log[k] == b.log[k]) ++k;
    std::fprintf(stderr, "first difference at event %zu:\n whole:  %s\n client: %s\n", k,
                 k < a.log.size() ? a.log[k].c_str() : "(none)", k < b.log.size() ? b.log[k].c_str() : "(none)");
    fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);

    RecordingEvents whole;
    decodeWhole(stream, whole);

    // Piece sizes come from a hash of the input, so a crash reproduces.
    std::uint64_t seed = 1469598103934665603ULL;
    for (std::size_t k = 0; k < size; ++k) seed = (seed ^ data[k]) * 1099511628211ULL;

    RecordingEvents viaClient;
    if (!feedClient(stream, seed, viaClient)) {
        // Only a count no message within the limit can hold ends the
        // connection here, where the stateless decoder simply waits for more.
        const std::string tooLong = ordrelay::testing::eventLine(
            "onError", -1, 509,
            "Exception caught while reading socket - incoming message longer than " +
                std::to_string(ordrelay::TwsSocketClient::MAX_MESSAGE_LENGTH) + " bytes; disconnected");
        if (viaClient.log.empty() || viaClient.log.back() != tooLong) fail("the client dropped the connection");
        viaClient.log.pop_back();
    }
    compareLogs(whole, viaClient, "events through the client's pump differ");

    NullEvents sink;
    allocations = Allocations{};
    allocations.counting = true;
    feedClient(stream, seed, sink);
    allocations.counting = false;
    if (allocations.total > TOTAL_PER_BYTE * size + ALLOWANCE) {
        std::fprintf(stderr, "%zu bytes allocated for %zu input bytes\n", allocations.total, size);
        fail("allocations out of proportion to the input");
    }
    if (allocations.peak > static_cast<long long>(PEAK_PER_BYTE * size + ALLOWANCE)) {
        std::fprintf(stderr, "%lld bytes held at once for %zu input bytes\n", allocations.peak, size);
        fail("memory held out of proportion to the input");
    }
    return 0;
}
