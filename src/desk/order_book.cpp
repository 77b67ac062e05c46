/*
 * Holds order records keyed by client and order id. Alongside them it keeps four things in step: a
 * list of client ids per order id, a creation sequence per record, a separate index_ for working
 * and grouped lookups, and a map of finished records ordered by sequence. Every change goes
 * through Change or Rekey, which update all of these, tell listeners the record before and after,
 * and then trim the oldest finished records past the limit. TurnDay drops finished records stamped
 * before the new day. The order_rules functions are the edits callers apply: how an order, a
 * status, a fill or an error merges into a record, and how a record maps back to the table's
 * cells.
 */
#include "desk/order_book.h"

#include <algorithm>
#include <cmath>

#include "desk/desk_format.h"
#include "desk/order_params.h"
#include "desk/order_status.h"

namespace ordrelay {

const char* OrderOriginName(OrderOrigin origin) {
    switch (origin) {
        case OrderOrigin::Script: return "script";
        case OrderOrigin::Operator: return "operator";
        case OrderOrigin::OtherClient: return "other client";
        case OrderOrigin::Journal: return "journal";
        case OrderOrigin::Tws: return "TWS";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool OrderRecord::finished() const {
    return status == order_status::FILLED || status == order_status::CANCELLED;
}

bool OrderRecord::working() const {
    // A record without any status yet is not working.
    if (finished() || status.empty()) return false;
    return status != order_status::NOT_YET_TRANSMITTED && status != order_status::ERROR;
}

std::string OrderRecord::lastErrorText() const {
    if (lastError.empty()) return {};
    if (lastError.bare) return lastError.text;
    // For example, code 201 with text "Rejected" gives "201. Rejected", while a bare error shows
    // only its text; ReadLastError reads this form back.
    return formatInt(lastError.code) + ". " + lastError.text;
}

// Change uses this to skip the index update, the notice and the trim when an edit altered nothing.
bool SameRecord(const OrderRecord& a, const OrderRecord& b) {
    return a.key == b.key && a.permId == b.permId && a.origin == b.origin && a.contract == b.contract &&
           a.order == b.order && a.status == b.status && a.filled == b.filled && a.remaining == b.remaining &&
           a.avgFillPrice == b.avgFillPrice && a.lastFillPrice == b.lastFillPrice && a.lastError == b.lastError &&
           a.confirmedStatus == b.confirmedStatus && a.confirmedContract == b.confirmedContract &&
           a.confirmedOrder == b.confirmedOrder && a.changeInFlight == b.changeInFlight && a.sequence == b.sequence;
}

const OrderRecord* OrderBook::Find(const OrderKey& key) const {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

// A record of the own client wins. Otherwise the smallest client id filed under this order id is
// used.
const OrderRecord* OrderBook::Find(int orderId) const {
    if (const OrderRecord* own = FindOwn(orderId)) return own;
    auto it = clientsById_.find(orderId);
    if (it == clientsById_.end() || it->second.empty()) return nullptr;
    return Find(OrderKey{*std::min_element(it->second.begin(), it->second.end()), orderId});
}

void OrderBook::index(const OrderRecord& record) { clientsById_[record.key.orderId].push_back(record.key.clientId); }

void OrderBook::unindex(const OrderRecord& record) {
    auto it = clientsById_.find(record.key.orderId);
    if (it == clientsById_.end()) return;
    // std::erase removes every entry equal to this client id, not just the first.
    std::erase(it->second, record.key.clientId);
    if (it->second.empty()) clientsById_.erase(it);
}

// The edit may touch key and sequence, but both are restored afterwards. A new record gets the
// next sequence number, and the listeners are told with a null before. The result is looked up
// again after the listeners and trim have run.
const OrderRecord& OrderBook::Change(const OrderKey& key, OrderOrigin originIfNew,
                                     const std::function<void(OrderRecord&)>& edit) {
    auto it = records_.find(key);
    if (it == records_.end()) {
        OrderRecord fresh;
        fresh.key = key;
        fresh.origin = originIfNew;
        fresh.sequence = nextSequence_++;
        if (edit) edit(fresh);
        fresh.key = key;
        it = records_.emplace(key, std::move(fresh)).first;
        index(it->second);
        index_.update(key, &it->second);
        noteFinished(it->second, false);
        listeners_.notify([&](OrderBookListener& l) { l.orderChanged(nullptr, it->second); });
        trim(key);
        return records_.find(key)->second;
    }
    const std::uint64_t sequence = it->second.sequence;
    const bool wasFinished = it->second.finished();
    if (listeners_.empty()) {
        // Nobody compares before and after: no copy of the record (it holds
        // two whole orders) on every event.
        if (edit) edit(it->second);
        it->second.key = key;
        it->second.sequence = sequence;
        index_.update(key, &it->second);
        noteFinished(it->second, wasFinished);
        trim(key);
        return records_.find(key)->second;
    }
    const OrderRecord before = it->second;
    if (edit) edit(it->second);
    it->second.key = key;
    it->second.sequence = sequence;
    // An edit that changed nothing sends no notice and triggers no trim.
    if (SameRecord(before, it->second)) return it->second;
    index_.update(key, &it->second);
    noteFinished(it->second, wasFinished);
    listeners_.notify([&](OrderBookListener& l) { l.orderChanged(&before, it->second); });
    trim(key);
    return records_.find(key)->second;
}

const OrderRecord* OrderBook::ChangeExisting(int orderId, const std::function<void(OrderRecord&)>& edit) {
    const OrderRecord* record = Find(orderId);
    if (!record) return nullptr;
    const OrderKey key = record->key;
    // Since the record exists, Change ignores the origin given here and edits the record in place.
    return &Change(key, record->origin, edit);
}

bool OrderBook::Rekey(const OrderKey& from, const OrderKey& to) {
    // A rekey to the same key only reports whether the record exists; it sends no notice.
    if (from == to) return records_.count(from) != 0;
    auto it = records_.find(from);
    if (it == records_.end() || records_.count(to) != 0) return false;
    OrderRecord record = std::move(it->second);
    const OrderRecord before = record;
    unindex(before);
    index_.update(from, nullptr);
    records_.erase(it);
    // The old finished entry is removed. noteFinished below adds it back under the same sequence,
    // stamped with the current day.
    if (before.finished()) finished_.erase(before.sequence);
    record.key = to;
    auto [pos, inserted] = records_.emplace(to, std::move(record));
    (void)inserted;
    index(pos->second);
    index_.update(to, &pos->second);
    noteFinished(pos->second, false);
    listeners_.notify([&](OrderBookListener& l) { l.orderChanged(&before, pos->second); });
    trim(to);
    return true;
}

// finished_ is keyed by sequence, so its first entry is the earliest-created finished record.
void OrderBook::noteFinished(const OrderRecord& record, bool wasFinished) {
    const bool isFinished = record.finished();
    if (isFinished == wasFinished) return;
    if (isFinished)
        finished_.emplace(record.sequence, Finished{record.key, day_});
    else
        finished_.erase(record.sequence);
}

void OrderBook::trim(const OrderKey& keep) {
    while (finished_.size() > finishedLimit_) {
        auto oldest = finished_.begin();
        // The record just changed stays (its caller holds it); the next oldest goes.
        if (oldest->second.key == keep) {
            // For example, with a limit of 2 and finished sequences 3, 5 and 9, where 3 is the
            // kept key, record 5 is dropped. If the kept key is the only entry left, nothing more
            // can go.
            if (finished_.size() == 1) return;
            ++oldest;
        }
        auto it = records_.find(oldest->second.key);
        finished_.erase(oldest);
        // The record may already be missing from records_; only its finished entry is removed
        // then.
        if (it != records_.end()) drop(it);
    }
}

void OrderBook::drop(std::unordered_map<OrderKey, OrderRecord, OrderKeyHash>::iterator it) {
    // The record is moved out before it is erased, so listeners receive it after the book no
    // longer holds it.
    const OrderRecord gone = std::move(it->second);
    unindex(gone);
    index_.update(gone.key, nullptr);
    records_.erase(it);
    listeners_.notify([&](OrderBookListener& l) { l.orderDropped(gone); });
}

void OrderBook::TurnDay(int day, const std::function<bool(const OrderRecord&)>& keep) {
    if (day == day_) return;
    const int before = day_;
    day_ = day;
    for (auto f = finished_.begin(); f != finished_.end();) {
        // The first turn away from day 0 only stamps unstamped entries with the new day and drops
        // nothing.
        if (before == 0) {
            if (f->second.day == 0) f->second.day = day;
            ++f;
            continue;
        }
        // Entries stamped on or after the new day stay, so turning back to an earlier day keeps
        // everything.
        if (f->second.day >= day) {
            ++f;
            continue;
        }
        auto it = records_.find(f->second.key);
        // Records that keep accepts stay in finished_ and are asked again at the next turn.
        if (it != records_.end() && keep && keep(it->second)) {
            ++f;
            continue;
        }
        f = finished_.erase(f);
        if (it != records_.end()) drop(it);
    }
}

void OrderBook::ForEach(const std::function<void(const OrderRecord&)>& visit) const {
    std::vector<const OrderRecord*> all;
    all.reserve(records_.size());
    for (const auto& [key, record] : records_) all.push_back(&record);
    // Sequence is creation order, and Rekey preserves it, so a rekeyed record keeps its place.
    std::sort(all.begin(), all.end(), [](const OrderRecord* a, const OrderRecord* b) { return a->sequence < b->sequence; });
    for (const OrderRecord* record : all) visit(*record);
}

void OrderBook::ForEachUnordered(const std::function<void(const OrderRecord&)>& visit) const {
    // Visits in hash-map order, which is unspecified.
    for (const auto& [key, record] : records_) visit(record);
}

void OrderBook::ForEachWorking(const std::string& instrument,
                               const std::function<void(const OrderRecord&)>& visit) const {
    for (const OrderRecord* record : index_.working(instrument)) visit(*record);
}

void OrderBook::ForEachWorkingGrouped(const std::string& instrument,
                                      const std::function<void(const OrderRecord&)>& visit) const {
    for (const OrderRecord* record : index_.grouped(instrument)) visit(*record);
}

void OrderBook::ForEachUntransmittedChild(int parentId, const std::function<void(const OrderRecord&)>& visit) const {
    for (const OrderRecord* record : index_.untransmittedChildren(parentId)) visit(*record);
}

}  // namespace ordrelay

namespace ordrelay::order_rules {

void ApplyOrder(OrderRecord& record, const Contract& contract, const Order& order) {
    // A record in Error ignores incoming orders. A parentId or ocaType of 0 keeps the earlier
    // value, and the last error is cleared.
    if (record.status.empty()) record.status = order_status::NO_STATUS;
    else if (record.status == order_status::ERROR) return;
    const int parentId = record.order.parentId;
    const int ocaType = record.order.ocaType;
    record.contract = contract;
    record.order = order;
    if (order.parentId == 0) record.order.parentId = parentId;
    if (order.ocaType == 0) record.order.ocaType = ocaType;
    record.lastError = OrderError{};
}

void ApplyStatus(OrderRecord& record, const std::string& status) {
    // A record that has only NO_STATUS and then receives Pending Cancel becomes Cancelled.
    // Otherwise, a status that isSticky holds for is kept.
    if (record.status == order_status::NO_STATUS && status == order_status::PENDING_CANCEL)
        record.status = order_status::CANCELLED;
    else if (!order_status::isSticky(record.status))
        record.status = status;
}

void ApplyFill(OrderRecord& record, const std::string& status, int filled, int remaining, double avgFillPrice,
               double lastFillPrice) {
    (void)status;
    // Once a record is Filled with nothing remaining and something filled, later fill reports are
    // ignored. A lastFillPrice of 0 keeps the previous one.
    if (record.status == order_status::FILLED && record.remaining == 0 && record.filled > 0) return;
    record.filled = filled;
    record.remaining = remaining;
    record.avgFillPrice = avgFillPrice;
    if (lastFillPrice != 0.0) record.lastFillPrice = lastFillPrice;
}

void ApplyError(OrderRecord& record, int code, const std::string& message) {
    // The cancel code marks the error bare, so its cell shows only the text.
    if (code == order_status::CANCELLED_CODE) {
        record.status = order_status::CANCELLED;
        record.lastError = OrderError{code, message, true};
    } else {
        record.status = order_status::ERROR;
        record.lastError = OrderError{code, message, false};
    }
}

void KeepStatusWithError(OrderRecord& record, const std::string& status, int code, const std::string& message) {
    // An empty status leaves the current one in place.
    if (!status.empty()) record.status = status;
    record.lastError = OrderError{code, message, false};
}

void ShowAfresh(OrderRecord& record) {
    record.status.clear();
    record.lastError = OrderError{};
    record.order.parentId = 0;
    record.order.ocaType = 0;
}

namespace {

// A price as its exact cell reads back: itself, unless not finite.
double shownPrice(double price) { return std::isfinite(price) ? price : readDouble(formatExact(price)); }

}  // namespace

// Fills contract and order with what the table shows for the record. The symbol comes from
// localSymbol when that is set, and localSymbol is kept only for non-STK contracts. The account is
// always the default one.
void OrderAsShown(const OrderRecord& record, const std::string& defaultAccount, Contract& contract, Order& order) {
    const Contract& c = record.contract;
    Order copy = record.order;  // the converters take a non-const order
    const std::string symbol = c.localSymbol.empty() ? c.symbol : c.localSymbol;
    order.orderId = record.key.orderId;
    order.action = copy.action;
    order.orderType = copy.orderType;
    contract.secType = c.secType;
    contract.symbol = symbol;
    contract.localSymbol = c.secType != "STK" ? symbol : std::string();
    order.totalQuantity = copy.totalQuantity;
    order.lmtPrice = shownPrice(copy.lmtPrice);
    order.auxPrice = shownPrice(copy.auxPrice);
    contract.exchange = c.exchange;
    order.tif = copy.tif;
    order.goodAfterTime = copy.goodAfterTime;
    order.goodTillDate = copy.goodTillDate;
    // The table keeps three of the attribute flags and the allocation as
    // the converters write them.
    std::string attributes;
    // The same string is passed first with the copy and true, then with order and false, so order
    // receives only what that string carries.
    ConvertAttributes(copy, attributes, true);
    ConvertAttributes(order, attributes, false);
    order.parentId = copy.parentId;
    order.ocaGroup = copy.ocaGroup;
    order.ocaType = copy.ocaType;
    std::string fa;
    ConvertFaParams(copy, fa, true);
    ConvertFaParams(order, fa, false);
    order.account = defaultAccount;
}

void LiftError(OrderRecord& record, const std::string& status) {
    // Only an Error status is replaced; any other status stays.
    if (record.status == order_status::ERROR) record.status = status;
}

// Parses "code. text". For example, "201. Rejected" gives code 201 with text "Rejected". "Order
// held" gives bareCode with the whole cell, marked bare. "007. x" also comes back bare, because 7
// writes back as "7. x".
OrderError ReadLastError(const std::string& cell, int bareCode) {
    if (cell.empty()) return {};
    std::size_t digits = cell[0] == '-' ? 1 : 0;
    const std::size_t first = digits;
    while (digits < cell.size() && cell[digits] >= '0' && cell[digits] <= '9') ++digits;
    if (digits == first || cell.compare(digits, 2, ". ") != 0) return OrderError{bareCode, cell, true};
    const OrderError read{readInt(cell), cell.substr(digits + 2), false};
    // Only a code that writes back the same way is taken apart.
    if (formatInt(read.code) + ". " + read.text != cell) return OrderError{bareCode, cell, true};
    return read;
}

}  // namespace ordrelay::order_rules
