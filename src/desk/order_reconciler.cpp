#include "desk/order_reconciler.h"

#include <algorithm>
#include <climits>

#include "desk/desk_format.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "protocol/execution.h"

namespace ordrelay {

bool OrderReconciler::Begin(const PendingOrdersPage& orders, int clientId) {
    unreported_.clear();
    clientId_ = clientId;
    for (int row = 0; row < orders.RowCount(); ++row) {
        if (!order_status::isSettled(orders.StatusAt(row))) unreported_.try_emplace(orders.RowData(row));
    }
    active_ = !unreported_.empty();
    return active_;
}

void OrderReconciler::Abort() {
    active_ = false;
    unreported_.clear();
}

void OrderReconciler::NoteReported(int orderId) {
    if (active_) unreported_.erase(orderId);
}

void OrderReconciler::NoteExecution(int orderId, const Execution& execution) {
    if (!active_ || execution.clientId != clientId_ || execution.shares <= 0) return;
    auto it = unreported_.find(orderId);
    if (it == unreported_.end()) return;
    Fills& fills = it->second;
    if (!fills.execIds.insert(execution.execId).second) return;
    fills.shares += execution.shares;
    fills.value += static_cast<double>(execution.shares) * execution.price;
    fills.lastPrice = execution.price;
}

std::vector<OrderReconciler::Outcome> OrderReconciler::Finish(const PendingOrdersPage& orders) {
    std::vector<Outcome> outcomes;
    if (!active_) return outcomes;
    active_ = false;
    outcomes.reserve(unreported_.size());
    for (const auto& [orderId, fills] : unreported_) {
        const int row = orders.FindRowByData(orderId);
        // Cleared, or settled by a report of its own since the round began.
        if (row < 0 || order_status::isSettled(orders.StatusAt(row))) continue;
        Outcome o;
        o.orderId = orderId;
        o.quantity = readInt(orders.CellText(row, PendingOrdersPage::ColQuantity));
        o.filled = static_cast<int>(std::min<long long>(fills.shares, INT_MAX));
        o.avgPrice = fills.shares > 0 ? fills.value / static_cast<double>(fills.shares) : 0.0;
        o.lastPrice = fills.lastPrice;
        outcomes.push_back(o);
    }
    unreported_.clear();
    std::sort(outcomes.begin(), outcomes.end(),
              [](const Outcome& a, const Outcome& b) { return a.orderId < b.orderId; });
    return outcomes;
}

}  // namespace ordrelay
