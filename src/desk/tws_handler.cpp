#include "desk/tws_handler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <utility>

#include "desk/account_page.h"
#include "desk/clock.h"
#include "desk/desk_format.h"
#include "desk/disconnected_client.h"
#include "desk/executions_page.h"
#include "desk/messages_page.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "protocol/client_error.h"
#include "protocol/tws_codes.h"

namespace ordrelay {

namespace {

// Codes that never reach the log: the client's unknown-message report and
// TWS's "market data farm connected" notices.
bool isSkipped(int code) {
    return code == client_errors::UNKNOWN_ID.code || code == tws_codes::MARKET_DATA_FARM_OK ||
           code == tws_codes::HISTORICAL_DATA_FARM_INACTIVE;
}

// Connectivity lost or restored, a port reset, a taken account subscription:
// what TWS knows may have moved, so the portfolio is rebuilt and the orders settled.
bool isResetCode(int code) {
    using namespace tws_codes;
    return code == IB_LOST || code == IB_RESTORED_DATA_LOST || code == IB_RESTORED || code == PORT_RESET ||
           code == ACCOUNT_SUBSCRIPTION_TAKEN;
}

// The protocol client's own catalogue (its socket and request failures).
bool isClientCode(int code) { return (code >= 501 && code <= 509) || (code >= 520 && code <= 531); }

constexpr int ACCOUNT_DATA_ERROR = tws_codes::ACCOUNT_DATA_ERROR;
constexpr int COULD_NOT_CONNECT = client_errors::CONNECT_FAIL.code;
constexpr int NOT_CONNECTED = client_errors::NOT_CONNECTED.code;
constexpr int PACING_VIOLATION = tws_codes::PACING_VIOLATION;
// How often a settling round whose answers were incomplete starts again.
constexpr int MAX_RECONCILE_RETRIES = 3;

}  // namespace

TwsHandler::TwsHandler(Settings& settings, const Clock* clock) : settings_(settings), clock_(clock) {}

TwsHandler::~TwsHandler() = default;

void TwsHandler::showOrder(int orderId) {
    if (!pendingOrdersPage) return;
    if (const OrderRecord* record = book_.Find(orderId)) pendingOrdersPage->Show(*record);
}

void TwsHandler::showStatus(int orderId) {
    if (!pendingOrdersPage) return;
    if (const OrderRecord* record = book_.Find(orderId)) pendingOrdersPage->ShowStatus(*record);
}

void TwsHandler::AttachPages(PendingOrdersPage* pendingOrders, ExecutionsPage* executions,
                             PortfolioPage* portfolio, AccountPage* account, MessagesPage* messages) {
    ReloadIgnoreList();
    pendingOrdersPage = pendingOrders;
    executionsPage = executions;
    portfolioPage = portfolio;
    accountPage = account;
    messagesPage = messages;
}

void TwsHandler::ReloadIgnoreList() {
    ignoreList = ParseIgnoreList(settings_.readText(settings_keys::SECTION, settings_keys::IGNORE_LIST,
                                                    settings_keys::DEFAULT_IGNORE_LIST));
}

std::vector<unsigned> TwsHandler::ParseIgnoreList(const std::string& text) {
    std::vector<unsigned> codes;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // strtol rather than atoi: a huge number is clamped instead of undefined.
        errno = 0;
        long value = std::strtol(piece.c_str(), nullptr, 10);
        if (value > 0 && value <= INT_MAX && errno == 0) codes.push_back(static_cast<unsigned>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return codes;
}

bool TwsHandler::IsIgnored(int code) const {
    if (code <= 0) return false;
    for (unsigned ignored : ignoreList) {
        if (ignored == static_cast<unsigned>(code)) return true;
    }
    return false;
}

void TwsHandler::Log(const std::string& text, bool highlight, int id, int code) {
    if (messagesPage) messagesPage->AddMessage(text, highlight, id, code);
}

void TwsHandler::SetConnectionState(Connection state) {
    const Connection previous = connectionState_;
    if (state == previous) return;
    connectionState_ = state;
    if (state == Connection::Connecting) attemptConnected_ = false;
    if (state >= Connection::Connected) attemptConnected_ = true;
    // What TWS said of IB's servers held for that connection only.
    if (state < Connection::Connected) setIbServersLost(false);
    stateListeners_.notify([&](DeskStateListener& l) { l.connectionStateChanged(previous, state); });
}

void TwsHandler::setIbServersLost(bool lost) {
    if (lost == ibServersLost_) return;
    ibServersLost_ = lost;
    stateListeners_.notify([lost](DeskStateListener& l) { l.ibServersChanged(lost); });
}

void TwsHandler::tellAccountsChanged() {
    stateListeners_.notify([](DeskStateListener& l) { l.accountsChanged(); });
}

void TwsHandler::SetFaAccount(const std::string& account) {
    if (account == faAccount_) return;
    faAccount_ = account;
    tellAccountsChanged();
}

void TwsHandler::SetUpdatesAccount(const std::string& account) {
    if (account == updatesAccount_) return;
    updatesAccount_ = account;
    tellAccountsChanged();
}

bool TwsHandler::IsPaperAccountList(const std::string& accounts) {
    std::size_t start = 0;
    while (start <= accounts.size()) {
        std::size_t end = accounts.find(',', start);
        if (end == std::string::npos) end = accounts.size();
        std::size_t i = start;
        while (i < end && accounts[i] == ' ') ++i;
        if (i < end && accounts[i] == 'D') return true;
        start = end + 1;
    }
    return false;
}

bool TwsHandler::UsesPaperAccount() const {
    auto startsWithD = [](const std::string& account) { return !account.empty() && account[0] == 'D'; };
    return IsPaperAccountList(accountList_) || startsWithD(faAccount_) || startsWithD(updatesAccount_);
}

void TwsHandler::SetAccountList(const std::string& accounts) {
    if (accounts == accountList_) return;
    accountList_ = accounts;
    tellAccountsChanged();
}

// --- events that act ---

void TwsHandler::onOrderStatus(int orderId, const std::string& status, int filled, int remaining,
                               double avgFillPrice, int permId, int parentId, double lastFillPrice, int clientId,
                               const std::string& /*whyHeld*/) {
    orderIds_.NoteReported(orderId);
    // Another client's order under an id of ours has a record of its own,
    // and nothing of ours is touched by its reports.
    const bool shown = reportedIsShown(orderId, clientId);
    if (shown) {
        NoteReportedBy(orderId, clientId);
        reconciler_.NoteReported(orderId);
    }
    // An error this program inferred gives way to what TWS says; so does the
    // error of an order transmitted since (a transmit after a 504 is TWS's
    // to answer, and a working order must not read as dead).
    const bool transmittedSince = shown && transmitted_.erase(orderId) > 0;
    const bool inferredError = shown && (reconciler_.TakeInferredError(orderId) || transmittedSince);
    bookReported(orderId, clientId, [&](OrderRecord& r) {
        if (inferredError) order_rules::LiftError(r, status);
        order_rules::ApplyStatus(r, status);
        order_rules::ApplyFill(r, status, filled, remaining, avgFillPrice, lastFillPrice);
        if (permId != 0) r.permId = permId;
        r.confirmedStatus = status;
    });
    if (!shown) return;
    showStatus(orderId);
    if (executionsPage) {
        executionsPage->UpdateStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                                     lastFillPrice, clientId);
    }
    ChangeReportedStatus(orderId, status);
}

void TwsHandler::onOpenOrder(int orderId, const Contract& contract, const Order& order,
                             const OrderState& /*orderState*/) {
    orderIds_.NoteReported(orderId);
    // Another client's order under an id of ours has a record of its own,
    // and nothing of ours is touched by its reports.
    const bool shown = reportedIsShown(orderId, order.clientId);
    if (shown) NoteReportedBy(orderId, order.clientId);
    ResendLostCancel(orderId, order.clientId);
    RememberFuture(contract, futuresMap);
    const bool newRow = shown && pendingOrdersPage && pendingOrdersPage->FindRowByData(orderId) < 0;
    const OrderRecord& reported = bookReported(orderId, order.clientId, [&](OrderRecord& r) {
        if (newRow) order_rules::ShowAfresh(r);
        order_rules::ApplyOrder(r, contract, order);
        r.confirmedContract = contract;
        r.confirmedOrder = order;
        if (order.permId != 0) r.permId = order.permId;
    });
    if (!shown) return;
    reconciler_.NoteReported(orderId);
    if (reconciler_.Active()) listedInRound_.insert(orderId);
    // The report brings the order's row back.
    if (newRow)
        pendingOrdersPage->Show(reported, true);
    else
        showOrder(orderId);
    if (executionsPage) executionsPage->UpdateOrder(orderId, contract, order);
    ChangeReportedOrder(orderId, order);
}

void TwsHandler::ResendLostCancel(int orderId, int clientId) {
    if (!client || clientId != book_.OwnClientId()) return;
    const OrderRecord* r = book_.FindOwn(orderId);
    if (!r || r->status != order_status::CANCELLED || r->lastError.code == order_status::CANCELLED_CODE) return;
    if (r->confirmedStatus == order_status::CANCELLED || r->confirmedStatus == order_status::PENDING_CANCEL) return;
    // Once a connection: a second listing may answer a request made before
    // the cancel went, and a second cancel would be refused as an error.
    if (!cancelsResent_.insert(orderId).second) return;
    // The row was cancelled here, before TWS's word (an order not yet
    // transmitted), and TWS still lists the order: the cancel went with the
    // connection or was never sent. Sent again, TWS comes to agree with the row.
    Log("ID=" + std::to_string(orderId) + ". " + std::string(CANCEL_SENT_AGAIN), false, orderId);
    client->cancelOrder(orderId);
}

void TwsHandler::onNextValidId(int orderId) {
    closeReasonLogged_ = false;
    SetConnectionState(Connection::Connected);
    orderIds_.SetNext(orderId);
    Log("Connection established OK. Next Order Id=" + std::to_string(orderId), false);
}

void TwsHandler::onConnectionClosed() {
    // A connection TWS refused with a reason of its own (a client id in use)
    // was never up: that reason says more than the generic line, and stays
    // what GetLastError(0) returns; retries then repeat it as one row.
    if (!closeReasonLogged_) Log("ID=-1. Error 0. Connection to TWS has closed", true);
    closeReasonLogged_ = false;
    connectionGone();
}

void TwsHandler::OnConnectionDropped() {
    closeReasonLogged_ = false;
    connectionGone();
}

void TwsHandler::connectionGone() {
    SetConnectionState(Connection::Closed);
    untransmittedInDoubt_ = true;
    cancelsResent_.clear();
    changes_.ForEachId([&](int orderId) {
        if (const OrderChange* change = changes_.Find(orderId); change->kind == OrderChange::Kind::Cancel)
            cancelsInDoubt_.insert(orderId);
    });
    reconciler_.Abort();
    ResetTimeAsks();
    // The next connection subscribes afresh.
    resubscribeDue_ = false;
}

void TwsHandler::onSystemError(const std::string& text, int /*osErrorCode*/) { Log(text, true); }

void TwsHandler::onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                                const std::string& accountName) {
    if (accountPage) accountPage->SetValue(key, value, currency, accountName);
}

void TwsHandler::onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                                  double averageCost, double unrealizedPnl, double realizedPnl,
                                  const std::string& accountName) {
    if (!portfolioPage) return;
    // Without a client the row is still kept current; the exchange stays unknown.
    DisconnectedClient silent;
    portfolioPage->UpdatePosition(contract, position, marketPrice, marketValue, averageCost, unrealizedPnl,
                                  realizedPnl, accountName, client ? *client : silent);
}

void TwsHandler::onContractDetails(const ContractDetails& details) {
    if (portfolioPage) portfolioPage->SetExchange(details.summary);
}

void TwsHandler::onManagedAccounts(const std::string& accountsList) {
    // The three codes change together; listeners hear of them once.
    std::string fa = accountsList.substr(0, accountsList.find(','));
    std::string updates = fa.empty() ? updatesAccount_ : fa + "A";
    std::string list = fa.empty() ? accountsList : updates + "," + accountsList;
    const bool changed = fa != faAccount_ || updates != updatesAccount_ || list != accountList_;
    faAccount_ = std::move(fa);
    updatesAccount_ = std::move(updates);
    accountList_ = std::move(list);
    if (changed) tellAccountsChanged();
    if (!faAccount_.empty() && client) client->requestAccountUpdates(true, updatesAccount_);
    Log("Using FA account " + faAccount_, false);
    Log("Available accounts: " + accountList_, false);
}

void TwsHandler::onError(int id, int code, std::string message) {
    if (connectionState_ == Connection::Connected) SetConnectionState(Connection::ConnectedSpoken);
    if (code == COULD_NOT_CONNECT || code == NOT_CONNECTED) connectionGone();
    ReportError(id, code, std::move(message), false);
}

void TwsHandler::RequestNotSent(int id) {
    // The newest request, refused by the queue: never an order's own request
    // behind a change of it.
    ReportError(id, client_errors::NOT_CONNECTED.code, std::string(client_errors::NOT_CONNECTED.text), true);
}

void TwsHandler::RequestNotSent(int id, const std::string& why) {
    ReportError(id, client_errors::NOT_CONNECTED.code, why, false);
}

void TwsHandler::ReportError(int id, int code, const std::string& message, bool newestRequest) {
    if (isSkipped(code)) return;
    if (code == ACCOUNT_DATA_ERROR && message.find("ReqAcctData") != std::string::npos &&
        accountList_.find(faAccount_) != std::string::npos) {
        return;
    }

    if (code == tws_codes::IB_LOST) setIbServersLost(true);
    if (code == tws_codes::IB_RESTORED || code == tws_codes::IB_RESTORED_DATA_LOST) setIbServersLost(false);
    if (isResetCode(code)) RefreshAfterNotice(code);

    const std::string idText = std::to_string(id);
    const std::string codeText = std::to_string(code);
    if (IsIgnored(code)) {
        Log("ID=" + idText + ". Error (ignored) " + codeText + ". " + message, true, id, code);
        closeReasonLogged_ = false;
        return;
    }
    Log("ID=" + idText + ". Error " + codeText + ". " + message, true, id, code);
    // The client's own codes tell of the socket, not of TWS's reasons.
    closeReasonLogged_ = id == -1 && !isClientCode(code) && connectionState_ < Connection::Connected;
    // A request refused for TWS's rate or never sent leaves the order as TWS
    // last confirmed it; any other error for the order is TWS's answer.
    if (code == NOT_CONNECTED || code == PACING_VIOLATION) {
        if (id == -1) {
            UnaddressedRequestRefused(code, message);
            return;
        }
        if (IsOrderItselfRefused(id, code, newestRequest)) {
            if (ModificationPlacesOrder(id, code, message)) return;
        } else if (RefuseOrderChange(id, code, message) || KeepKnownOrder(id, code, message) ||
                   KeepUntransmittedOrder(id, code, message)) {
            return;
        }
    }
    ChangeAnswered(id);
    // TWS's own error about the order is no longer an inferred one, and its
    // transmit is answered: a later status does not lift this error.
    reconciler_.ForgetInferredError(id);
    transmitted_.erase(id);
    if (executionsPage) executionsPage->MarkCancelled(id, code, message);
    bookEdit(id, [&](OrderRecord& r) { order_rules::ApplyError(r, code, message); });
}

// --- TWS's notices ---

std::chrono::steady_clock::time_point TwsHandler::now() const {
    return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

void TwsHandler::RefreshAfterNotice(int code) {
    if (!client) return;
    if (code != tws_codes::ACCOUNT_SUBSCRIPTION_TAKEN || MayTakeSubscriptionBack()) Resubscribe();
    // The order table stays: emptied, it would lose what only this program
    // knows (a refusal's reason, an order not yet transmitted). The round
    // settles what TWS no longer lists, as after a reconnect.
    const bool round = BeginReconcile(ownClientId_);
    client->requestOpenOrders();
    if (!round) return;
    ExecutionFilter filter;
    filter.clientId = ownClientId_;
    client->requestExecutions(filter);
    NoteCurrentTimeAsked();
    client->requestCurrentTime();
}

void TwsHandler::Resubscribe() {
    // TWS sends every position again.
    if (portfolioPage) portfolioPage->ClearRows();
    client->requestAccountUpdates(true, updatesAccount_);
}

bool TwsHandler::MayTakeSubscriptionBack() {
    const auto t = now();
    if (subscriptionTakenBackAt_ && t - *subscriptionTakenBackAt_ < ACCOUNT_RESUBSCRIBE_INTERVAL) {
        resubscribeDue_ = true;
        const auto wait = std::chrono::ceil<std::chrono::seconds>(ACCOUNT_RESUBSCRIBE_INTERVAL -
                                                                  (t - *subscriptionTakenBackAt_));
        Log("Another API client took the account subscription again: subscribing again in " +
                std::to_string(wait.count()) + " s, at most once a minute",
            false);
        return false;
    }
    subscriptionTakenBackAt_ = t;
    resubscribeDue_ = false;
    return true;
}

void TwsHandler::ResubscribeIfDue() {
    if (!resubscribeDue_ || !client || connectionState_ < Connection::Connected) return;
    const auto t = now();
    if (subscriptionTakenBackAt_ && t - *subscriptionTakenBackAt_ < ACCOUNT_RESUBSCRIBE_INTERVAL) return;
    subscriptionTakenBackAt_ = t;
    resubscribeDue_ = false;
    Log("Subscribing to account updates again (another API client had taken the subscription)", false);
    Resubscribe();
}

// --- events without an effect on the desk ---

void TwsHandler::onTickPrice(int, int, double, int) {}
void TwsHandler::onTickSize(int, int, int) {}
void TwsHandler::onTickOptionComputation(int, int, double, double, double, double) {}
void TwsHandler::onTickGeneric(int, int, double) {}
void TwsHandler::onTickString(int, int, const std::string&) {}
void TwsHandler::onTickEfp(int, int, double, const std::string&, double, int, const std::string&, double,
                           double) {}
void TwsHandler::onAccountTime(const std::string&) {}
void TwsHandler::onBondContractDetails(const ContractDetails&) {}
void TwsHandler::onDepthUpdate(int, int, int, int, double, int) {}
void TwsHandler::onDepthUpdateL2(int, int, std::string, int, int, double, int) {}
void TwsHandler::onNewsBulletin(int, int, const std::string&, const std::string&) {}
void TwsHandler::onFaData(int, const std::string&) {}
void TwsHandler::onHistoricalBar(int, const std::string&, double, double, double, double, int, int, double,
                                 bool) {}
void TwsHandler::onScannerParameters(const std::string&) {}
void TwsHandler::onScannerRow(int, int, const ContractDetails&, const std::string&, const std::string&,
                              const std::string&, const std::string&) {}
void TwsHandler::onScannerEnd(int) {}
void TwsHandler::onRealtimeBar(int, int, double, double, double, double, int, double, int) {}

// --- settling orders after a reconnect ---

void TwsHandler::onExecutionDetails(int orderId, const Contract&, const Execution& execution) {
    // Fills that arrive later and cover an order settled as an error by
    // inference show it filled after all.
    if (auto covered = reconciler_.NoteExecution(orderId, execution)) {
        bookEdit(orderId, [](OrderRecord& r) { order_rules::LiftError(r, order_status::FILLED); });
        SettleAsFilled(*covered, "as TWS's executions show");
    }
}

void TwsHandler::onCurrentTime(int) {
    if (timeAsksOutstanding_ > 0) --timeAsksOutstanding_;
    if (!reconciler_.Active()) return;
    // An answer to a request sent before the round's own.
    if (roundMarkAhead_ > 0) {
        --roundMarkAhead_;
        return;
    }
    SettleUnreportedOrders();
}

void TwsHandler::ResetTimeAsks() {
    timeAsksOutstanding_ = 0;
    roundMarkAhead_ = 0;
}

bool TwsHandler::BeginReconcile(int clientId) {
    if (!pendingOrdersPage) return false;
    ownClientId_ = clientId;
    book_.SetOwnClientId(clientId);
    roundMarkAhead_ = timeAsksOutstanding_;
    listedInRound_.clear();
    return reconciler_.Begin(*pendingOrdersPage, clientId, [this](int orderId, const std::string& status) {
        if (IsOtherClientsOrder(orderId)) return false;
        if (!order_status::isSettled(status)) return true;
        if (status != order_status::NOT_YET_TRANSMITTED) return false;
        // TWS forgets what it never transmitted when it restarts, and a
        // connection that went may have been a restart: until a full round
        // has settled them, untransmitted orders are TWS's to list. A notice
        // on a connection that stayed up restarts nothing.
        return transmitted_.count(orderId) != 0 || untransmittedInDoubt_;
    });
}

bool TwsHandler::TakeReconcileRetry() {
    const bool wanted = reconcileRetryWanted_;
    reconcileRetryWanted_ = false;
    return wanted && connectionState_ != Connection::Closed;
}

void TwsHandler::UnaddressedRequestRefused(int code, const std::string& message) {
    // Which request it was is not known: a current-time request among them
    // will not be answered, and the count starts afresh.
    ResetTimeAsks();
    if (!reconciler_.Active()) return;
    reconciler_.Abort();
    const std::string why = "TWS did not answer all of its requests (" + std::to_string(code) + ". " + message + ")";
    if (reconcileRetries_ < MAX_RECONCILE_RETRIES) {
        ++reconcileRetries_;
        reconcileRetryWanted_ = true;
        Log("Settling orders after the reconnect starts again: " + why, false);
    } else {
        Log("Settling orders after the reconnect ends without settling anything: " + why, true);
    }
}

void TwsHandler::SettleAsFilled(const OrderReconciler::Outcome& o, const char* how) {
    if (executionsPage)
        executionsPage->UpdateStatus(o.orderId, order_status::FILLED, o.filled, 0, o.avgPrice, 0, 0, o.lastPrice, 0);
    bookEdit(o.orderId, [&](OrderRecord& r) {
        order_rules::ApplyStatus(r, order_status::FILLED);
        order_rules::ApplyFill(r, order_status::FILLED, o.filled, 0, o.avgPrice, o.lastPrice);
    });
    Log("ID=" + std::to_string(o.orderId) + ". Filled, " + how + ": " + std::to_string(o.filled) + " at " +
            formatExact(o.avgPrice),
        false, o.orderId);
}

void TwsHandler::SettleUnreportedOrders() {
    if (!pendingOrdersPage) {
        reconciler_.Abort();
        return;
    }
    reconcileRetries_ = 0;
    untransmittedInDoubt_ = false;
    ResendCancelsLostWithConnection();
    RestoreUnchangedUntransmitted();
    for (OrderReconciler::Outcome o : reconciler_.Finish(*pendingOrdersPage)) {
        // A modification that may not have reached TWS: fills that cover the
        // quantity TWS last confirmed also mean the order is filled.
        const OrderChange* change = changes_.Find(o.orderId);
        if (change && change->kind == OrderChange::Kind::Modify && change->orderBefore) {
            const int confirmed = change->orderBefore->totalQuantity;
            if (confirmed > 0 && o.filled >= confirmed && o.filled < o.quantity) o.quantity = confirmed;
        }
        if (o.fullyFilled()) {
            SettleAsFilled(o, "as TWS's executions show after the reconnect");
            continue;
        }
        const int row = pendingOrdersPage->FindRowByData(o.orderId);
        const bool neverTransmitted = row >= 0 &&
                                      pendingOrdersPage->StatusAt(row) == order_status::NOT_YET_TRANSMITTED &&
                                      transmitted_.count(o.orderId) == 0;
        const std::string message =
            neverTransmitted
                ? std::string("TWS no longer has this untransmitted order (lost when TWS restarted, or never "
                              "received); Transmit places it again")
                : "TWS no longer reports this order: rejected, cancelled or never received (filled " +
                      std::to_string(o.filled) + " of " + std::to_string(o.quantity) + ")";
        Log("ID=" + std::to_string(o.orderId) + ". Error 0. " + message, true, o.orderId);
        bookEdit(o.orderId, [&](OrderRecord& r) { order_rules::ApplyError(r, 0, message); });
        reconciler_.NoteInferredError(o);
    }
}

void TwsHandler::RestoreUnchangedUntransmitted() {
    // TWS answered the round after every request it got on the connection
    // before: a modification of an untransmitted order that it lists without
    // the change (and, untransmitted, without a status) never reached it.
    std::vector<int> lost;
    for (int orderId : listedInRound_) {
        const OrderChange* change = changes_.Find(orderId);
        if (change && change->kind == OrderChange::Kind::Modify &&
            change->statusBefore == order_status::NOT_YET_TRANSMITTED &&
            !(pacing && pacing->holdsOrderRequest(orderId)))
            lost.push_back(orderId);
    }
    listedInRound_.clear();
    for (int orderId : lost) {
        if (!RefuseOrderChange(orderId, 0, std::string(CHANGE_NEVER_REACHED_TWS))) continue;
        Log("ID=" + std::to_string(orderId) + ". Error 0. " + CHANGE_NEVER_REACHED_TWS, true, orderId);
    }
}

void TwsHandler::ResendCancelsLostWithConnection() {
    // TWS answered the round after every request it got on the connections
    // before: an order it lists as working, with a cancel from then still
    // unanswered, never got that cancel.
    std::vector<int> lost;
    for (int orderId : cancelsInDoubt_) {
        const OrderChange* change = changes_.Find(orderId);
        const OrderRecord* r = book_.FindOwn(orderId);
        if (!change || change->kind != OrderChange::Kind::Cancel || !r || listedInRound_.count(orderId) == 0) continue;
        if (pacing && pacing->holdsOrderRequest(orderId)) continue;
        if (order_status::isSettled(r->status)) continue;
        lost.push_back(orderId);
    }
    cancelsInDoubt_.clear();
    if (!client) return;
    std::sort(lost.begin(), lost.end());
    for (int orderId : lost) {
        Log("ID=" + std::to_string(orderId) + ". " + CANCEL_LOST_WITH_CONNECTION, false, orderId);
        client->cancelOrder(orderId);
    }
}

bool TwsHandler::IsOtherClientsOrder(int orderId) const {
    auto it = reportedBy_.find(orderId);
    return it != reportedBy_.end() && it->second != ownClientId_ && it->second != OWN_RESTORED;
}

void TwsHandler::ForgetOrdersWithoutRows() {
    auto gone = [this](int orderId) { return !pendingOrdersPage || pendingOrdersPage->FindRowByData(orderId) < 0; };
    std::vector<int> forgotten;
    changes_.ForgetIf([&](int orderId) {
        if (!gone(orderId)) return false;
        forgotten.push_back(orderId);
        return true;
    });
    for (int orderId : forgotten) syncChange(orderId);
    reconciler_.ForgetIf(gone);
    std::erase_if(reportedBy_, [&](const auto& e) { return gone(e.first); });
    std::erase_if(transmitted_, gone);
}

void TwsHandler::BeginOrderChange(int orderId, OrderChange change) {
    if (const OrderRecord* r = book_.FindOwn(orderId)) {
        change.contractBefore = r->contract;
        change.orderBefore = r->order;
    }
    // A request sent on this connection is TWS's to answer.
    cancelsInDoubt_.erase(orderId);
    changes_.Begin(orderId, std::move(change));
    syncChange(orderId);
}

void TwsHandler::ChangeAnswered(int orderId) {
    if (!pacing || !pacing->holdsOrderRequest(orderId)) {
        changes_.Forget(orderId);
        syncChange(orderId);
    }
}

void TwsHandler::syncChange(int orderId) {
    const OrderRecord* r = book_.FindOwn(orderId);
    if (!r) return;
    const OrderChange* change = changes_.Find(orderId);
    const std::optional<OrderChange::Kind> kind =
        change ? std::optional<OrderChange::Kind>(change->kind) : std::nullopt;
    if (r->changeInFlight == kind) return;
    book_.Change(r->key, r->origin, [&](OrderRecord& record) { record.changeInFlight = kind; });
}

bool TwsHandler::reportedIsShown(int orderId, int clientId) const {
    if (clientId == book_.OwnClientId()) return true;
    const OrderRecord* shown = book_.Find(orderId);
    return !shown || shown->key.clientId != book_.OwnClientId();
}

const OrderRecord& TwsHandler::bookReported(int orderId, int clientId,
                                             const std::function<void(OrderRecord&)>& edit) {
    const OrderKey key{clientId, orderId};
    const bool ours = clientId == book_.OwnClientId();
    // A restored order of another client takes the client id TWS gives it.
    if (!ours && !book_.Find(key)) book_.Rekey(OrderKey{UNKNOWN_OTHER_CLIENT, orderId}, key);
    return book_.Change(key, ours ? OrderOrigin::Tws : OrderOrigin::OtherClient, edit);
}

namespace {

bool samePrice(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); }

// TWS reports the order with the values the modification sent.
bool confirms(const Order& sent, const Order& reported) {
    return sent.totalQuantity == reported.totalQuantity && samePrice(sent.lmtPrice, reported.lmtPrice) &&
           samePrice(sent.auxPrice, reported.auxPrice) && equalsIgnoreCase(sent.orderType, reported.orderType) &&
           equalsIgnoreCase(sent.action, reported.action);
}

std::optional<ExecutionRecord> execRecordOf(const ExecutionsPage& page, int orderId) {
    const int row = page.FindRowByData(orderId);
    if (row < 0) return std::nullopt;
    return page.RecordAt(row);
}

}  // namespace

void TwsHandler::ChangeReportedStatus(int orderId, const std::string& status) {
    OrderChange* change = changes_.Find(orderId);
    if (!change) return;
    const bool finished = status == order_status::FILLED || status == order_status::CANCELLED;
    const bool cancelConfirmed = change->kind == OrderChange::Kind::Cancel && status == order_status::PENDING_CANCEL;
    if (finished || cancelConfirmed) {
        ChangeAnswered(orderId);
        return;
    }
    change->statusBefore = status;
    if (executionsPage) change->execRowBefore = execRecordOf(*executionsPage, orderId);
}

void TwsHandler::ChangeReportedOrder(int orderId, const Order& order) {
    OrderChange* change = changes_.Find(orderId);
    if (!change) return;
    if (change->kind == OrderChange::Kind::Modify && confirms(change->order, order)) {
        ChangeAnswered(orderId);
        return;
    }
    // The order as TWS still has it (an older report, or the change has not
    // reached it yet): the row shows it now, and so will a refusal.
    if (executionsPage) change->execRowBefore = execRecordOf(*executionsPage, orderId);
    if (const OrderRecord* r = book_.FindOwn(orderId); r && r->status != order_status::ERROR) {
        change->contractBefore = r->contract;
        change->orderBefore = r->order;
    }
}

bool TwsHandler::RefuseOrderChange(int orderId, int code, const std::string& message) {
    const OrderChange* change = changes_.Find(orderId);
    if (!change) return false;
    const OrderChange before = *change;
    // Another request for the order still to be refused finds it too.
    ChangeAnswered(orderId);
    // Whether the order's row showed it pending, before it is put back.
    const int row = pendingOrdersPage ? pendingOrdersPage->FindRowByData(orderId) : -1;
    const bool shownPending = row >= 0 && order_status::isPending(pendingOrdersPage->StatusAt(row));
    if (const OrderRecord* r = book_.FindOwn(orderId); r && order_status::isPending(r->status)) {
        book_.Change(r->key, r->origin, [&](OrderRecord& record) {
            if (before.contractBefore) record.contract = *before.contractBefore;
            if (before.orderBefore) record.order = *before.orderBefore;
            order_rules::KeepStatusWithError(record, before.statusBefore, code, message);
        });
        showOrder(orderId);
    }
    if (!shownPending) return false;
    if (executionsPage) {
        const int execRow = executionsPage->FindRowByData(orderId);
        if (before.execRowBefore && execRow >= 0) {
            executionsPage->Restore(execRow, *before.execRowBefore);
        } else if (!before.execRowBefore && execRow >= 0) {
            executionsPage->DeleteRow(execRow);  // the change made it; TWS never knew of it
        }
    }
    return true;
}

bool TwsHandler::IsOrderItselfRefused(int orderId, int code, bool newestRequest) const {
    if (IsKnownToTws(orderId)) return false;
    // TWS answers in order: a refusal before any report of the order is the
    // refusal of the order itself.
    if (code == PACING_VIOLATION) return true;
    const OrderChange* change = changes_.Find(orderId);
    if (newestRequest || !change || !change->orderItselfHeld) return false;
    // Dropped with the connection: the order's own request is among those
    // being dropped when more of them are held than changes were made.
    const int held = (pacing ? pacing->orderRequestsHeld(orderId) : 0) + 1;
    return held > change->changeRequests;
}

bool TwsHandler::ModificationPlacesOrder(int orderId, int code, const std::string& message) {
    // TWS refused the order's own first request for its rate, but a
    // modification of it is on its way: that one sends the whole order under
    // the same id, and TWS takes it as the order. Until TWS answers it, the
    // row stays as the modification left it, with TWS's refusal as Last
    // Error; a refusal of that one too is the order's own.
    OrderChange* change = changes_.Find(orderId);
    if (code != PACING_VIOLATION || !change || change->modifyRequests == 0 || !pendingOrdersPage) return false;
    const int row = pendingOrdersPage->FindRowByData(orderId);
    if (row < 0 || !order_status::isPending(pendingOrdersPage->StatusAt(row))) return false;
    if (--change->changeRequests <= 0) {
        changes_.Forget(orderId);
        syncChange(orderId);
    } else {
        --change->modifyRequests;
        change->orderItselfHeld = false;
    }
    bookEdit(orderId, [&](OrderRecord& r) {
        if (order_status::isPending(r.status)) order_rules::KeepStatusWithError(r, std::string(), code, message);
    });
    return true;
}

bool TwsHandler::KeepUntransmittedOrder(int orderId, int code, const std::string& message) {
    if (!pendingOrdersPage || transmitted_.count(orderId) == 0) return false;
    const int row = pendingOrdersPage->FindRowByData(orderId);
    if (row < 0 || pendingOrdersPage->StatusAt(row) != order_status::NOT_YET_TRANSMITTED) return false;
    // Only the transmit failed: the order went out untransmitted before it
    // (TWS may not have listed it yet) and stays so; whether TWS still has
    // it is for the next connection's round to settle.
    transmitted_.erase(orderId);
    bookEdit(orderId, [&](OrderRecord& r) { order_rules::KeepStatusWithError(r, std::string(), code, message); });
    return true;
}

bool TwsHandler::KeepKnownOrder(int orderId, int code, const std::string& message) {
    if (!pendingOrdersPage || !IsKnownToTws(orderId)) return false;
    const int row = pendingOrdersPage->FindRowByData(orderId);
    if (row < 0) return false;
    // An error row keeps TWS's own reason (the sweep reads its code).
    bookEdit(orderId, [&](OrderRecord& r) {
        if (r.status != order_status::ERROR) order_rules::KeepStatusWithError(r, std::string(), code, message);
    });
    return true;
}

}  // namespace ordrelay
