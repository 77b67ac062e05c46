// A deterministic market: each symbol's price starts from a value derived
// from the seed and the symbol and then follows a seeded random walk in
// whole cents. The same seed gives the same prices step for step.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace twsim {

class Market {
public:
    explicit Market(std::uint64_t seed) : seed_(seed) {}

    // The current price; a symbol seen for the first time gets its start price.
    double price(const std::string& symbol);
    // Sets a price (rounded to a cent, at least one cent); the walk goes on from there.
    void setPrice(const std::string& symbol, double price);
    // One step of the walk for every known symbol (no-op while paused).
    void step();
    void setWalking(bool walking) { walking_ = walking; }
    bool walking() const { return walking_; }

    const std::map<std::string, long long>& cents() const { return cents_; }

private:
    struct Walk {
        std::uint64_t state;
    };
    long long& centsOf(const std::string& symbol);

    std::uint64_t seed_;
    bool walking_ = true;
    std::map<std::string, long long> cents_;
    std::map<std::string, Walk> walks_;
};

// Tick types of the quote twsim gives.
inline constexpr int TICK_BID = 1;
inline constexpr int TICK_ASK = 2;
inline constexpr int TICK_LAST = 4;
inline constexpr int QUOTE_SIZE = 100;
// TWS's answer to market data for a contract it cannot name.
inline constexpr int NO_SECURITY_DEFINITION = 200;
inline constexpr const char* NO_SECURITY_DEFINITION_TEXT = "No security definition has been found for the request";

// The messages that answer a market-data request for `symbol` (a price
// symbol, empty when the contract names none): bid and ask a cent either side
// of the current price and the last at it, then, for a snapshot, its end.
std::vector<std::string> answerMarketData(Market& market, int tickerId, const std::string& symbol, bool snapshot);

// splitmix64: small, fast and identical on every platform.
std::uint64_t nextRandom(std::uint64_t& state);
// FNV-1a of a text, for seeding per-symbol streams and deriving ids.
std::uint64_t hashText(const std::string& text);

}  // namespace twsim
