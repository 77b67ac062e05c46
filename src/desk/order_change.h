// A cancel or a modification of an order that TWS already works on, kept
// from the moment it is handed to the client until TWS confirms it (a status
// or open-order report for the order) or refuses it (an error for the
// order). A change that never reaches TWS (no connection; a queue that drops
// it) leaves the order as it was, and this says what that was.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

struct OrderChange {
    enum class Kind { Cancel, Modify };

    Kind kind = Kind::Cancel;
    // What the order's row showed before the change: its status, and every cell.
    std::string statusBefore;
    std::vector<std::string> rowBefore;
    // Modify: the order as sent.
    Contract contract;
    Order order;
};

// The changes still waiting for TWS's word, one per order id (a newer change
// of an order replaces the older one).
class OrderChangeGuards {
public:
    void Begin(int orderId, OrderChange change) { changes_[orderId] = std::move(change); }
    const OrderChange* Find(int orderId) const {
        auto it = changes_.find(orderId);
        return it == changes_.end() ? nullptr : &it->second;
    }
    void Forget(int orderId) { changes_.erase(orderId); }
    std::size_t size() const { return changes_.size(); }

private:
    std::unordered_map<int, OrderChange> changes_;
};

}  // namespace ordrelay
