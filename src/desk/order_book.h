// The desk's typed store of orders: one OrderRecord per order, keyed by TWS's
// client id and order id (order_record.h). Another client's order with the
// same id is a record of its own; where one answer per id is wanted, ours
// wins (Find). The tables are views: taking a row out of a table (the sweep,
// a clear) leaves the record here. Records of the day stay: finished ones
// (filled or cancelled) of earlier days go at the day's turn (TurnDay), and
// past `finishedLimit` finished records the oldest go first.
// Listeners are told of every change with the record before and after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/listener_list.h"
#include "desk/order_book_index.h"
#include "desk/order_record.h"

namespace ordrelay {

class OrderBookListener {
public:
    virtual ~OrderBookListener() = default;
    // `before` is null for a new record.
    virtual void orderChanged(const OrderRecord* before, const OrderRecord& after) = 0;
    // A finished record went for the bound.
    virtual void orderDropped(const OrderRecord& /*record*/) {}
};

class OrderBook {
public:
    static constexpr std::size_t DEFAULT_FINISHED_LIMIT = 100000;

    explicit OrderBook(std::size_t finishedLimit = DEFAULT_FINISHED_LIMIT) : finishedLimit_(finishedLimit) {}
    OrderBook(const OrderBook&) = delete;
    OrderBook& operator=(const OrderBook&) = delete;

    // The client id of this program's orders (0 until told otherwise).
    int OwnClientId() const { return ownClientId_; }
    void SetOwnClientId(int clientId) { ownClientId_ = clientId; }
    OrderKey OwnKey(int orderId) const { return {ownClientId_, orderId}; }

    const OrderRecord* Find(const OrderKey& key) const;
    const OrderRecord* FindOwn(int orderId) const { return Find(OwnKey(orderId)); }
    // Ours when there is one, else another client's (the lowest client id).
    const OrderRecord* Find(int orderId) const;

    // Creates the record (status empty, origin `originIfNew`) when the key
    // has none, applies `edit`, and tells the listeners when anything
    // changed. Returns the record.
    const OrderRecord& Change(const OrderKey& key, OrderOrigin originIfNew,
                              const std::function<void(OrderRecord&)>& edit);
    // As Change, for the record Find(orderId) names; nothing when none.
    const OrderRecord* ChangeExisting(int orderId, const std::function<void(OrderRecord&)>& edit);
    // Moves a record to another key (a restored order of an unknown client
    // that TWS now reports); false when `from` has none or `to` is taken.
    bool Rekey(const OrderKey& from, const OrderKey& to);

    // The day (any number that grows from one day to the next, e.g.
    // 20260317) is `day`: when it is a new one, the records that finished on
    // an earlier day go, except those `keep` holds on to. The first call
    // only names the day (what finished before it finished that day).
    void TurnDay(int day, const std::function<bool(const OrderRecord&)>& keep = {});

    std::size_t size() const { return records_.size(); }
    std::size_t finishedCount() const { return finished_.size(); }
    std::size_t finishedLimit() const { return finishedLimit_; }

    // Every record, in order of creation.
    void ForEach(const std::function<void(const OrderRecord&)>& visit) const;
    // Every record in no particular order: for counts and sums, which need
    // no sorting of the whole book on every order.
    void ForEachUnordered(const std::function<void(const OrderRecord&)>& visit) const;

    // Asked on every order, so answered from an index kept as the book
    // changes rather than a walk of the whole book. Working: as
    // OrderRecord::working. Neither visits in any particular order.
    std::size_t WorkingCount() const { return index_.workingCount(); }
    // The working records of an instrument (by InstrumentKey), any client's.
    void ForEachWorking(const std::string& instrument, const std::function<void(const OrderRecord&)>& visit) const;
    // Of an instrument's working records, any client's: the stand-alone ones
    // summed per side, the others (an OCA group's, or a child's) visited.
    const GuardWorkingTotals& WorkingStandAlone(const std::string& instrument) const {
        return index_.standAloneTotals(instrument);
    }
    // Both of an instrument, from one look-up (null: nothing of it working).
    const OrderBookIndex::Instrument* WorkingOf(const std::string& instrument) const {
        return index_.instrument(instrument);
    }
    // What WorkingOf gave holds while this stays the same.
    std::uint64_t WorkingInstrumentsVersion() const { return index_.instrumentsVersion(); }
    void ForEachWorkingGrouped(const std::string& instrument,
                               const std::function<void(const OrderRecord&)>& visit) const;
    // The records not yet transmitted whose parent id is `parentId`, any client's.
    void ForEachUntransmittedChild(int parentId, const std::function<void(const OrderRecord&)>& visit) const;

    ListenerList<OrderBookListener>& Listeners() { return listeners_; }

private:
    void index(const OrderRecord& record);
    void unindex(const OrderRecord& record);
    void noteFinished(const OrderRecord& record, bool wasFinished);
    // Drops the oldest finished records past the limit, never `keep`.
    void trim(const OrderKey& keep);
    // Takes the record out and tells the listeners (it went for a bound).
    void drop(std::unordered_map<OrderKey, OrderRecord, OrderKeyHash>::iterator it);

    int ownClientId_ = 0;
    std::size_t finishedLimit_;
    std::uint64_t nextSequence_ = 1;
    std::unordered_map<OrderKey, OrderRecord, OrderKeyHash> records_;
    // order id -> the client ids with a record of it
    std::unordered_map<int, std::vector<int>> clientsById_;
    struct Finished {
        OrderKey key;
        int day = 0;  // the day it finished (0: before the first TurnDay)
    };
    // creation sequence -> key, of the finished records
    std::map<std::uint64_t, Finished> finished_;
    int day_ = 0;
    OrderBookIndex index_;
    ListenerList<OrderBookListener> listeners_;
};

}  // namespace ordrelay
