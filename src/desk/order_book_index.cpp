/*
 * Keeps the book's quick answers current as records change. `update` turns a record into an Entry
 * (working or not, instrument key, stand-alone side and open quantity, untransmitted parent id)
 * and compares it with the one kept. When it differs, `remove` takes the old entry out of the sets
 * and counts, then `add` puts the new one in. Only records that sit in some set keep an entry. The
 * sets hold pointers to the book's own records, so a record must be updated with null before it
 * goes.
 */
#include "desk/order_book_index.h"

#include <algorithm>

#include "desk/guard_types.h"
#include "desk/order_status.h"

namespace ordrelay {

namespace {

// Shared empty answers returned by reference when an instrument or parent has nothing, so callers
// never get a reference to a temporary.
const std::vector<const OrderRecord*> NONE;
const GuardWorkingTotals NO_TOTALS;

// Removes one pointer by moving the last one into its place. A pointer that is not there is
// ignored.
void erase(std::vector<const OrderRecord*>& records, const OrderRecord* record) {
    const auto it = std::find(records.begin(), records.end(), record);
    if (it == records.end()) return;
    // The sets have no order: the last takes the place of the one gone.
    *it = records.back();
    records.pop_back();
}

}  // namespace

void OrderBookIndex::update(const OrderKey& key, const OrderRecord* record) {
    Entry now;
    if (record) {
        now.record = record;
        now.working = record->working();
        if (now.working) {
            now.instrument = InstrumentKey(record->contract);
            now.standAlone = record->order.ocaGroup.empty() && record->order.parentId == 0;
            now.buy = GuardIsBuy(record->order.action);
            now.open = GuardOpenQuantity(record->order.totalQuantity, record->filled, record->remaining);
        }
        if (record->status == order_status::NOT_YET_TRANSMITTED) now.parentId = record->order.parentId;
    }
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        // A record that belongs in no set gets no entry.
        if (!now.working && now.parentId == 0) return;
        add(now);
        entries_.emplace(key, std::move(now));
        return;
    }
    // An unchanged entry moves nothing, so the counts and the version stay as they are.
    if (it->second == now) return;
    // The old entry comes out first, so the totals lose the open quantity it was counted with. For
    // example, open 5 becoming 3 subtracts 5, then adds 3.
    remove(it->second);
    if (!now.working && now.parentId == 0) {
        entries_.erase(it);
        return;
    }
    add(now);
    it->second = std::move(now);
}

void OrderBookIndex::add(const Entry& entry) {
    if (entry.working) {
        ++workingCount_;
        const auto [it, joined] = byInstrument_.try_emplace(entry.instrument);
        // The version rises only when an instrument's set is newly created.
        if (joined) ++instrumentsVersion_;
        Instrument& in = it->second;
        in.working.push_back(entry.record);
        // The bool indexes the side: 1 for buy, 0 for sell.
        if (entry.standAlone)
            in.standAlone.open[entry.buy] += entry.open;
        else
            in.grouped.push_back(entry.record);
    }
    if (entry.parentId != 0) untransmittedByParent_[entry.parentId].push_back(entry.record);
}

void OrderBookIndex::remove(const Entry& entry) {
    if (entry.working) {
        --workingCount_;
        if (auto it = byInstrument_.find(entry.instrument); it != byInstrument_.end()) {
            Instrument& in = it->second;
            erase(in.working, entry.record);
            if (entry.standAlone)
                in.standAlone.open[entry.buy] -= entry.open;
            else
                erase(in.grouped, entry.record);
            // An instrument leaves with its last working record, and the version rises so that a
            // pointer from instrument() is known to be stale.
            if (in.working.empty()) {
                byInstrument_.erase(it);
                ++instrumentsVersion_;
            }
        }
    }
    if (entry.parentId != 0) {
        if (auto it = untransmittedByParent_.find(entry.parentId); it != untransmittedByParent_.end()) {
            erase(it->second, entry.record);
            if (it->second.empty()) untransmittedByParent_.erase(it);
        }
    }
}

const OrderBookIndex::Instrument* OrderBookIndex::instrument(const std::string& instrument) const {
    const auto it = byInstrument_.find(instrument);
    return it == byInstrument_.end() ? nullptr : &it->second;
}

const std::vector<const OrderRecord*>& OrderBookIndex::working(const std::string& instrument) const {
    const Instrument* in = this->instrument(instrument);
    return in ? in->working : NONE;
}

const GuardWorkingTotals& OrderBookIndex::standAloneTotals(const std::string& instrument) const {
    const Instrument* in = this->instrument(instrument);
    return in ? in->standAlone : NO_TOTALS;
}

const std::vector<const OrderRecord*>& OrderBookIndex::grouped(const std::string& instrument) const {
    const Instrument* in = this->instrument(instrument);
    return in ? in->grouped : NONE;
}

const std::vector<const OrderRecord*>& OrderBookIndex::untransmittedChildren(int parentId) const {
    const auto it = untransmittedByParent_.find(parentId);
    return it == untransmittedByParent_.end() ? NONE : it->second;
}

}  // namespace ordrelay
