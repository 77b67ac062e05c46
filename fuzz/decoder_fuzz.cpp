// Feeds arbitrary bytes to the message decoder three ways: whole, and in
// pseudo-random pieces derived from the input, through a local pump that
// decodes every pass from an exactly sized heap copy (so AddressSanitizer
// sees any read past `end`) and checks the decoder's contract; and in other
// pieces through the real client's receive pump over an in-memory socket.
// The three must raise the same events and leave the same bytes unread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/memory_transport.h"
#include "protocol/message_decoder.h"
#include "protocol/tws_socket_client.h"
#include "support/recording_events.h"

namespace {

using ordrelay::testing::RecordingEvents;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder_fuzz: %s\n", what);
    std::abort();
}

// The pump: append, decode while complete, drop the consumed bytes once.
class Pump {
public:
    explicit Pump(RecordingEvents& events) : events_(events) {}

    void feed(std::string_view chunk) {
        inBuffer_.append(chunk);
        std::size_t length = inBuffer_.size();
        std::unique_ptr<char[]> exact(new char[length == 0 ? 1 : length]);
        std::memcpy(exact.get(), inBuffer_.data(), length);
        const char* begin = exact.get();
        const char* end = begin + length;
        const char* cursor = begin;
        while (cursor < end) {
            const char* before = cursor;
            std::size_t eventsBefore = events_.log.size();
            int consumed = ordrelay::decodeMessage(cursor, end, events_);
            if (consumed < 0) fail("negative result");
            if (consumed == 0) {
                if (cursor != before) fail("cursor moved on an incomplete message");
                if (events_.log.size() != eventsBefore) fail("events raised for an incomplete message");
                break;
            }
            if (cursor != before + consumed) fail("cursor and result disagree");
            if (cursor > end) fail("consumed past end");
        }
        inBuffer_.erase(0, static_cast<std::size_t>(cursor - begin));
    }

    const std::string& pending() const { return inBuffer_; }

private:
    RecordingEvents& events_;
    std::string inBuffer_;
};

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

void compareLogs(const RecordingEvents& a, const RecordingEvents& b, const char* what) {
    if (a.log == b.log) return;
    std::size_t k = 0;
    while (k < a.log.size() && k < b.log.size() && a.log[k] == b.log[k]) ++k;
    std::fprintf(stderr, "first difference at event %zu:\n whole:  %s\n pieces: %s\n", k,
                 k < a.log.size() ? a.log[k].c_str() : "(none)", k < b.log.size() ? b.log[k].c_str() : "(none)");
    fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);

    RecordingEvents whole;
    Pump wholePump(whole);
    wholePump.feed(stream);

    // Piece sizes come from a hash of the input, so a crash reproduces.
    std::uint64_t seed = 1469598103934665603ULL;
    for (std::size_t k = 0; k < size; ++k) seed = (seed ^ data[k]) * 1099511628211ULL;

    RecordingEvents pieces;
    Pump piecePump(pieces);
    feedInPieces(stream, seed, [&](std::string_view piece) { piecePump.feed(piece); });
    piecePump.feed({});  // one more pass with nothing new, as a timer poll would do
    compareLogs(whole, pieces, "events depend on the chunking");
    if (wholePump.pending() != piecePump.pending()) fail("left-over bytes depend on the chunking");

    // The client's own pump, connected through an in-memory socket.
    RecordingEvents viaClient;
    {
        ordrelay::MemoryTransport tws;
        ordrelay::TwsSocketClient client(&viaClient, tws.factory());
        client.connect("", 7496, 0);
        tws.acceptConnection();
        tws.deliver(std::string_view("39\0time\0", 8));
        if (!client.isConnected()) fail("handshake with the in-memory socket failed");
        feedInPieces(stream, seed ^ 0x5bd1e995u, [&](std::string_view piece) { tws.deliver(piece); });
        client.checkMessages();
    }
    compareLogs(whole, viaClient, "events through the client's pump differ");
    return 0;
}
