/*
 * Runs the reconnect round the header describes. Begin fills unreported_ with the picked row ids,
 * NoteReported strikes ids out, and NoteExecution adds each new fill both to the round and to any
 * order already turned into an inferred error. Finish turns what is left into outcomes sorted by
 * id and moves each outcome's fills into finished_. Calling NoteInferredError after Finish carries
 * those fills into inferred_, where later executions can complete the order.
 */
#include "desk/order_reconciler.h"

#include <algorithm>
#include <climits>

#include "desk/desk_format.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "protocol/execution.h"

namespace ordrelay {

namespace {

// Clamps at INT_MAX, so a total of 3000000000 shares is reported as 2147483647.
int sharesOf(long long shares) { return static_cast<int>(std::min<long long>(shares, INT_MAX)); }

}  // namespace

// A repeated execId returns false and leaves the sums as they were. Because value sums shares
// times price, value divided by shares is the volume-weighted average: 100 at 10 and 50 at 13 give
// value 1650, shares 150, average 11.
bool OrderReconciler::Fills::add(const Execution& execution) {
    if (!execIds.insert(execution.execId).second) return false;
    shares += execution.shares;
    value += static_cast<double>(execution.shares) * execution.price;
    lastPrice = execution.price;
    return true;
}

// A new round discards any earlier one. try_emplace keeps a single empty Fills when two rows share
// an id.
bool OrderReconciler::Begin(const PendingOrdersPage& orders, int clientId,
                            const std::function<bool(int, const std::string&)>& remember) {
    unreported_.clear();
    clientId_ = clientId;
    for (int row = 0; row < orders.RowCount(); ++row) {
        if (remember(orders.RowData(row), orders.StatusAt(row))) unreported_.try_emplace(orders.RowData(row));
    }
    // With nothing picked the round stays inactive, so NoteReported and NoteExecution skip all
    // round bookkeeping.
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

// The round's Fills and an inferred entry's Fills keep separate execId sets, so the same execution
// is counted once in each. Shares above zero are guaranteed past the first check, so the average
// never divides by zero.
std::optional<OrderReconciler::Outcome> OrderReconciler::NoteExecution(int orderId, const Execution& execution) {
    if (execution.clientId != clientId_ || execution.shares <= 0) return std::nullopt;
    if (active_) {
        auto it = unreported_.find(orderId);
        if (it != unreported_.end()) it->second.add(execution);
    }
    auto it = inferred_.find(orderId);
    if (it == inferred_.end() || !it->second.fills.add(execution)) return std::nullopt;
    const Inferred& inferred = it->second;
    // Quantity 100 with fills of 60 and then 40 returns an outcome on the second fill only. The
    // entry is then erased, so later fills return nothing.
    if (inferred.fills.shares < inferred.quantity) return std::nullopt;
    Outcome o;
    o.orderId = orderId;
    o.quantity = inferred.quantity;
    o.filled = sharesOf(inferred.fills.shares);
    o.avgPrice = inferred.fills.value / static_cast<double>(inferred.fills.shares);
    o.lastPrice = inferred.fills.lastPrice;
    inferred_.erase(it);
    return o;
}

std::vector<OrderReconciler::Outcome> OrderReconciler::Finish(const PendingOrdersPage& orders) {
    std::vector<Outcome> outcomes;
    // Cleared even when no round is active, so fills from an older round never reach
    // NoteInferredError.
    finished_.clear();
    if (!active_) return outcomes;
    active_ = false;
    outcomes.reserve(unreported_.size());
    for (auto& [orderId, fills] : unreported_) {
        const int row = orders.FindRowByData(orderId);
        // Cleared, or settled by a report of its own since the round began.
        if (row < 0 || order_status::isSettled(orders.StatusAt(row))) {
            // "NotYetTransmitted" is settled in the status table yet still yields an outcome.
            // Every other settled status, and a missing row, is skipped.
            if (row < 0 || orders.StatusAt(row) != order_status::NOT_YET_TRANSMITTED) continue;
        }
        Outcome o;
        o.orderId = orderId;
        o.quantity = readInt(orders.CellText(row, PendingOrdersPage::ColQuantity));
        o.filled = sharesOf(fills.shares);
        // An order with no fills reports an average of 0.
        o.avgPrice = fills.shares > 0 ? fills.value / static_cast<double>(fills.shares) : 0.0;
        o.lastPrice = fills.lastPrice;
        outcomes.push_back(o);
        finished_.emplace(orderId, std::move(fills));
    }
    // The Fills were moved out in the loop, so the map is emptied rather than reused.
    unreported_.clear();
    // Sorted because unordered_map iteration order is unspecified.
    std::sort(outcomes.begin(), outcomes.end(),
              [](const Outcome& a, const Outcome& b) { return a.orderId < b.orderId; });
    return outcomes;
}

void OrderReconciler::NoteInferredError(const Outcome& outcome) {
    // operator[] creates the entry or overwrites it. Without fills kept from the last Finish,
    // counting starts from zero.
    Inferred& inferred = inferred_[outcome.orderId];
    inferred.quantity = outcome.quantity;
    auto it = finished_.find(outcome.orderId);
    if (it != finished_.end()) inferred.fills = std::move(it->second);
    if (it != finished_.end()) finished_.erase(it);
}

void OrderReconciler::ForgetIf(const std::function<bool(int)>& gone) {
    std::erase_if(inferred_, [&](const auto& e) { return gone(e.first); });
}

}  // namespace ordrelay
