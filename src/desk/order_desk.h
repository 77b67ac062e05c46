// The order desk: the five tables, the event handler and every order
// operation, in one object that the window and --headless share. The
// operator's selection comes in as row indices; the PANIC question goes
// through a small interface so a window can ask and a server can answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "desk/account_page.h"
#include "desk/desk_guard.h"
#include "desk/disconnected_client.h"
#include "desk/executions_page.h"
#include "desk/listener_list.h"
#include "desk/messages_page.h"
#include "desk/operator_listener.h"
#include "desk/order_params.h"
#include "desk/pacing_reporter.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/tws_handler.h"
#include "protocol/contract.h"
#include "protocol/order.h"
#include "protocol/request_pacing.h"
#include "protocol/tws_client.h"

namespace ordrelay {

class Settings;
class Clock;

// Asks the operator whether PANIC may go ahead.
class PanicConfirmation {
public:
    virtual ~PanicConfirmation() = default;
    virtual bool Confirm(const std::string& question) = 0;
};

// A fixed answer: for --headless and for tests.
class FixedPanicAnswer final : public PanicConfirmation {
public:
    explicit FixedPanicAnswer(bool answer) : answer_(answer) {}
    bool Confirm(const std::string&) override { return answer_; }

private:
    bool answer_;
};

inline constexpr const char* PANIC_QUESTION =
    "Do you really want to cancel all pending orders and close all open positions?";

// Tab order of the pages (ClearList index, AttachPages order).
namespace page_index {
inline constexpr int PENDING_ORDERS = 0;
inline constexpr int EXECUTIONS = 1;
inline constexpr int PORTFOLIO = 2;
inline constexpr int ACCOUNT = 3;
inline constexpr int MESSAGES = 4;
inline constexpr int COUNT = 5;
}  // namespace page_index

// A cell read for a script: nothing (no row or no column), a number or a text.
using CellValue = std::variant<std::monostate, double, std::string>;

struct BuiltOrder {
    Contract contract;
    Order order;
    int orderId = 0;
};

class OrderDesk {
public:
    OrderDesk(Settings& settings, Clock& clock);
    ~OrderDesk();

    OrderDesk(const OrderDesk&) = delete;
    OrderDesk& operator=(const OrderDesk&) = delete;

    // --- wiring ---
    TwsHandler& Handler() { return handler_; }
    const TwsHandler& Handler() const { return handler_; }
    // Every order the desk knows (the handler keeps it).
    OrderBook& Book() { return handler_.Book(); }
    const OrderBook& Book() const { return handler_.Book(); }
    // The client requests go to (not owned); also given to the handler. Null
    // (the start): order requests are reported as error 504, as a client
    // without a connection does.
    void SetClient(TwsClient* client);
    TwsClient* Client() const { return client_; }
    // The pacer in front of the client (not owned; null: none): the desk
    // reports on it in the log and reads how much waits.
    void SetPacing(RequestPacing* pacing);
    const RequestPacing* Pacing() const { return pacing_; }
    // Requests waiting for TWS's message limit (0 without a pacer).
    std::size_t RequestsWaiting() const { return pacing_ ? pacing_->waiting() : 0; }
    // Hands the five pages to the handler and reloads its ignore list.
    void AttachPages();
    // The pre-trade guard; TWS's events reach the handler through it (Events()).
    DeskGuard& Guard() { return *guard_; }
    const DeskGuard& Guard() const { return *guard_; }
    TwsEvents& Events() { return *guard_; }
    // Reads [Guard] again (at start, after the Configure dialog); errors go to the log.
    void ReloadGuardSettings();
    // The halt: new orders whose requests still wait in the pacer never go;
    // each reads "Error" with the reason, as a request not sent.
    void DropWaitingNewOrders();
    // Who the next orders come from, for the guard's per-caller limits.
    void SetCaller(std::string caller) { caller_ = std::move(caller); }
    // Why the last SubmitOrder or TransmitOrderById sent nothing: the guard's
    // refusal (outcome Pass when the last one went).
    const GuardVerdict& LastRefusal() const { return lastRefusal_; }
    Settings& GetSettings() { return settings_; }
    Clock& GetClock() { return clock_; }

    PendingOrdersPage& PendingOrders() { return *pendingOrders_; }
    ExecutionsPage& Executions() { return *executions_; }
    PortfolioPage& Portfolio() { return *portfolio_; }
    AccountPage& Account() { return *account_; }
    MessagesPage& Messages() { return *messages_; }
    // The page at a tab index (0 to 4), or null.
    ListPage* PageAt(int index);
    // Every change of any of the five tables so far (ListPage::Revision).
    std::uint64_t Revision() const;

    // Who answers the PANIC question; without one PANIC does nothing.
    void SetPanicConfirmation(PanicConfirmation* confirmation) { panicConfirmation_ = confirmation; }

    // Cancel failed orders during the sweep (toolbar check button). The
    // desk's state listeners hear of every switch.
    bool AutoCancelErrors() const { return autoCancelErrors_; }
    void SetAutoCancelErrors(bool on);

    // --- order operations ---
    BuiltOrder BuildOrder(const OrderParams& params);
    // The order's id, or 0 when the guard refused it (LastRefusal says why):
    // then nothing went to TWS and no row was made or changed.
    int SubmitOrder(const OrderParams& params);
    bool CancelOrderById(int orderId);
    bool TransmitOrderById(int orderId);
    int CancelAllPending(const std::string& ticker);
    int CloseAllPositions(const std::string& ticker);
    // Selected rows of the order table, in any order; applied top to bottom.
    void OnCancelSelected(const std::vector<int>& selectedRows);
    void OnTransmitSelected(const std::vector<int>& selectedRows);
    void OnPanic();
    // PANIC confirmed elsewhere (the dashboard asked the operator to type it).
    void PanicConfirmed();
    // Who is told of the operator's commands; the window reports through
    // ReportOperatorCommand those that do not pass through the desk.
    ListenerList<OperatorListener>& OperatorListeners() { return operatorListeners_; }
    void ReportOperatorCommand(const std::string& command, const std::string& detail = std::string());
    // Sweep of the order table with AutoCancelErrors (the supervisor's refresh tick).
    void Sweep();

    // --- order queries ---
    bool FindPendingOrder(int orderId, Order* order = nullptr);
    std::string OrderStatusText(int orderId, bool checkExecutions);
    std::string LastErrorText(int orderId);
    std::string PendingList(int kind, const std::string& statusFilter);

    // --- what the automation methods read and do ---
    int PositionSize(const std::string& ticker);
    // The portfolio cell under a title (case ignored) read as a number, or nothing.
    CellValue PositionInfo(const std::string& ticker, const std::string& field);
    std::string PositionList();
    std::string AccountValue(const std::string& name);
    // Kind 0: order ids; any other kind: ticker texts built from the rows.
    std::string ExecList(int kind, const std::string& statusFilter);
    // The executions cell under a title: text when it does not start like a number.
    CellValue ExecInfo(int orderId, const std::string& field);
    // -1 clears all pages, 0 to 4 one page; then refills the orders when connected.
    void ClearList(int index);
    bool SetAccount(const std::string& account);
    // Moves the account-updates subscription to another account.
    bool SetInfoAccount(const std::string& account);
    // Open orders, automatic open orders and account updates, when a connection exists.
    void RequestInitialData();
    // After a reconnect: settles the orders whose reports were lost with the
    // connection (TwsHandler::BeginReconcile), asking TWS for this client's
    // executions and then the current time, which ends the round.
    void ReconcileOrders(int clientId);
    // Asks TWS for the current time (the silence watch's probe); the answer
    // is told apart from the end mark of a settling round.
    void AskCurrentTime();
    Connection ConnectionState() const { return handler_.ConnectionState(); }
    // A line in the message log (also for the supervisor's exception guard).
    void Log(const std::string& text, bool highlight) { handler_.Log(text, highlight); }

private:
    // The real client, or the stand-in that reports every request as not connected.
    TwsClient& client() { return client_ ? *client_ : disconnected_; }
    // False when the guard refused it.
    bool TransmitRow(int row);
    // Judges an order about to work at TWS, with the parent and siblings
    // TWS transmits along with it; true when it may go.
    bool passGuard(int orderId, const Contract& contract, const Order& order, bool modification);
    // A settling round; a round that starts again asks for the open orders itself.
    void StartReconcile(int clientId, bool askOpenOrders);
    // Before a request about the order goes out: a cancel or a modification
    // of an order TWS works on becomes the handler's pending change of it
    // (with the order as `sent` for a modification); see TwsHandler::BeginOrderChange.
    void NoteRequestFor(int orderId, OrderChange::Kind kind, const BuiltOrder* sent);
    // The handler's next order id, past any id handed out or held by the tables.
    int TakeNewOrderId();
    // Who the orders placed now come from: the operator while one of the
    // window's commands runs, else a script.
    class OperatorScope;
    // What a row of the order table shows, read from its record (ours
    // first, as the row shows it). A row without a record (only one written
    // around the desk) is read from its cells.
    const OrderRecord* recordAt(int row) const;
    std::string statusAt(int row) const;
    // The order as re-sending it from the row builds it; false: no such row.
    bool readOrderAt(int row, Contract& contract, Order& order) const;
    // The book's record of our order gets `edit`; none: nothing.
    void bookEdit(int orderId, const std::function<void(OrderRecord&)>& edit);
    // The ticker a closing order for a portfolio row goes out with.
    std::string CloseTicker(int row) const;

    Settings& settings_;
    Clock& clock_;
    TwsHandler handler_;
    DisconnectedClient disconnected_;
    TwsClient* client_ = nullptr;
    bool autoCancelErrors_ = false;
    OrderOrigin origin_ = OrderOrigin::Script;
    RequestPacing* pacing_ = nullptr;
    PacingReporter pacingReporter_{handler_};
    PanicConfirmation* panicConfirmation_ = nullptr;
    ListenerList<OperatorListener> operatorListeners_;
    std::unique_ptr<PendingOrdersPage> pendingOrders_;
    std::unique_ptr<ExecutionsPage> executions_;
    std::unique_ptr<PortfolioPage> portfolio_;
    std::unique_ptr<AccountPage> account_;
    std::unique_ptr<MessagesPage> messages_;
    std::unique_ptr<DeskGuard> guard_;
    std::string caller_;
    GuardVerdict lastRefusal_;
    // CloseAllPositions runs: its closing orders are the way out, never judged.
    bool closingAll_ = false;
    std::unordered_set<int> closingIds_;  // orders CloseAllPositions placed
};

}  // namespace ordrelay
