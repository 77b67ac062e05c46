// The program's one TwsEvents sink and the home of the desk's connection-wide
// state. Ten events change the tables, the message log or the state; the rest
// are ignored. The connection state, the account codes and the order-id
// counter have one owner here: others change them through the named
// operations below, and DeskStateListeners are told of every change.
#pragma once

#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desk/connection_state.h"
#include "desk/desk_state_listener.h"
#include "desk/listener_list.h"
#include "desk/order_book.h"
#include "desk/order_change.h"
#include "desk/order_id_counter.h"
#include "desk/order_reconciler.h"
#include "desk/ticker.h"
#include "protocol/request_pacing.h"
#include "protocol/tws_client.h"
#include "protocol/tws_events.h"

namespace ordrelay {

class Settings;
class Clock;
class PendingOrdersPage;
class ExecutionsPage;
class PortfolioPage;
class AccountPage;
class MessagesPage;


class TwsHandler : public TwsEvents {
public:
    // `clock` (not owned; null: the system's steady clock) times the
    // account resubscriptions after error 2100.
    explicit TwsHandler(Settings& settings, const Clock* clock = nullptr);
    virtual ~TwsHandler();

    TwsHandler(const TwsHandler&) = delete;
    TwsHandler& operator=(const TwsHandler&) = delete;

    // The 29 events, in the interface's order.
    void onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) override;
    void onTickSize(int tickerId, int tickType, int size) override;
    void onTickOptionComputation(int tickerId, int tickType, double impliedVol, double delta,
                                 double modelPrice, double pvDividend) override;
    void onTickGeneric(int tickerId, int tickType, double value) override;
    void onTickString(int tickerId, int tickType, const std::string& value) override;
    void onTickEfp(int tickerId, int tickType, double basisPoints, const std::string& formattedBasisPoints,
                   double impliedFuturesPrice, int holdDays, const std::string& futureExpiry,
                   double dividendImpact, double dividendsToExpiry) override;
    void onOrderStatus(int orderId, const std::string& status, int filled, int remaining, double avgFillPrice,
                       int permId, int parentId, double lastFillPrice, int clientId,
                       const std::string& whyHeld) override;
    void onOpenOrder(int orderId, const Contract& contract, const Order& order,
                     const OrderState& orderState) override;
    void onSystemError(const std::string& text, int osErrorCode) override;
    void onConnectionClosed() override;
    void onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                        const std::string& accountName) override;
    void onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                          double averageCost, double unrealizedPnl, double realizedPnl,
                          const std::string& accountName) override;
    void onAccountTime(const std::string& timeStamp) override;
    void onNextValidId(int orderId) override;
    void onContractDetails(const ContractDetails& details) override;
    void onBondContractDetails(const ContractDetails& details) override;
    void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) override;
    void onError(int id, int code, std::string message) override;
    void onDepthUpdate(int tickerId, int position, int operation, int side, double price, int size) override;
    void onDepthUpdateL2(int tickerId, int position, std::string marketMaker, int operation, int side,
                         double price, int size) override;
    void onNewsBulletin(int msgId, int msgType, const std::string& message,
                        const std::string& originExchange) override;
    void onManagedAccounts(const std::string& accountsList) override;
    void onFaData(int faDataType, const std::string& xml) override;
    void onHistoricalBar(int reqId, const std::string& date, double open, double high, double low,
                         double close, int volume, int barCount, double wap, bool hasGaps) override;
    void onScannerParameters(const std::string& xml) override;
    void onScannerRow(int reqId, int rank, const ContractDetails& details, const std::string& distance,
                      const std::string& benchmark, const std::string& projection,
                      const std::string& legs) override;
    void onScannerEnd(int reqId) override;
    void onRealtimeBar(int reqId, int time, double open, double high, double low, double close, int volume,
                       double wap, int count) override;
    void onCurrentTime(int time) override;

    // Takes the five pages in tab order (any may be null) and reloads the
    // ignore list from "Settings"/"IgnoreList". Called before every connection attempt.
    void AttachPages(PendingOrdersPage* pendingOrders, ExecutionsPage* executions, PortfolioPage* portfolio,
                     AccountPage* account, MessagesPage* messages);

    // Rebuilds ignoreList from the stored setting (also used by the ignore-list dialog).
    void ReloadIgnoreList();
    // The comma-separated list rule: each piece read as a C integer, kept when above 0.
    static std::vector<unsigned> ParseIgnoreList(const std::string& text);
    bool IsIgnored(int code) const;

    // A request that did not go out although the connection is up (too
    // many were waiting): the order it names is treated as if the request
    // had been made while disconnected. The connection state stays.
    void RequestNotSent(int id);
    // The same for a request the program took back itself, with why.
    void RequestNotSent(int id, const std::string& why);

    // Adds a line to the message log when a messages page is attached; `id`
    // and `code` are those of the TWS error or notice the line reports.
    void Log(const std::string& text, bool highlight, int id = -1, int code = 0);

    // After a reconnect: remembers this client's orders that the table shows
    // as placed or working, or as not yet transmitted after a transmit went
    // out, and settles, at the end mark, those TWS did not report (see
    // OrderReconciler). The end mark is the answer to the current-time
    // request the caller sends next (NoteCurrentTimeAsked first). True when
    // the caller must send the executions and current-time requests.
    // TWS's notices about its link to IB (1100, 1101, 1102), a port reset
    // (1300) and a taken account subscription (2100) start the same round
    // themselves, with the open orders asked for again: what the tables hold
    // is kept, and TWS's answers confirm or correct it.
    bool BeginReconcile(int clientId);
    // A request of the round was refused or dropped (an error 100 or 504
    // without an order id while it runs), so its answers may be incomplete:
    // the round settles nothing and asks to start again (TakeReconcileRetry),
    // a few times at most, then ends with a line in the log.
    bool TakeReconcileRetry();
    // The client of this program, as TWS reports it with each order.
    int OwnClientId() const { return ownClientId_; }
    // A current-time request is about to go out (the silence watch's or the
    // round's): answers are counted so the round ends at its own.
    void NoteCurrentTimeAsked() { ++timeAsksOutstanding_; }
    // A row brought back from an earlier run as not yet transmitted: its
    // request may never have reached TWS, so the rounds settle it, as one
    // whose transmit went out, unless TWS lists it.
    void NoteUnconfirmedOrder(int orderId) { transmitted_.insert(orderId); }
    // A row brought back from an earlier run that another client placed:
    // taken as that client's until TWS reports it.
    void NoteOtherClientsOrder(int orderId) { reportedBy_.try_emplace(orderId, -1); }
    // A row of ours brought back from an earlier run that TWS had reported
    // then: a refused change of it is not the order's own refusal.
    void NoteOwnOrderKnownToTws(int orderId) { reportedBy_.try_emplace(orderId, OWN_RESTORED); }

    // --- what TWS has said about orders ---
    // TWS has reported the order (status or open order) since its row appeared.
    bool IsKnownToTws(int orderId) const { return reportedBy_.count(orderId) != 0; }
    // TWS reported the order as another client's.
    bool IsOtherClientsOrder(int orderId) const;
    // A transmit of a not yet transmitted order went out; the round settles
    // it if TWS reports nothing of it.
    void NoteTransmitSent(int orderId) { transmitted_.insert(orderId); }
    // Forgets what is kept about orders whose rows the table no longer shows.
    void ForgetOrdersWithoutRows();

    // --- changes of orders TWS knows (see OrderChange) ---
    // A cancel or a modification is being handed to the client; it is kept
    // until TWS confirms it or answers it with an error. A change of an order
    // with one still in flight keeps that one's view of what TWS confirmed.
    void BeginOrderChange(int orderId, OrderChange change);
    // The change of the order still waiting for TWS's word, or null.
    const OrderChange* PendingOrderChange(int orderId) const { return changes_.Find(orderId); }
    // TWS refused the change for its rate (100) or it did not go out (504):
    // while the order's row still shows it as pending, the order row and the
    // executions row show again what TWS last confirmed, with Last Error
    // "code. message", instead of a sticky "Error" that would hide the
    // order's later fills. Logs nothing. False (and nothing changes) when no
    // change of the order was waiting or its row is gone or no longer pending.
    bool RefuseOrderChange(int orderId, int code, const std::string& message);
    // The change needs no keeping any more: a request for the order that is
    // not a change replaces it.
    void ForgetOrderChange(int orderId) {
        changes_.Forget(orderId);
        syncChange(orderId);
    }

    // --- the order book (order_book.h) ---
    // Every order the desk knows, typed; filled at the same places as the
    // order table, and kept when a row leaves it.
    OrderBook& Book() { return book_; }
    const OrderBook& Book() const { return book_; }

    // --- connection state: 0 closed, 1 connecting, 2 connected, 3 connected and TWS has spoken ---
    Connection ConnectionState() const { return connectionState_; }
    // Whether the latest attempt got as far as TWS's next valid id: until
    // then the requests made are the program's own handshake.
    bool AttemptReachedConnected() const { return attemptConnected_; }
    // TWS said it lost IB's servers (1100) and has not said they are back.
    bool IbServersLost() const { return ibServersLost_; }
    // The one way to change it (events, supervisor); listeners hear of real changes only.
    void SetConnectionState(Connection state);

    // --- account codes ---
    // Default account of new and rebuilt orders (managed accounts, SetAccount).
    const std::string& FaAccount() const { return faAccount_; }
    void SetFaAccount(const std::string& account);
    // Account of the account-updates subscription (managed accounts, SetInfoAccount).
    const std::string& UpdatesAccount() const { return updatesAccount_; }
    void SetUpdatesAccount(const std::string& account);
    // The available accounts, as logged by the managed-accounts event.
    const std::string& AccountList() const { return accountList_; }
    void SetAccountList(const std::string& accounts);

    // A paper-trading account is in use: the account list names one, or the
    // default or the account-updates account is one.
    bool UsesPaperAccount() const;
    // True when one of the comma-separated account codes is a paper account
    // (TWS gives those codes starting with "D"; blanks before a code are skipped).
    static bool IsPaperAccountList(const std::string& accounts);

    // --- order ids (see OrderIdCounter) ---
    int NextOrderId() const { return orderIds_.Next(); }
    // As TWS's next valid id sets it, also downwards.
    void SetNextOrderId(int id) { orderIds_.SetNext(id); }
    // The id of a new order; `inUse` names ids the tables already hold.
    int TakeNewOrderId(const std::function<bool(int)>& inUse) { return orderIds_.Take(inUse); }
    // An id an earlier run handed out: never handed out again.
    void NoteOrderIdHandedOut(int id) { orderIds_.NoteHandedOut(id); }
    // The highest id a new order has taken, or was noted as handed out (0: none).
    int HighestOrderIdHandedOut() const { return orderIds_.HighestIssued(); }

    // Who is told of changes to the state above (and of the desk's auto-cancel switch).
    ListenerList<DeskStateListener>& StateListeners() { return stateListeners_; }

    // The program gave the connection up itself (TWS stopped answering):
    // closed, and a settling round in progress is abandoned.
    void OnConnectionDropped();

    // Another API client took the account subscription (2100): taking it
    // back at once makes the two clients fight over it, so it is taken back
    // at most once a minute; one put off goes out on the first call past the
    // minute (the refresh tick calls this).
    void ResubscribeIfDue();
    static constexpr std::chrono::seconds ACCOUNT_RESUBSCRIBE_INTERVAL{60};

    FuturesMap futuresMap;  // local symbol -> "symbol|expiry"

    PendingOrdersPage* pendingOrdersPage = nullptr;
    ExecutionsPage* executionsPage = nullptr;
    PortfolioPage* portfolioPage = nullptr;
    AccountPage* accountPage = nullptr;
    MessagesPage* messagesPage = nullptr;

    std::vector<unsigned> ignoreList;

    // Where follow-up requests go; set by whoever creates the client. Not
    // owned. While null the follow-up requests are not sent.
    TwsClient* client = nullptr;
    // The pacer in front of the client, if any (not owned): a change of an
    // order is kept while a request for the order still waits there, whatever
    // TWS says of the order meanwhile.
    const RequestPacing* pacing = nullptr;

private:
    // Everything onError does besides the connection state.
    // `newestRequest`: a request the queue refused as it was made.
    void ReportError(int id, int code, const std::string& message, bool newestRequest);
    // TWS's word about the order answers its pending change, unless a request
    // for the order has not gone out yet.
    void ChangeAnswered(int orderId);
    // A report of the order while a change of it is in flight: a confirmation
    // ends the change, anything else is what TWS now confirms.
    void ChangeReportedStatus(int orderId, const std::string& status);
    void ChangeReportedOrder(int orderId, const Order& order);
    // TWS lists an order this program cancelled without TWS's word: the
    // cancel did not reach TWS, and goes again.
    void ResendLostCancel(int orderId, int clientId);
    // At the end of a round: an untransmitted order TWS listed without its
    // modification shows what TWS holds.
    void RestoreUnchangedUntransmitted();
    // At the end of a round: a cancel sent on a connection that went, of an
    // order TWS still lists as working, goes again.
    void ResendCancelsLostWithConnection();
    static constexpr const char* CANCEL_LOST_WITH_CONNECTION =
        "TWS still lists this order as working: the cancel went with the connection, and is sent again";
    static constexpr const char* CHANGE_NEVER_REACHED_TWS =
        "The change did not reach TWS before the connection went; TWS holds the order untransmitted, as it was";
    static constexpr const char* CANCEL_SENT_AGAIN =
        "TWS still lists this order, which was cancelled here: the cancel is sent again";
    // A request refused or dropped (100, 504) that names no order.
    void UnaddressedRequestRefused(int code, const std::string& message);
    // A refused request about an order TWS knows cannot have been the order
    // itself: its status stays. True when that is the case.
    bool KeepKnownOrder(int orderId, int code, const std::string& message);
    // A transmit that did not go out leaves an untransmitted order as it was.
    bool KeepUntransmittedOrder(int orderId, int code, const std::string& message);
    bool ModificationPlacesOrder(int orderId, int code, const std::string& message);
    // A refusal (100) or an unsent request (504) of an order TWS has not
    // reported was the order's own request, not a change of it.
    bool IsOrderItselfRefused(int orderId, int code, bool newestRequest) const;
    void NoteReportedBy(int orderId, int clientId) { reportedBy_[orderId] = clientId; }
    void SettleUnreportedOrders();
    // TWS reported the order with `clientId`: its record (another client's
    // restored one takes that client's key) gets `edit`.
    // Whether a report of the order (clientId, orderId) is of the record the
    // views show for the id: ours whenever we have one.
    bool reportedIsShown(int orderId, int clientId) const;
    const OrderRecord& bookReported(int orderId, int clientId, const std::function<void(OrderRecord&)>& edit);
    // The record of the order (ours first) gets `edit`; none: nothing.
    // A change of an order's status or error (and fills), shown in its row.
    void bookEdit(int orderId, const std::function<void(OrderRecord&)>& edit) {
        book_.ChangeExisting(orderId, edit);
        showStatus(orderId);
    }
    // The record of our order shows the change in flight, if any.
    void syncChange(int orderId);
    void SettleAsFilled(const OrderReconciler::Outcome& o, const char* how);
    void ResetTimeAsks();
    void tellAccountsChanged();
    // The connection is gone: the round and what waits for it end.
    void connectionGone();
    // One of TWS's notices (isResetCode): the portfolio is rebuilt, the
    // orders kept and settled by the round.
    void RefreshAfterNotice(int code);
    // Whether the account subscription may be taken back now after a 2100;
    // when not, it is put off (and the log says so).
    bool MayTakeSubscriptionBack();
    void Resubscribe();
    std::chrono::steady_clock::time_point now() const;

    Settings& settings_;
    const Clock* clock_;
    // When the account subscription was last taken back after a 2100, and
    // whether one was put off since.
    std::optional<std::chrono::steady_clock::time_point> subscriptionTakenBackAt_;
    bool resubscribeDue_ = false;
    Connection connectionState_ = Connection::Closed;
    bool attemptConnected_ = false;
    bool ibServersLost_ = false;
    void setIbServersLost(bool lost);
    std::string faAccount_;
    std::string updatesAccount_;
    std::string accountList_;
    OrderIdCounter orderIds_;
    ListenerList<DeskStateListener> stateListeners_;
    OrderReconciler reconciler_;
    OrderChangeGuards changes_;
    OrderBook book_;
    // The order table shows the book: after each change of a record, its
    // row shows the record Find names for its id (ours, where another
    // client's order has the same id), whole or only its status and error.
    void showOrder(int orderId);
    void showStatus(int orderId);
    // The client id TWS last reported each order with that has a row.
    std::unordered_map<int, int> reportedBy_;
    // In reportedBy_: ours, brought back from an earlier run (the client id
    // TWS gives it comes with its next report).
    static constexpr int OWN_RESTORED = INT_MIN;
    std::unordered_set<int> transmitted_;
    // The connection went since the last full round: TWS may have restarted.
    bool untransmittedInDoubt_ = false;
    // Orders whose lost cancel went again on this connection.
    std::unordered_set<int> cancelsResent_;
    // Cancels still unanswered when their connection went (the request may
    // have died in the socket): until a round shows whether TWS got them.
    std::unordered_set<int> cancelsInDoubt_;
    // Own orders TWS listed during the settling round.
    std::unordered_set<int> listedInRound_;
    int ownClientId_ = 0;
    int reconcileRetries_ = 0;
    bool reconcileRetryWanted_ = false;
    // Current-time requests not yet answered, and how many of them went out
    // before the round's own (their answers come first).
    int timeAsksOutstanding_ = 0;
    int roundMarkAhead_ = 0;
    // TWS sent an error about the connection before its next valid id: when
    // it then closes, that error is the reason and the newest line.
    bool closeReasonLogged_ = false;
};

}  // namespace ordrelay
