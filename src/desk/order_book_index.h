// What the guard asks of the order book on every order, kept up to date as
// the book changes: the working records (a count, and a set per instrument)
// and the records not yet transmitted by their parent id. Asking then costs
// nothing like a walk of the whole book, which holds the day's orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/guard_types.h"
#include "desk/order_record.h"

namespace ordrelay {

class OrderBookIndex {
public:
    // The record of `key` as it is now; null when it leaves the book (told
    // before it goes: the sets hold the book's records themselves, so a
    // question costs no look-up). The instrument key is built here once per
    // change, not per question.
    void update(const OrderKey& key, const OrderRecord* record);

    std::size_t workingCount() const { return workingCount_; }
    // The working records of an instrument (by InstrumentKey), in no order.
    const std::vector<const OrderRecord*>& working(const std::string& instrument) const;
    // Of an instrument's working records: the stand-alone ones' open
    // quantities per side, and the others (an OCA group's, or a child's).
    const GuardWorkingTotals& standAloneTotals(const std::string& instrument) const;
    const std::vector<const OrderRecord*>& grouped(const std::string& instrument) const;
    // The records not yet transmitted naming `parentId` as their parent, of
    // any client, in no order.
    const std::vector<const OrderRecord*>& untransmittedChildren(int parentId) const;

    // All of the above of one instrument, from one look-up (null: none working).
    struct Instrument {
        std::vector<const OrderRecord*> working;
        GuardWorkingTotals standAlone;
        std::vector<const OrderRecord*> grouped;
    };
    const Instrument* instrument(const std::string& instrument) const;
    // Goes up whenever an instrument joins or leaves the working records: a
    // pointer instrument() gave (null included) holds while it stays the same.
    std::uint64_t instrumentsVersion() const { return instrumentsVersion_; }

private:
    struct Entry {
        const OrderRecord* record = nullptr;
        bool working = false;
        std::string instrument;  // of a working record only
        bool standAlone = false; // working, no OCA group, no parent
        bool buy = false;
        int open = 0;            // counted in the totals when stand-alone
        int parentId = 0;        // of an untransmitted record with a parent only
        bool operator==(const Entry&) const = default;
    };

    void add(const Entry& entry);
    void remove(const Entry& entry);

    std::unordered_map<OrderKey, Entry, OrderKeyHash> entries_;  // only records in a set
    std::size_t workingCount_ = 0;
    std::uint64_t instrumentsVersion_ = 0;
    std::unordered_map<std::string, Instrument> byInstrument_;  // only instruments with working records
    std::unordered_map<int, std::vector<const OrderRecord*>> untransmittedByParent_;
};

}  // namespace ordrelay
