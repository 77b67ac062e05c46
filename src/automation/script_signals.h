// What scripts are told without asking, as the bus signals of the
// automation object: an order's status or fill changed (OrderChanged), an
// execution came in (ExecutionAdded), the connection changed
// (ConnectionChanged), a line was logged (Message). Listens to the desk's
// tables, state and log, and to TWS's events through a tee; each signal is
// composed after the tables have changed and handed on in the order things
// happened: at the end of each TWS event, and, for changes of other origin
// (a script's PlaceOrder, the operator's cancel), when the program's loop
// gets round to it. Handing on never waits for anyone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "desk/desk_state_listener.h"
#include "desk/list_page_listener.h"
#include "desk/messages_page.h"
#include "protocol/forwarding_tws_events.h"

namespace ordrelay {

class OrderDesk;

struct OrderReport {
    std::string orderId;  // as PlaceOrder returns it
    std::string status;
    int filled = 0;
    int remaining = 0;
    double avgFillPrice = 0.0;
    std::string lastError;
    bool operator==(const OrderReport&) const = default;
};

struct ExecutionReport {
    std::string orderId;
    std::string execId;
    std::string side;  // "BOT" or "SLD", as TWS says
    int shares = 0;
    double price = 0.0;
    std::string time;  // TWS's text
};

struct ConnectionReport {
    int state = 0;  // as IsConnected gives it
    std::string text;
};

struct LogReport {
    int id = -1;
    int code = 0;
    std::string text;
    bool highlighted = false;
};

class SignalSink {
public:
    virtual ~SignalSink() = default;
    virtual void OrderChanged(const OrderReport& change) = 0;
    virtual void ExecutionAdded(const ExecutionReport& execution) = 0;
    virtual void ConnectionChanged(const ConnectionReport& connection) = 0;
    virtual void Message(const LogReport& line) = 0;
    // The guard halted or resumed new orders.
    virtual void GuardChanged(bool /*halted*/, const std::string& /*reason*/) {}
};

class ScriptSignals final : private ListPageListener, private DeskStateListener, private MessageLogListener {
public:
    // Listens from now on; `sink` may be set later (nothing is kept for it meanwhile).
    explicit ScriptSignals(OrderDesk& desk);
    ~ScriptSignals() override;
    ScriptSignals(const ScriptSignals&) = delete;
    ScriptSignals& operator=(const ScriptSignals&) = delete;

    void setSink(SignalSink* sink) { sink_ = sink; }
    // Asks for flush() once the loop gets round to it (after the change that
    // is under way); called when something waits outside a TWS event.
    void setFlushScheduler(std::function<void()> schedule) { schedule_ = std::move(schedule); }

    // The sink for TWS's events: hands each to `target` (the desk's handler),
    // then the signals it caused go out. The client's owner keeps it; it only
    // forwards once this ScriptSignals is gone, so either may go first.
    std::unique_ptr<ForwardingTwsEvents> MakeEventsTee(TwsEvents& target);

    // Hands on everything that waits, in order.
    void flush();

private:
    class Tee;

    // An entry of the queue: an order to look at when it goes out, or a
    // report made when it happened.
    using Pending = std::variant<int, ExecutionReport, ConnectionReport, LogReport>;

    // A new row is noted at its first status (its order id comes after the row).
    void cellChanged(const ListPage& page, int row, int column) override;
    void rowDeleted(const ListPage& page, int row) override;
    void rowsCleared(const ListPage& page) override;
    void connectionStateChanged(Connection previous, Connection current) override;
    void ibServersChanged(bool lost) override;
    void messageLogged(int id, int code, const std::string& text, bool highlighted) override;

    void enqueue(Pending item);
    void noteOrder(int orderId);
    void executionReported(int orderId, const Execution& execution);
    bool compose(int orderId, OrderReport& change);
    void forgetGoneOrders();

    OrderDesk& desk_;
    SignalSink* sink_ = nullptr;
    std::function<void()> schedule_;
    // What the tees reach this through; null once this is gone.
    std::shared_ptr<ScriptSignals*> self_;
    int eventDepth_ = 0;
    bool scheduled_ = false;
    std::vector<Pending> queue_;
    std::map<int, OrderReport> lastSent_;  // per order, what scripts were told last
    bool rowsGone_ = false;
    std::unordered_set<std::string> executionsSeen_;  // TWS repeats them after a reconnect
};

}  // namespace ordrelay
