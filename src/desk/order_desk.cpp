#include "desk/order_desk.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <span>

#include "desk/account_page.h"
#include "desk/clock.h"
#include "desk/desk_format.h"
#include "desk/executions_page.h"
#include "desk/list_page.h"
#include "desk/messages_page.h"
#include "desk/order_params.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "desk/wall_clock.h"
#include "desk/ticker.h"

namespace ordrelay {

namespace {

constexpr double MIN_PRICE_STEP = 0.0001;

// Rows as the operator selected them, top to bottom, each once.
std::vector<int> topToBottom(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void appendListItem(std::string& list, const std::string& item) {
    if (!list.empty()) list += ",";
    list += item;
}

}  // namespace

class OrderDesk::OperatorScope {
public:
    explicit OperatorScope(OrderDesk& desk) : desk_(desk), previous_(desk.origin_) {
        desk_.origin_ = OrderOrigin::Operator;
    }
    ~OperatorScope() { desk_.origin_ = previous_; }
    OperatorScope(const OperatorScope&) = delete;
    OperatorScope& operator=(const OperatorScope&) = delete;

private:
    OrderDesk& desk_;
    OrderOrigin previous_;
};

const OrderRecord* OrderDesk::recordAt(int row) const {
    if (row < 0 || row >= pendingOrders_->RowCount()) return nullptr;
    return Book().Find(pendingOrders_->RowData(row));
}

std::string OrderDesk::statusAt(int row) const {
    const OrderRecord* r = recordAt(row);
    return r ? r->status : pendingOrders_->StatusAt(row);
}

bool OrderDesk::readOrderAt(int row, Contract& contract, Order& order) const {
    const OrderRecord* r = recordAt(row);
    if (!r) return pendingOrders_->ReadOrder(row, contract, order, handler_.FaAccount());
    order_rules::OrderAsShown(*r, handler_.FaAccount(), contract, order);
    return true;
}

void OrderDesk::bookEdit(int orderId, const std::function<void(OrderRecord&)>& edit) {
    OrderBook& book = Book();
    if (const OrderRecord* r = book.FindOwn(orderId)) {
        const OrderRecord& changed = book.Change(r->key, r->origin, edit);
        // The row of the id shows ours: its status and error may have changed.
        if (book.Find(orderId) == &changed) pendingOrders_->ShowStatus(changed);
    }
}

OrderDesk::OrderDesk(Settings& settings, Clock& clock)
    : settings_(settings),
      clock_(clock),
      handler_(settings, &clock),
      disconnected_(&handler_),
      pendingOrders_(std::make_unique<PendingOrdersPage>()),
      executions_(std::make_unique<ExecutionsPage>()),
      portfolio_(std::make_unique<PortfolioPage>()),
      account_(std::make_unique<AccountPage>(clock)),
      messages_(std::make_unique<MessagesPage>(clock, settings)),
      guard_(std::make_unique<DeskGuard>(handler_, handler_.Book(), settings)) {
    // Attached from the start so the log works before the first connection attempt.
    AttachPages();
    ReloadGuardSettings();
}

void OrderDesk::ReloadGuardSettings() {
    for (const std::string& error : guard_->Reload())
        Log(std::string(guard_texts::SETTINGS) + ": " + error + " (orders that add exposure are refused)", true);
    if (guard_->guard().halted()) Log(std::string(guard_texts::HALTED) + ": " + guard_->guard().haltReason(), true);
}

void OrderDesk::DropWaitingNewOrders() {
    if (!pacing_) return;
    std::vector<int> dropped;
    const std::size_t n = pacing_->dropWaitingOrders([&](int id) {
        // A new order TWS has never heard of; closing orders are the way out and stay.
        const OrderRecord* r = Book().FindOwn(id);
        if (!r || closingIds_.count(id) != 0 || r->confirmedStatus || r->confirmedOrder) return false;
        if (std::find(dropped.begin(), dropped.end(), id) == dropped.end()) dropped.push_back(id);
        return true;
    });
    if (n == 0) return;
    Log(std::string(guard_texts::HALTED) + ": " + formatInt(static_cast<int>(dropped.size())) +
            " new orders waiting for TWS's message limit were not sent",
        true);
    for (int id : dropped) handler_.RequestNotSent(id, "Not sent: halted");
}

bool OrderDesk::passGuard(int orderId, const Contract& contract, const Order& order, bool modification) {
    lastRefusal_ = GuardVerdict{};
    // TWS transmits a bracket when its last member is transmitted: the
    // parent and every member not yet transmitted go with this one.
    const int parentId = order.parentId;
    static const std::string WINDOW = "window";
    const std::string& caller = origin_ == OrderOrigin::Operator ? WINDOW : caller_;
    // The members as TWS would be shown them are copies; the order itself is judged where it lies.
    std::vector<GuardOrder> members;
    const auto add = [&](const OrderRecord& r) {
        GuardOrder& g = members.emplace_back();
        g.orderId = r.key.orderId;
        g.contract = r.contract;
        g.order = r.order;
        order_rules::OrderAsShown(r, handler_.FaAccount(), g.contract, g.order);
        g.caller = caller;
    };
    const auto untransmitted = [&](const OrderRecord& r) {
        return r.ours(Book().OwnClientId()) && r.key.orderId != orderId &&
               r.status == order_status::NOT_YET_TRANSMITTED;
    };
    if (parentId != 0) {
        if (const OrderRecord* parent = Book().FindOwn(parentId); parent && untransmitted(*parent)) add(*parent);
    }
    const int family = parentId != 0 ? parentId : orderId;
    // The members in the order they were made, from the book's index of
    // untransmitted children: no walk of the whole book on every order.
    std::vector<const OrderRecord*> children;
    Book().ForEachUntransmittedChild(family, [&](const OrderRecord& r) {
        if (r.key.orderId != family && untransmitted(r)) children.push_back(&r);
    });
    std::sort(children.begin(), children.end(),
              [](const OrderRecord* a, const OrderRecord* b) { return a->sequence < b->sequence; });
    for (const OrderRecord* r : children) add(*r);
    std::vector<GuardOrderRef> group(members.begin(), members.end());
    group.emplace_back(orderId, modification, contract, order, caller);

    GuardVerdict verdict = guard_->guard().check(std::span<const GuardOrderRef>(group));
    // The guard judges at once, from what is kept: a price it lacked (or that
    // is getting old) is asked of TWS now, for the next call. A market or stop
    // order refused for want of it says so, and the caller's next try is
    // judged on TWS's snapshot.
    bool fetching = false;
    if (verdict.wantsSnapshot) {
        for (const GuardOrderRef& g : group) fetching = guard_->RequestSnapshot(g.contract) || fetching;
    }
    if (verdict.priceUnknown && fetching) verdict.text += "; the price is being fetched from TWS, call again";
    if (verdict.passed()) {
        if (verdict.shadow) Log(verdict.text, true);
        return true;
    }
    Log(verdict.text, true);
    lastRefusal_ = std::move(verdict);
    return false;
}

OrderDesk::~OrderDesk() = default;

void OrderDesk::SetClient(TwsClient* client) {
    client_ = client;
    handler_.client = client;
    guard_->SetClient(client);
}

void OrderDesk::SetPacing(RequestPacing* pacing) {
    if (pacing_ && pacing_ != pacing) pacing_->setPacingListener(nullptr);
    pacing_ = pacing;
    handler_.pacing = pacing;
    pacingReporter_.setPacing(pacing);
    if (pacing_) pacing_->setPacingListener(&pacingReporter_);
}

void OrderDesk::AttachPages() {
    handler_.AttachPages(pendingOrders_.get(), executions_.get(), portfolio_.get(), account_.get(),
                         messages_.get());
}

ListPage* OrderDesk::PageAt(int index) {
    switch (index) {
        case page_index::PENDING_ORDERS: return pendingOrders_.get();
        case page_index::EXECUTIONS: return executions_.get();
        case page_index::PORTFOLIO: return portfolio_.get();
        case page_index::ACCOUNT: return account_.get();
        case page_index::MESSAGES: return messages_.get();
        default: return nullptr;
    }
}

std::uint64_t OrderDesk::Revision() const {
    return pendingOrders_->Revision() + executions_->Revision() + portfolio_->Revision() + account_->Revision() +
           messages_->Revision();
}

// --- order operations ---

BuiltOrder OrderDesk::BuildOrder(const OrderParams& params) {
    BuiltOrder built;
    Contract& contract = built.contract;
    Order& order = built.order;

    ParseTicker(params.ticker, contract, handler_.futuresMap);
    std::string noAttributes;
    ConvertAttributes(order, noAttributes, false);

    // A pending order is modified under its id; any other id (or a row no
    // longer pending) gives a new order, built on that row's cells if any.
    if (FindPendingOrder(params.orderId, &order)) {
        built.orderId = params.orderId;
    } else {
        built.orderId = TakeNewOrderId();
    }
    order.orderId = built.orderId;

    order.action = params.action;
    order.orderType = params.orderType;
    order.totalQuantity = params.quantity;
    if (params.parentId != 0) order.parentId = params.parentId;
    order.hidden = false;
    order.account = params.account.empty() ? handler_.FaAccount() : params.account;
    if (!params.attributes.empty()) {
        std::string attributes = params.attributes;
        ConvertAttributes(order, attributes, false);
    }
    if (!params.ocaGroup.empty()) order.ocaGroup = params.ocaGroup;
    if (params.ocaType != 0) order.ocaType = params.ocaType;
    if (!params.faParams.empty()) {
        std::string fa = params.faParams;
        ConvertFaParams(order, fa, false);
    } else if (IsAdvisorAccount(order.account)) {
        std::string fa = DEFAULT_FA_PARAMS;
        ConvertFaParams(order, fa, false);
    }
    const double step = params.priceStep <= 0 ? MIN_PRICE_STEP : params.priceStep;
    ApplyTimeInForce(order, params.timeInForce);
    order.lmtPrice = RoundToStep(params.limitPrice, step);
    order.auxPrice = RoundToStep(params.stopPrice, step);
    order.transmit = params.transmit;
    return built;
}

int OrderDesk::TakeNewOrderId() {
    // A script still holds every id handed out, and an id that names a row
    // (an order reported by TWS) is taken as well.
    return handler_.TakeNewOrderId(
        [this](int id) { return pendingOrders_->FindRowByData(id) >= 0 || executions_->FindRowByData(id) >= 0; });
}

void OrderDesk::NoteRequestFor(int orderId, OrderChange::Kind kind, const BuiltOrder* sent) {
    // Only an order that TWS may work on is changed; for any other the
    // request is new, and an older change of that id no longer needs
    // keeping. An order whose own first request still waits for the message
    // limit may go out before the change does: the change notes that.
    const bool held = pacing_ && pacing_->holdsOrderRequest(orderId);
    const int row = pendingOrders_->FindRowByData(orderId);
    // A modification of an untransmitted order is a change too: the order
    // went to TWS, which holds it as it was if the change does not get there.
    const bool modifiesUntransmitted =
        row >= 0 && kind == OrderChange::Kind::Modify && statusAt(row) == order_status::NOT_YET_TRANSMITTED;
    if (row < 0 || (order_status::isSettled(statusAt(row)) && !modifiesUntransmitted)) {
        if (!held) handler_.ForgetOrderChange(orderId);
        return;
    }
    OrderChange change;
    change.kind = kind;
    change.orderItselfHeld = held && !handler_.PendingOrderChange(orderId);
    change.modifyRequests = kind == OrderChange::Kind::Modify ? 1 : 0;
    change.statusBefore = statusAt(row);
    if (const int execRow = executions_->FindRowByData(orderId); execRow >= 0)
        change.execRowBefore = executions_->RecordAt(execRow);
    if (sent) {
        change.contract = sent->contract;
        change.order = sent->order;
    }
    handler_.BeginOrderChange(orderId, std::move(change));
}

int OrderDesk::SubmitOrder(const OrderParams& params) {
    lastRefusal_ = GuardVerdict{};
    const BuiltOrder built = BuildOrder(params);
    const int id = built.orderId;
    // An order kept back (not transmitted) works nowhere yet: it is judged
    // when it is transmitted, with the members of its bracket.
    if (built.order.transmit && !closingAll_) {
        const int row = pendingOrders_->FindRowByData(id);
        const bool working = row >= 0 && statusAt(row) != order_status::NOT_YET_TRANSMITTED;
        if (!passGuard(id, built.contract, built.order, working)) return 0;
    }
    NoteRequestFor(id, OrderChange::Kind::Modify, &built);
    const char* status = built.order.transmit ? order_status::PRE_SUBMITTED : order_status::NOT_YET_TRANSMITTED;

    RememberFuture(built.contract, handler_.futuresMap);
    const bool newRow = pendingOrders_->FindRowByData(id) < 0;
    // The fills of an order come from TWS: a modification leaves them.
    const OrderRecord& record = Book().Change(Book().OwnKey(id), origin_, [&](OrderRecord& r) {
        const bool fresh = r.status.empty();
        if (newRow) order_rules::ShowAfresh(r);
        order_rules::ApplyOrder(r, built.contract, built.order);
        order_rules::ApplyStatus(r, status);
        if (fresh) order_rules::ApplyFill(r, status, 0, built.order.totalQuantity, 0, 0);
    });
    pendingOrders_->Show(record, true);
    if (built.order.transmit) {
        executions_->UpdateOrder(id, built.contract, built.order);
        executions_->UpdateStatus(id, order_status::PRE_SUBMITTED, 0, built.order.totalQuantity, 0, 0, 0, 0, 0);
    }
    client().placeOrder(id, built.contract, built.order);
    client().requestOpenOrders();
    return id;
}

bool OrderDesk::CancelOrderById(int orderId) {
    NoteRequestFor(orderId, OrderChange::Kind::Cancel, nullptr);
    client().cancelOrder(orderId);
    const int row = pendingOrders_->FindRowByData(orderId);
    if (row < 0) return false;
    bookEdit(orderId, [](OrderRecord& r) {
        if (r.status == order_status::NOT_YET_TRANSMITTED || r.status == order_status::NO_STATUS)
            order_rules::ApplyStatus(r, order_status::CANCELLED);
    });
    return true;
}

bool OrderDesk::TransmitRow(int row) {
    Contract contract;
    Order order;
    if (!readOrderAt(row, contract, order)) return true;
    order.transmit = true;
    const int id = pendingOrders_->OrderIdAt(row);
    if (!passGuard(id, contract, order, false)) return false;
    // A transmit is the order's first working request, not a change; the
    // row waits for TWS's report, and the round settles it if none comes.
    handler_.ForgetOrderChange(id);
    handler_.NoteTransmitSent(id);
    client().placeOrder(id, contract, order);
    client().requestOpenOrders();
    executions_->UpdateOrder(id, contract, order);
    bookEdit(id, [](OrderRecord& r) { r.order.transmit = true; });
    return true;
}

bool OrderDesk::TransmitOrderById(int orderId) {
    const int row = pendingOrders_->FindRowByData(orderId);
    if (row < 0) return false;
    const std::string status = statusAt(row);
    lastRefusal_ = GuardVerdict{};
    if (status != order_status::NOT_YET_TRANSMITTED && status != order_status::ERROR) return false;
    return TransmitRow(row);
}

namespace {

// "ids=1001,1002": the order ids of the rows, top to bottom.
std::string selectedIds(const PendingOrdersPage& page, const std::vector<int>& rows) {
    std::string ids;
    for (int row : rows) {
        if (row < 0 || row >= page.RowCount()) continue;
        appendListItem(ids, formatInt(page.OrderIdAt(row)));
    }
    return "ids=" + ids;
}

}  // namespace

void OrderDesk::ReportOperatorCommand(const std::string& command, const std::string& detail) {
    operatorListeners_.notify([&](OperatorListener& l) { l.operatorCommand(command, detail); });
}

void OrderDesk::OnTransmitSelected(const std::vector<int>& selectedRows) {
    const OperatorScope scope(*this);
    const std::vector<int> rows = topToBottom(selectedRows);
    ReportOperatorCommand(operator_commands::TRANSMIT_SELECTED, selectedIds(*pendingOrders_, rows));
    for (int row : rows) {
        if (row < 0 || row >= pendingOrders_->RowCount()) continue;
        if (statusAt(row) == order_status::NOT_YET_TRANSMITTED) TransmitRow(row);
    }
}

void OrderDesk::OnCancelSelected(const std::vector<int>& selectedRows) {
    const OperatorScope scope(*this);
    const std::vector<int> rows = topToBottom(selectedRows);
    ReportOperatorCommand(operator_commands::CANCEL_SELECTED, selectedIds(*pendingOrders_, rows));
    for (int row : rows) {
        if (row < 0 || row >= pendingOrders_->RowCount()) continue;
        const int orderId = pendingOrders_->OrderIdAt(row);
        NoteRequestFor(orderId, OrderChange::Kind::Cancel, nullptr);
        client().cancelOrder(orderId);
        bookEdit(orderId, [](OrderRecord& r) {
            if (r.status == order_status::NOT_YET_TRANSMITTED || r.status == order_status::ERROR)
                r.status = order_status::CANCELLED;
        });
    }
}

int OrderDesk::CancelAllPending(const std::string& ticker) {
    const int count = pendingOrders_->RowCount();
    const bool filtered = !ticker.empty();
    Contract filter;
    if (filtered) ParseTicker(ticker, filter, handler_.futuresMap);

    for (int row = count - 1; row >= 0; --row) {
        if (row >= pendingOrders_->RowCount()) continue;
        if (statusAt(row) == order_status::CANCELLED) continue;
        Contract contract;
        Order order;
        if (!readOrderAt(row, contract, order)) continue;
        if (filtered) {
            const bool sameInstrument =
                (!filter.symbol.empty() && contract.symbol == filter.symbol) ||
                (!filter.localSymbol.empty() && contract.localSymbol == filter.localSymbol);
            if (!sameInstrument || contract.secType != filter.secType || contract.exchange != filter.exchange) {
                continue;
            }
        }
        CancelOrderById(pendingOrders_->OrderIdAt(row));
    }
    return count;
}

std::string OrderDesk::CloseTicker(int row) const {
    // The row's ticker text carries no currency, so a position held in
    // another currency would be closed with a US-dollar contract. Name the
    // currency then (and SMART when the exchange is not known yet, so the
    // currency lands in its own field).
    const PositionRecord& position = portfolio_->RecordAt(row);
    const std::string& currency = position.currency;
    if (currency.empty() || currency == "USD") return portfolio_->TickerAt(row);
    Contract contract;
    contract.secType = position.secType;
    if (contract.secType.empty()) contract.secType = "STK";
    (contract.secType == "STK" ? contract.symbol : contract.localSymbol) = position.symbol;
    contract.exchange = position.exchange;
    if (contract.exchange.empty()) contract.exchange = "SMART";
    contract.currency = currency;
    return TickerText(contract);
}

int OrderDesk::CloseAllPositions(const std::string& ticker) {
    // The way out of every position goes whatever the guard's limits or halt.
    const bool wasClosing = closingAll_;
    closingAll_ = true;
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{closingAll_, wasClosing};
    const int count = portfolio_->RowCount();
    std::vector<int> rows;
    if (ticker.empty()) {
        for (int row = 0; row < count; ++row) rows.push_back(row);
    } else {
        // The rows the position queries report for this ticker, all of them;
        // a ticker that names its currency closes only positions in it.
        Contract filter;
        ParseTicker(ticker, filter, handler_.futuresMap);
        rows = portfolio_->FindRows(filter);
        const std::string currency = NamedCurrency(ticker);
        if (!currency.empty()) {
            std::erase_if(rows, [&](int row) {
                return portfolio_->RecordAt(row).currency != currency;
            });
        }
    }

    for (int row : rows) {
        if (row >= portfolio_->RowCount()) break;
        const int position = portfolio_->PositionAt(row);
        if (position == 0) continue;
        OrderParams params;
        params.orderId = 0;
        params.ticker = CloseTicker(row);
        params.action = position > 0 ? "SELL" : "BUY";
        params.orderType = "MKT";
        const long long size = position > 0 ? static_cast<long long>(position) : -static_cast<long long>(position);
        params.quantity = static_cast<int>(std::min<long long>(size, INT_MAX));
        params.limitPrice = 0;
        params.stopPrice = 0;
        params.timeInForce = "DAY";
        params.transmit = true;
        params.priceStep = 0;
        params.account = portfolio_->AccountAt(row);
        if (const int id = SubmitOrder(params); id > 0) closingIds_.insert(id);
    }
    return count;
}

void OrderDesk::OnPanic() {
    if (!panicConfirmation_ || !panicConfirmation_->Confirm(PANIC_QUESTION)) return;
    PanicConfirmed();
}

void OrderDesk::PanicConfirmed() {
    const OperatorScope scope(*this);
    ReportOperatorCommand(operator_commands::PANIC, "orders=" + formatInt(pendingOrders_->RowCount()) +
                                                        " positions=" + formatInt(portfolio_->RowCount()));
    const int cancelled = CancelAllPending(std::string());
    const int closing = CloseAllPositions(std::string());
    operatorListeners_.notify([&](OperatorListener& l) { l.panicSent(cancelled, closing); });
}

void OrderDesk::SetAutoCancelErrors(bool on) {
    if (on == autoCancelErrors_) return;
    autoCancelErrors_ = on;
    handler_.StateListeners().notify([on](DeskStateListener& l) { l.autoCancelChanged(on); });
}

void OrderDesk::Sweep() {
    pendingOrders_->Sweep(autoCancelErrors_, client());
    // Finished records of earlier days go, as a start would not bring them
    // back; one the order table still shows stays with its row.
    handler_.Book().TurnDay(wall_clock::LocalDay(), [this](const OrderRecord& record) {
        return pendingOrders_->FindRowByData(record.key.orderId) >= 0;
    });
    handler_.ForgetOrdersWithoutRows();
    handler_.ResubscribeIfDue();
    // A settling round whose answers were incomplete starts again on this tick.
    if (client_ && handler_.TakeReconcileRetry()) StartReconcile(handler_.OwnClientId(), true);
}

// --- order queries ---

bool OrderDesk::FindPendingOrder(int orderId, Order* order) {
    if (orderId == 0) return false;
    const int row = pendingOrders_->FindRowByData(orderId);
    if (row < 0) return false;
    if (order) {
        Contract scratch;
        readOrderAt(row, scratch, *order);
    }
    return order_status::isPending(statusAt(row));
}

std::string OrderDesk::OrderStatusText(int orderId, bool checkExecutions) {
    const int row = pendingOrders_->FindRowByData(orderId);
    if (row >= 0) return statusAt(row);
    if (checkExecutions) {
        const int execRow = executions_->FindRowByData(orderId);
        if (execRow >= 0) return executions_->StatusAt(execRow);
    }
    return {};
}

std::string OrderDesk::LastErrorText(int orderId) {
    if (orderId > 0) {
        const int row = pendingOrders_->FindRowByData(orderId);
        if (row < 0) return std::string();
        const OrderRecord* r = recordAt(row);
        return r ? r->lastErrorText() : pendingOrders_->LastErrorAt(row);
    }
    return messages_->RowCount() > 0 ? messages_->CellText(0, MessagesPage::ColMessage) : std::string();
}

std::string OrderDesk::PendingList(int kind, const std::string& statusFilter) {
    std::string list;
    for (int row = 0; row < pendingOrders_->RowCount(); ++row) {
        if (!statusFilter.empty() && !equalsIgnoreCase(statusAt(row), statusFilter)) continue;
        Contract contract;
        Order order;
        readOrderAt(row, contract, order);
        appendListItem(list, kind == 0 ? formatInt(pendingOrders_->OrderIdAt(row)) : TickerText(contract));
    }
    return list;
}

// --- automation support ---

int OrderDesk::PositionSize(const std::string& ticker) {
    Contract contract;
    ParseTicker(ticker, contract, handler_.futuresMap);
    const int row = portfolio_->FindRow(contract);
    return row >= 0 ? portfolio_->PositionAt(row) : 0;
}

CellValue OrderDesk::PositionInfo(const std::string& ticker, const std::string& field) {
    Contract contract;
    ParseTicker(ticker, contract, handler_.futuresMap);
    const int row = portfolio_->FindRow(contract);
    const int column = FieldByTitle(PortfolioPage::FIELDS, field);
    if (row < 0 || column < 0) return std::monostate{};
    // The cell's text read as a number, leniently (a text cell gives 0).
    return readDouble(PortfolioPage::Render(portfolio_->RecordAt(row), column));
}

std::string OrderDesk::PositionList() {
    std::string list;
    for (int row = 0; row < portfolio_->RowCount(); ++row) appendListItem(list, portfolio_->TickerAt(row));
    return list;
}

std::string OrderDesk::AccountValue(const std::string& name) { return account_->FindValue(name); }

std::string OrderDesk::ExecList(int kind, const std::string& statusFilter) {
    std::string list;
    for (int row = 0; row < executions_->RowCount(); ++row) {
        if (!statusFilter.empty() && !equalsIgnoreCase(executions_->StatusAt(row), statusFilter)) continue;
        if (kind == 0) {
            appendListItem(list, formatInt(executions_->OrderIdAt(row)));
            continue;
        }
        // The ticker text of the row, built the way the portfolio builds its tickers.
        const ExecutionRecord& record = executions_->RecordAt(row);
        Contract contract;
        contract.secType = record.secType;
        (contract.secType == "STK" ? contract.symbol : contract.localSymbol) = record.symbol;
        contract.exchange = record.exchange;
        contract.currency = record.currency;
        appendListItem(list, TickerText(contract));
    }
    return list;
}

CellValue OrderDesk::ExecInfo(int orderId, const std::string& field) {
    const int row = executions_->FindRowByData(orderId);
    const int column = FieldByTitle(ExecutionsPage::FIELDS, field);
    if (row < 0 || column < 0) return std::monostate{};
    // Scripts get the cell's text read as the table shows it: a number when
    // it starts as one (an empty cell too), else the text.
    const std::string text = ExecutionsPage::Render(executions_->RecordAt(row), column);
    if (column != 0 && !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0]))) return text;
    return readDouble(text);
}

void OrderDesk::ClearList(int index) {
    if (index == -1) {
        for (int i = 0; i < page_index::COUNT; ++i) PageAt(i)->ClearRows();
    } else if (ListPage* page = PageAt(index)) {
        page->ClearRows();
    }
    if (handler_.ConnectionState() != Connection::Closed) client().requestOpenOrders();
}

bool OrderDesk::SetAccount(const std::string& account) {
    handler_.SetFaAccount(account);
    return true;
}

bool OrderDesk::SetInfoAccount(const std::string& account) {
    client().requestAccountUpdates(false, handler_.UpdatesAccount());
    handler_.SetUpdatesAccount(account);
    RequestInitialData();
    return true;
}

void OrderDesk::ReconcileOrders(int clientId) { StartReconcile(clientId, false); }

void OrderDesk::StartReconcile(int clientId, bool askOpenOrders) {
    if (!client_ || handler_.ConnectionState() == Connection::Closed) return;
    if (!handler_.BeginReconcile(clientId)) return;
    // The first round follows the connection's own open-orders request.
    if (askOpenOrders) client_->requestOpenOrders();
    ExecutionFilter filter;
    filter.clientId = clientId;
    client_->requestExecutions(filter);
    AskCurrentTime();
}

void OrderDesk::AskCurrentTime() {
    handler_.NoteCurrentTimeAsked();
    client().requestCurrentTime();
}

void OrderDesk::RequestInitialData() {
    if (!client_ || handler_.ConnectionState() == Connection::Closed) return;
    client_->requestOpenOrders();
    client_->requestAutoOpenOrders(true);
    client_->requestAccountUpdates(true, handler_.UpdatesAccount());
}

}  // namespace ordrelay
