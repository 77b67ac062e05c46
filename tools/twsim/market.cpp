/*
 * Holds each symbol's price as whole cents in a map keyed by the upper-cased symbol. The entry is
 * made on first lookup, together with a random stream seeded from the market seed and the symbol's
 * hash. price, setPrice and step all work through that map. While walking, each step draws once
 * from every known symbol's stream, so the prices depend on which symbols have been seen.
 * answerMarketData turns the current price into bid, ask and last tick messages.
 */
#include "twsim/market.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "twsim/message_writer.h"

namespace twsim {

std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t hashText(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

namespace {

// Upper-cases so "aapl" and "AAPL" share one price and one stream.
std::string keyOf(const std::string& symbol) {
    std::string key = symbol;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

long long& Market::centsOf(const std::string& symbol) {
    const std::string key = keyOf(symbol);
    auto it = cents_.find(key);
    if (it != cents_.end()) return it->second;
    std::uint64_t state = seed_ ^ hashText(key);
    // Start between 20.00 and 519.99.
    const long long start = 2000 + static_cast<long long>(nextRandom(state) % 50000);
    // cents_ and walks_ always gain a key together; step looks up walks_ for every key of cents_.
    walks_[key] = Walk{state};
    return cents_[key] = start;
}

double Market::price(const std::string& symbol) { return static_cast<double>(centsOf(symbol)) / 100.0; }

void Market::setPrice(const std::string& symbol, double price) {
    // NaN or infinity becomes one cent; otherwise the price is rounded, e.g. 12.3456 becomes 1235
    // cents, then clamped to 1 through 100000000000 cents.
    long long c = std::isfinite(price) ? std::llround(price * 100.0) : 1;
    if (c < 1) c = 1;
    if (c > 100000000000LL) c = 100000000000LL;
    centsOf(symbol) = c;
}

void Market::step() {
    if (!walking_) return;
    for (auto& [key, c] : cents_) {
        // Moves of up to about 0.05% of the price, at least one cent either way.
        const long long span = std::max<long long>(1, c / 2000);
        const std::uint64_t r = nextRandom(walks_[key].state);
        // With c = 10000 (100.00), span is 5 and r % 11 gives a move of -5 to +5 cents; below 4000
        // cents span is 1.
        const long long move = static_cast<long long>(r % static_cast<std::uint64_t>(2 * span + 1)) - span;
        c = std::max<long long>(1, c + move);
    }
}

std::vector<std::string> answerMarketData(Market& market, int tickerId, const std::string& symbol, bool snapshot) {
    if (symbol.empty()) return {composeError(tickerId, NO_SECURITY_DEFINITION, NO_SECURITY_DEFINITION_TEXT)};
    const double last = market.price(symbol);
    // Bid is floored at one cent, so at a price of 0.01 the bid equals the last.
    const double bid = std::max(0.01, last - 0.01);
    std::vector<std::string> out = {
        composeTickPrice(tickerId, TICK_BID, bid, QUOTE_SIZE, 1),
        composeTickPrice(tickerId, TICK_ASK, last + 0.01, QUOTE_SIZE, 1),
        composeTickPrice(tickerId, TICK_LAST, last, QUOTE_SIZE, 0),
    };
    if (snapshot) out.push_back(composeTickSnapshotEnd(tickerId));
    return out;
}

}  // namespace twsim
