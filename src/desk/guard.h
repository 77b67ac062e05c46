// The pre-trade guard: every new order and every modification passes it on
// its way to TWS. Its rules sit in one table, each off until set; a halt
// refuses whatever adds exposure and lets through what only reduces it.
// Qt-free: it reads the desk through GuardInputs and is told of account values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desk/guard_inputs.h"
#include "desk/guard_settings.h"
#include "desk/guard_types.h"

namespace ordrelay {

// A snapshot younger than this is used as it is; an older one is still used
// (up to PRICE_STALE_MS) but a fresh one is wanted.
inline constexpr std::int64_t SNAPSHOT_KEEP_MS = 5000;
// Any reference price older than this counts as unknown.
inline constexpr std::int64_t PRICE_STALE_MS = 60000;

// Texts the guard composes and that fronts match on.
namespace guard_texts {
inline constexpr const char* WOULD_REFUSE = "would refuse ";
inline constexpr const char* HALTED = "Halted";
inline constexpr const char* SETTINGS = "Guard settings";
}  // namespace guard_texts

class GuardListener {
public:
    virtual ~GuardListener() = default;
    // The guard halted or resumed (also when it halted by itself).
    virtual void guardChanged(bool halted, const std::string& reason) = 0;
};

struct GuardCounts {
    int day = 0;
    int passed = 0;        // orders that went (shadow refusals included)
    int refused = 0;       // orders refused by a rule or the halt
    int wouldRefuse = 0;   // shadow mode: orders a rule would have refused
    std::map<std::string, int> byRule;  // refusals (real or shadow) per rule
};

class PreTradeGuard {
public:
    explicit PreTradeGuard(const GuardInputs& inputs);
    ~PreTradeGuard();
    PreTradeGuard(const PreTradeGuard&) = delete;
    PreTradeGuard& operator=(const PreTradeGuard&) = delete;

    // New limits. Settings errors (from ParseGuardSettings) make the guard
    // refuse whatever adds exposure until settings without errors come: a limit
    // the trader meant to set is never silently no limit.
    void configure(const GuardSettings& settings, std::vector<std::string> settingsErrors = {});
    const GuardSettings& settings() const { return settings_; }
    const std::vector<std::string>& settingsErrors() const { return settingsErrors_; }

    // Judges one order, or a parent and the children transmitted with it, as a
    // whole: all pass or none. Orders that pass count towards the rate and
    // duplicate windows, so call it once per sending.
    GuardVerdict check(const GuardOrder& order);
    GuardVerdict check(std::span<const GuardOrder> group);
    GuardVerdict check(std::span<const GuardOrderRef> group);
    // The same, always by the full judgement of a group: check() judges a
    // single new order by a shorter way when it passes, and the two agree.
    GuardVerdict checkInFull(std::span<const GuardOrderRef> group);

    void halt(const std::string& reason);
    void resume();
    bool halted() const { return halted_; }
    const std::string& haltReason() const { return haltReason_; }

    // Every account value TWS sends; the guard keeps the day's first
    // NetLiquidation and halts itself when the fall passes MaxDailyLoss.
    void onAccountValue(std::string_view key, std::string_view value, std::string_view currency);
    // The day's first NetLiquidation, to keep across a restart (0: none yet).
    double dayStartNetLiquidation() const { return dayStartNetLiq_; }
    void restoreDayStart(int day, double netLiquidation);

    GuardCounts counts() const { return counts_; }

    // Tests only: every order gets the same DuplicateSeconds hash, so orders
    // that merely share one are seen to be told apart by their fields.
    void hashAllOrdersAlikeForTests() { sameHashForTests_ = true; }
    void setListener(GuardListener* listener) { listener_ = listener; }

    // Public for the rule table in guard.cpp.
    struct Member;
    struct Judgement;

private:
    void rollDay();
    void setUp(Member& m, const GuardOrderRef& g);
    void trimWindows(Judgement& j);
    // One new order: true when every rule set lets it go (counted and
    // recorded then); false when the full judgement is to judge it.
    bool passesAlone(const GuardOrderRef& g, std::int64_t now, GuardVerdict& verdict);
    void judge(std::span<const GuardOrderRef> group, std::int64_t now, GuardVerdict& verdict);
    void record(Judgement& j);
    bool reducesOnly(const Member& m, std::string& why) const;
    GuardVerdict refuse(GuardOutcome outcome, const std::string& rule, const std::string& text, int orders);

    const GuardInputs& inputs_;
    GuardSettings settings_;
    std::vector<std::string> settingsErrors_;
    bool active_ = false;  // any rule set, a halt, or settings errors
    std::vector<std::uint8_t> rulesSet_;  // the rows of the rule table that are set, in order
    std::uint32_t rulesSetMask_ = 0;      // the same, bit i for row i
    bool aloneJudged_ = false;  // single new orders may be judged the short way (see passesAlone)
    std::vector<std::string> symbolNames_;
    std::vector<std::string> symbolKeys_;

    bool halted_ = false;
    std::string haltReason_;
    GuardListener* listener_ = nullptr;

    int day_ = 0;
    double dayStartNetLiq_ = 0.0;
    double netLiq_ = 0.0;
    std::string netLiqCurrency_;
    bool lossBeyondLimit_ = false;

    // Times of new orders that passed, oldest first: a ring whose room is
    // used again (a deque's size alone costs more than a push here).
    class TimeWindow {
    public:
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        std::int64_t front() const { return times_[head_]; }
        std::int64_t back() const { return times_[(head_ + count_ - 1) & (capacity_ - 1)]; }
        void pop_front() {
            head_ = (head_ + 1) & (capacity_ - 1);
            --count_;
        }
        void push_back(std::int64_t t) {
            if (count_ == capacity_) grow();
            times_[(head_ + count_) & (capacity_ - 1)] = t;
            ++count_;
        }

    private:
        void grow();
        std::unique_ptr<std::int64_t[]> times_;
        std::size_t capacity_ = 0;  // a power of two, or 0
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };
    // All callers, and per caller.
    TimeWindow recent_;
    std::unordered_map<std::string, TimeWindow> recentByCaller_;

    // What makes two orders the same for DuplicateSeconds: caller,
    // instrument, side, quantity, type and the prices' bytes (0.0 and -0.0
    // one), and a hash of them (never 0).
    struct SameOrder {
        std::uint64_t hash = 0;
        std::string_view caller;
        std::string_view instrument;
        std::string_view type;
        int quantity = 0;
        bool buy = false;
        std::uint64_t lmtBits = 0;
        std::uint64_t auxBits = 0;
    };
    // New orders that passed, each once with the latest time it was sent,
    // found by the hash (open addressing; nothing is allocated per order but
    // the texts that do not fit an entry). An entry found by its hash is
    // compared field by field, so two orders that merely share a hash are
    // never taken for the same. Entries older than the window stay until
    // the table is half full, and are swept then.
    class SentOrders {
    public:
        // When the same order was last sent (perhaps longer ago than the window), or null.
        const std::int64_t* latest(const SameOrder& order) const;
        // Keeps the order as sent at `atMs`; entries `windowMs` old or older may go.
        void note(const SameOrder& order, std::int64_t atMs, std::int64_t windowMs);
        void clear();

    private:
        // Plain bytes, so the entries grow by a copy; not cleared when made.
        struct Entry {
            Entry() {}  // NOLINT(modernize-use-equals-default): = default would clear it
            std::uint64_t hash;
            std::int64_t atMs;
            std::uint64_t lmtBits;
            std::uint64_t auxBits;
            int quantity;
            bool buy;
            std::uint32_t callerLength;
            std::uint32_t instrumentLength;
            std::uint32_t typeLength;
            std::uint32_t longText;  // 0: the texts are in shortText; else longTexts_[longText - 1]
            // The caller, the instrument and the type, one after the other.
            char shortText[40];
        };
        struct Slot {
            std::uint64_t hash = 0;  // 0: empty
            std::size_t entry = 0;
        };
        bool same(const Entry& e, const SameOrder& order) const;
        std::size_t slotOf(const SameOrder& order) const;  // its slot, or the empty one where it would go
        void sweep(std::int64_t now, std::int64_t windowMs);
        std::vector<Slot> slots_;       // a power of two long, or empty
        std::vector<Entry> entries_;    // in the order they came
        std::vector<std::string> longTexts_;
    };
    SentOrders sent_;
    bool sameHashForTests_ = false;

    // The members of the group being judged, kept from one check to the next
    // so their strings keep their room.
    std::vector<Member> members_;

    GuardCounts counts_;

    friend struct GuardRules;
};

}  // namespace ordrelay
