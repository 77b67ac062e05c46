// The records the pre-trade guard judges and reads: an order as the desk is
// about to send it, a working order, the prices known for an instrument, and
// the guard's verdict. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ascii_case.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

// One instrument whatever exchange it is routed to: the desk keys positions,
// working orders and prices the same way, so the guard can ask by it.
std::string InstrumentKey(const Contract& contract);
// The same key written into `key` (its room kept): no string is built for it.
void InstrumentKeyInto(const Contract& contract, std::string& key);

// An order on its way out: built, but not yet given to TWS.
struct GuardOrder {
    int orderId = 0;         // the id it goes out with (children name their parent by it)
    bool modification = false;  // it changes the working order of that id
    Contract contract;
    Order order;
    std::string caller;      // a bus name's process, a gateway token, "window"
};

// The same, pointing at an order the desk holds, so judging one does not copy it.
struct GuardOrderRef {
    int orderId = 0;
    bool modification = false;
    const Contract& contract;
    const Order& order;
    const std::string& caller;

    GuardOrderRef(const GuardOrder& g)  // NOLINT(google-explicit-constructor): a view of it
        : orderId(g.orderId), modification(g.modification), contract(g.contract), order(g.order), caller(g.caller) {}
    GuardOrderRef(int id, bool modifies, const Contract& c, const Order& o, const std::string& who)
        : orderId(id), modification(modifies), contract(c), order(o), caller(who) {}
};

// What the guard needs to know of an order TWS is working.
struct GuardWorkingOrder {
    int orderId = 0;
    std::string action;      // "BUY" / "SELL"
    int totalQuantity = 0;
    int remaining = 0;
    std::string orderType;
    double lmtPrice = 0.0;
    double auxPrice = 0.0;
    std::string ocaGroup;
    int parentId = 0;
};

// The working orders of an instrument that stand alone (no OCA group, no
// parent): their open quantities summed per side, [0] sells and [1] buys.
// Kept as the book changes, so MaxPosition costs the same with 10 or 10,000
// of them; the rest (groups, attached exits) are few and walked one by one.
struct GuardWorkingTotals {
    long long open[2] = {0, 0};
};

// equalsIgnoreCase(action, "BUY"), written out: asked several times per order.
// (Only 'B' and 'b' give 'b' with the 0x20 bit set, and so on.)
inline bool GuardIsBuy(std::string_view action) {
    return action.size() == 3 && (action[0] | 0x20) == 'b' && (action[1] | 0x20) == 'u' && (action[2] | 0x20) == 'y';
}

// What a working order may still fill.
inline int GuardOpenQuantity(int totalQuantity, int filled, int remaining) {
    return remaining > 0 ? remaining : totalQuantity - filled;
}

// A price and when it was seen. `duringOutage`: taken while TWS reported it
// had lost IB's servers (1100), so it may be anything.
struct PricePoint {
    double price = 0.0;      // 0 or less: none
    std::int64_t atMs = 0;
    bool duringOutage = false;
};

struct GuardPrices {
    double bid = 0.0;        // the snapshot; 0 or less: that tick is missing
    double ask = 0.0;
    double last = 0.0;
    std::int64_t snapshotAtMs = 0;
    bool snapshotDuringOutage = false;
    bool hasSnapshot = false;
    std::string snapshotRefusal;  // TWS's reason for not giving one, if it refused
    PricePoint portfolio;    // the portfolio's market price
    PricePoint lastFill;
};

// All the guard reads of one instrument, at once (GuardInputs::instrumentFacts).
struct GuardInstrumentFacts {
    std::optional<int> position;   // empty while the portfolio has not arrived
    // The prices where the inputs keep them, read in place (valid until the
    // inputs next change); or `pricesCopy`, for inputs that have no place of their own.
    const GuardPrices* prices = nullptr;
    GuardPrices pricesCopy;
    std::optional<double> multiplier;
    GuardWorkingTotals standAlone;  // the stand-alone working orders, summed per side
    bool othersWorking = false;     // working orders of an OCA group or with a parent too
};

enum class GuardOutcome {
    Pass,     // send it (a shadow refusal passes too, with its text)
    Refused,  // a rule said no
    Halted,   // it adds exposure while the guard is halted
};

struct GuardVerdict {
    GuardOutcome outcome = GuardOutcome::Pass;
    std::string rule;        // the rule that refused (or would have)
    std::string text;        // "MaxOrderQuantity: 150 is over 100"; "would refuse ..." in shadow mode
    bool shadow = false;     // a refusal that shadow mode let through
    // A fresh snapshot would have helped: the price was missing or older than
    // a snapshot is kept. The desk may ask TWS for one and judge again.
    bool wantsSnapshot = false;
    // Refused because a market or stop order had no reference price.
    bool priceUnknown = false;

    bool passed() const { return outcome == GuardOutcome::Pass; }
};

}  // namespace ordrelay
