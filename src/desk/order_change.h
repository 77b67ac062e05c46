// A cancel or a modification of an order that TWS already knows, kept from
// the moment it is handed to the client until TWS confirms it (a cancel: a
// cancelled or finished status; a modification: an open-order report with
// the values sent) or answers it with an error. Meanwhile every report of
// the order keeps the view below current, so it always says what TWS last
// confirmed. A change that TWS refuses for its rate (100) or that never went
// out (504) leaves the order as TWS last confirmed it, and this says what
// that was.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/execution_record.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

struct OrderChange {
    enum class Kind { Cancel, Modify };

    Kind kind = Kind::Cancel;
    // What TWS last confirmed of the order: its status and its executions
    // row (none: it had none); its contract and order are below.
    std::string statusBefore;
    std::optional<ExecutionRecord> execRowBefore;
    // The order's own first request still waited for the message limit when
    // the change was made, and how many change requests were made since: a
    // "not connected" for the order that finds more of its requests held
    // than that was the order's own.
    bool orderItselfHeld = false;
    int changeRequests = 1;
    // How many of those were modifications. A modification sends the whole
    // order under its id, so when TWS refuses the order's own first request
    // the next modification that reaches it places the order after all.
    int modifyRequests = 0;
    // Modify: the order as sent (the newest, when several are in flight).
    Contract contract;
    Order order;
    // The order book's record of the order as TWS last confirmed it (see
    // OrderBook): put back when TWS refuses the change.
    std::optional<Contract> contractBefore;
    std::optional<Order> orderBefore;
};

// The changes still waiting for TWS's word, one per order id.
class OrderChangeGuards {
public:
    // A change of an order with one still in flight keeps that one's view of
    // what TWS confirmed: the row meanwhile shows values TWS has not confirmed.
    void Begin(int orderId, OrderChange change) {
        auto it = changes_.find(orderId);
        if (it != changes_.end()) {
            change.statusBefore = std::move(it->second.statusBefore);
            change.execRowBefore = std::move(it->second.execRowBefore);
            change.contractBefore = std::move(it->second.contractBefore);
            change.orderBefore = std::move(it->second.orderBefore);
            change.orderItselfHeld = it->second.orderItselfHeld;
            change.changeRequests = it->second.changeRequests + 1;
            change.modifyRequests += it->second.modifyRequests;
        }
        changes_[orderId] = std::move(change);
    }
    OrderChange* Find(int orderId) {
        auto it = changes_.find(orderId);
        return it == changes_.end() ? nullptr : &it->second;
    }
    const OrderChange* Find(int orderId) const {
        auto it = changes_.find(orderId);
        return it == changes_.end() ? nullptr : &it->second;
    }
    void Forget(int orderId) { changes_.erase(orderId); }
    void ForgetIf(const std::function<bool(int)>& gone) { std::erase_if(changes_, [&](const auto& e) { return gone(e.first); }); }
    template <typename F>
    void ForEachId(F&& visit) const {
        for (const auto& e : changes_) visit(e.first);
    }
    std::size_t size() const { return changes_.size(); }

private:
    std::unordered_map<int, OrderChange> changes_;
};

}  // namespace ordrelay
