/*
 * Turns desk changes into the signals handed to a SignalSink. Listeners on the two tables, the
 * handler's state and the message log put items on a queue. Orders go in as bare ids and are
 * composed into reports only at flush time, while executions, connection changes and log lines are
 * captured as reports at once. The queue is flushed when the outermost TWS event the Tee forwards
 * ends, or through the scheduler for changes outside any event. Order reports equal to the last
 * one sent are dropped.
 */
#include "automation/script_signals.h"

#include <algorithm>

#include "desk/connection_text.h"
#include "desk/desk_format.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "protocol/forwarding_tws_events.h"

namespace ordrelay {

// The events that change what the signals tell: each goes to the desk first,
// then what it changed goes out.
class ScriptSignals::Tee final : public ForwardingTwsEvents {
public:
    // The shared pointer is the tee's only path to the ScriptSignals. It reads null once that
    // object is destroyed, so every use checks it first.
    Tee(TwsEvents& target, std::shared_ptr<ScriptSignals*> link)
        : ForwardingTwsEvents(target), link_(std::move(link)) {}

    void onOrderStatus(int orderId, const std::string& status, int filled, int remaining, double avgFillPrice,
                       int permId, int parentId, double lastFillPrice, int clientId,
                       const std::string& whyHeld) override {
        // The guard is made before forwarding, so the desk's handling runs inside the event and
        // the flush runs after the tables reflect it.
        Event e(link_);
        ForwardingTwsEvents::onOrderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                                           lastFillPrice, clientId, whyHeld);
    }
    void onOpenOrder(int orderId, const Contract& contract, const Order& order,
                     const OrderState& orderState) override {
        Event e(link_);
        ForwardingTwsEvents::onOpenOrder(orderId, contract, order, orderState);
    }
    void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) override {
        Event e(link_);
        ForwardingTwsEvents::onExecutionDetails(orderId, contract, execution);
        // Executions are reported from the event itself, still inside the guard, so the report
        // joins the same flush.
        if (*link_) (*link_)->executionReported(orderId, execution);
    }
    void onError(int id, int code, std::string message) override {
        Event e(link_);
        ForwardingTwsEvents::onError(id, code, std::move(message));
    }
    void onSystemError(const std::string& text, int osErrorCode) override {
        Event e(link_);
        ForwardingTwsEvents::onSystemError(text, osErrorCode);
    }
    void onConnectionClosed() override {
        Event e(link_);
        ForwardingTwsEvents::onConnectionClosed();
    }
    void onNextValidId(int orderId) override {
        Event e(link_);
        ForwardingTwsEvents::onNextValidId(orderId);
    }
    void onManagedAccounts(const std::string& accountsList) override {
        Event e(link_);
        ForwardingTwsEvents::onManagedAccounts(accountsList);
    }
    void onCurrentTime(int time) override {
        Event e(link_);
        ForwardingTwsEvents::onCurrentTime(time);
    }

private:
    // Around one event: what it changed goes out when it is over.
    struct Event {
        // Depth counts events nested in one another: with two nested, the inner one's end leaves
        // depth 1 and only the outer one's end flushes.
        explicit Event(const std::shared_ptr<ScriptSignals*>& link) : link_(link) {
            if (*link_) ++(*link_)->eventDepth_;
        }
        ~Event() {
            if (*link_ && --(*link_)->eventDepth_ == 0) (*link_)->flush();
        }
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        // Refers to the Tee's own shared pointer, which outlives the guard because the guard lives
        // inside a Tee method.
        const std::shared_ptr<ScriptSignals*>& link_;
    };

    std::shared_ptr<ScriptSignals*> link_;
};

// Each tee gets a copy of self_, which is made here before any listener is added.
ScriptSignals::ScriptSignals(OrderDesk& desk) : desk_(desk), self_(std::make_shared<ScriptSignals*>(this)) {
    desk_.PendingOrders().addListener(this);
    desk_.Executions().addListener(this);
    desk_.Handler().StateListeners().add(this);
    desk_.Messages().LogListeners().add(this);
}

ScriptSignals::~ScriptSignals() {
    *self_ = nullptr;
    desk_.Messages().LogListeners().remove(this);
    desk_.Handler().StateListeners().remove(this);
    desk_.Executions().removeListener(this);
    desk_.PendingOrders().removeListener(this);
}

std::unique_ptr<ForwardingTwsEvents> ScriptSignals::MakeEventsTee(TwsEvents& target) {
    return std::make_unique<Tee>(target, self_);
}

void ScriptSignals::enqueue(Pending item) {
    // Without a sink nothing is queued, so nothing piles up for a sink that is set later.
    if (!sink_) return;
    queue_.push_back(std::move(item));
    // Inside a TWS event the Event guard flushes, so no scheduling is needed. Outside one, only
    // the first item since the last flush asks the scheduler, and with no scheduler the item waits
    // for the next flush.
    if (eventDepth_ > 0 || scheduled_ || !schedule_) return;
    scheduled_ = true;
    schedule_();
}

void ScriptSignals::noteOrder(int orderId) {
    // One look per order and round: it goes out as the tables show it then.
    for (const Pending& p : queue_)
        if (const int* queued = std::get_if<int>(&p); queued && *queued == orderId) return;
    // The search is linear over the queue, which holds only what has waited since the last flush.
    enqueue(orderId);
}

void ScriptSignals::cellChanged(const ListPage& page, int row, int column) {
    bool counts = false;
    // Only the status and error columns of the order table, and the status and fill columns of the
    // executions table, cause a report; a row's data is its order id.
    if (&page == &desk_.PendingOrders())
        counts = column == PendingOrdersPage::ColStatus || column == PendingOrdersPage::ColLastError;
    else
        counts = column == ExecutionsPage::ColStatus || column == ExecutionsPage::ColFilled ||
                 column == ExecutionsPage::ColRemaining || column == ExecutionsPage::ColAvgPrice;
    if (counts) noteOrder(page.RowData(row));
}

// Deleted rows are only flagged here; after the next flush, orders gone from both tables are
// dropped from lastSent_.
void ScriptSignals::rowDeleted(const ListPage&, int) { rowsGone_ = true; }

void ScriptSignals::rowsCleared(const ListPage&) { rowsGone_ = true; }

void ScriptSignals::connectionStateChanged(Connection, Connection current) {
    using namespace settings_keys;
    const Settings& settings = desk_.GetSettings();
    // The text is built now from the host and port in the settings and the lost flag, so the
    // report keeps what held at the change.
    enqueue(ConnectionReport{static_cast<int>(current), ConnectionStateText(current, settings.readText(SECTION, HOST, DEFAULT_HOST),
                                                          settings.readInt(SECTION, PORT, DEFAULT_PORT),
                                                          desk_.Handler().IbServersLost())});
}

void ScriptSignals::ibServersChanged(bool) {
    // The state is the same; its text says what TWS reports of IB's servers.
    const Connection state = desk_.ConnectionState();
    // Only for states at or after Connected in the enum's order is the report sent again, with
    // previous and current equal.
    if (state >= Connection::Connected) connectionStateChanged(state, state);
}

void ScriptSignals::messageLogged(int id, int code, const std::string& text, bool highlighted) {
    enqueue(LogReport{id, code, text, highlighted});
}

void ScriptSignals::executionReported(int orderId, const Execution& execution) {
    // A reconnect asks TWS for the executions again; scripts hear of each once.
    if (!sink_ || !executionsSeen_.insert(execution.execId).second) return;
    enqueue(ExecutionReport{formatInt(orderId), execution.execId, execution.side, execution.shares, execution.price,
                            execution.time});
}

bool ScriptSignals::compose(int orderId, OrderReport& change) {
    const PendingOrdersPage& pending = desk_.PendingOrders();
    const ExecutionsPage& executions = desk_.Executions();
    // A row in either table is enough. With neither, for instance when the row was deleted before
    // the flush, the order is skipped.
    const int p = pending.FindRowByData(orderId);
    const int e = executions.FindRowByData(orderId);
    if (p < 0 && e < 0) return false;
    change.orderId = formatInt(orderId);
    // The order table holds the status the desk works with (and the reason
    // of an error); the executions table the fill, and the status once the
    // order has left the order table.
    // The order's record says what its row shows (ours first, as the row).
    const OrderRecord* record = p >= 0 ? desk_.Book().Find(orderId) : nullptr;
    // Without a record the status falls back to the pending row, else to the executions row; the
    // error comes only from the pending side.
    if (record) {
        change.status = record->status;
        change.lastError = record->lastErrorText();
    } else {
        change.status = p >= 0 ? pending.StatusAt(p) : executions.StatusAt(e);
        change.lastError = p >= 0 ? pending.LastErrorAt(p) : std::string();
    }
    // Fill numbers come only from an executions row; without one they stay 0.
    if (e >= 0) {
        const ExecutionRecord& fill = executions.RecordAt(e);
        change.filled = fill.filled;
        change.remaining = fill.remaining;
        change.avgFillPrice = fill.avgPrice;
    }
    return true;
}

void ScriptSignals::forgetGoneOrders() {
    rowsGone_ = false;
    const PendingOrdersPage& pending = desk_.PendingOrders();
    const ExecutionsPage& executions = desk_.Executions();
    for (auto it = lastSent_.begin(); it != lastSent_.end();) {
        // An order gone from both tables loses its last report, so if it reappears it is reported
        // again even when nothing differs.
        if (pending.FindRowByData(it->first) < 0 && executions.FindRowByData(it->first) < 0) it = lastSent_.erase(it);
        else ++it;
    }
}

void ScriptSignals::flush() {
    // Cleared before handing on, so a sink call that queues something can schedule another flush.
    scheduled_ = false;
    std::vector<Pending> items;
    // Swapping takes the current items out, so items queued while the sink runs wait in queue_ for
    // the next flush instead of growing the vector being walked.
    items.swap(queue_);
    if (sink_) {
        for (const Pending& item : items) {
            if (const int* orderId = std::get_if<int>(&item)) {
                OrderReport change;
                if (!compose(*orderId, change)) continue;
                // The first report of an order always goes out; later ones go out only when some
                // field differs. For example, a second report with the same status, fill and error
                // is dropped.
                auto [it, added] = lastSent_.try_emplace(*orderId, change);
                if (!added) {
                    if (it->second == change) continue;
                    it->second = change;
                }
                sink_->OrderChanged(change);
            } else if (const auto* execution = std::get_if<ExecutionReport>(&item)) {
                sink_->ExecutionAdded(*execution);
            } else if (const auto* connection = std::get_if<ConnectionReport>(&item)) {
                sink_->ConnectionChanged(*connection);
            } else if (const auto* line = std::get_if<LogReport>(&item)) {
                sink_->Message(*line);
            }
        }
    }
    // Forgetting runs after the sends, so an order deleted this round is skipped by compose above
    // and then loses its stored report.
    if (rowsGone_) forgetGoneOrders();
}

}  // namespace ordrelay
