/*
 * Puts every TWS request behind an outgoing pacer and reports the requests that never went out.
 * Each request of PacedTwsClient calls send() with a class, a merge key and the id to report if it
 * is dropped. send() writes at once when direct() allows it, and otherwise hands a copy to the
 * pacer. When the connection ends, dropWaiting() takes the waiting requests from the pacer and
 * tells the listener how many there were. It then reports each one to the events sink as not
 * connected, in the order they were made. dropping_ counts the order requests taken but not yet
 * reported, so the held-order queries stay true while those reports run.
 */
#include "protocol/paced_tws_client.h"

#include <utility>
#include <vector>

#include "protocol/client_error.h"

namespace ordrelay {

namespace {

// Refreshes of the same kind that wait together are sent once.
constexpr int MERGE_OPEN_ORDERS = 1;
// The two refresh kinds get different nonzero keys. Every other request in this file passes 0 as
// its merge key.
constexpr int MERGE_ALL_OPEN_ORDERS = 2;

}  // namespace

// --- the gate: the wire behind the pacer -----------------------------------------

namespace detail {

// Members initialise in declaration order: socketClient_ exists before wrap is called on it, and
// timer_ exists before pacer_ binds to it. An empty wrap leaves wire_ null, and wire() then falls
// back to the socket client.
PacerGate::PacerGate(std::unique_ptr<TwsSocketClient> client, const WireWrapper& wrap, TwsEvents* events,
                     std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity)
    : socketClient_(std::move(client)),
      wire_(wrap ? wrap(*socketClient_) : nullptr),
      events_(events),
      timer_(std::move(timer)),
      pacer_(*timer_, maxRate, PacedTwsClient::WINDOW, capacity) {
    // Bytes the socket has not taken yet hold everything else back, so a
    // TWS that stops reading fills the bounded queue, not the send buffer.
    pacer_.setOutputReady([this] { return socketClient_->isConnected() && socketClient_->pendingOutput() == 0; });
    // A disconnect seen by the socket client drops what waits, the same as closeWire(). The
    // handler captures this, so the destructor must remove it.
    socketClient_->setDisconnectedHandler([this] { dropWaiting(); });
}

// The handler is cleared here because members are destroyed after this body, and socketClient_,
// declared first, is destroyed last.
PacerGate::~PacerGate() { socketClient_->setDisconnectedHandler(nullptr); }

bool PacerGate::openWire(const std::string& host, unsigned port, int clientId) {
    // Anything still waiting from an earlier connection is reported as not connected before the
    // new connect begins. It is never written on the new connection.
    dropWaiting();
    return wire().connect(host, port, clientId);
}

void PacerGate::closeWire() {
    // The disconnect may run the disconnected handler as well. A second dropWaiting() finds
    // nothing and returns early, so the requests are reported only once.
    wire().disconnect();
    dropWaiting();
}

// An order id with no dropped request gives 0.
int PacerGate::ordersDropping(int orderId) const {
    auto it = dropping_.find(orderId);
    return it == dropping_.end() ? 0 : it->second;
}

// Example: place 7, cancel 7 and a refresh wait when the link goes. dropping_[7] becomes 2 and the
// listener hears 3. The first report lowers the count to 1 and fails 7. The second lowers it to 0,
// erases the entry and fails 7 again. The refresh, with id -1, is counted but not reported.
void PacerGate::dropWaiting() {
    std::vector<PacedRequest> dropped = pacer_.takeWaiting();
    if (dropped.empty()) return;
    // All order counts are in place before any callback runs, so the listener and each report
    // already see those orders as held.
    for (const PacedRequest& r : dropped)
        if (r.cls == RequestClass::Order) ++dropping_[r.id];
    if (listener_) listener_->onWaitingDropped(dropped.size());
    for (const PacedRequest& r : dropped) {
        // Until its last dropped request is reported, the order still counts
        // as having one that has not gone out.
        if (r.cls == RequestClass::Order) {
            auto it = dropping_.find(r.id);
            // The count drops before the report is made. During the last report for an order, that
            // request itself is no longer counted.
            if (it != dropping_.end() && --it->second <= 0) dropping_.erase(it);
        }
        // A request about nothing in particular (a refresh, the account)
        // has no row to fail; its "not connected" would only stand in the
        // connection's Last Error in place of TWS's own reason for closing.
        // The count above tells of it.
        if (r.id == -1) continue;
        events_->onError(r.id, client_errors::NOT_CONNECTED.code, std::string(client_errors::NOT_CONNECTED.text));
    }
    dropping_.clear();
}

// A true result makes send() write through the wire at once. With no connection, that write is the
// one the socket client reports as not connected, after the older waiting requests.
bool PacerGate::direct() {
    if (!socketClient_->isConnected()) {
        // Whatever still waits was made earlier and is reported first.
        dropWaiting();
        return true;
    }
    // A false result means no slot is free now, and send() queues a copy instead.
    return pacer_.takeSlotNow();
}

}  // namespace detail

// --- the client ------------------------------------------------------------------

PacedTwsClient::PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, TwsEvents* events,
                               std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity)
    : PacedTwsClient(std::move(inner), WireWrapper{}, events, std::move(timer), maxRate, capacity) {}

// The other constructor delegates here with an empty WireWrapper, which tests false and leaves
// wire_ null.
PacedTwsClient::PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, const WireWrapper& wire, TwsEvents* events,
                               std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity)
    : PacerGate(std::move(inner), wire, events, std::move(timer), maxRate, capacity) {}

// The requests still waiting in the pacer plus those dropped but not yet reported. Example: while
// the first of two dropped requests for an order is being reported, this gives 1.
int PacedTwsClient::orderRequestsHeld(int orderId) const {
    return pacer().orderRequestsWaiting(orderId) + ordersDropping(orderId);
}

// The same test as orderRequestsHeld() != 0, made from the pacer's own check and the drop count.
bool PacedTwsClient::holdsOrderRequest(int orderId) const {
    return pacer().holdsOrderRequest(orderId) || ordersDropping(orderId) != 0;
}

// Both hold the same listener: the gate reports the dropped count, and the pacer reports the start
// and end of pacing and each refusal.
void PacedTwsClient::setPacingListener(PacingListener* listener) {
    setDropListener(listener);
    pacer().setListener(listener);
}

std::chrono::milliseconds PacedTwsClient::expectedDrain() const {
    // Rounded up, so a drain shorter than a millisecond reads as 1 ms, not 0.
    return std::chrono::ceil<std::chrono::milliseconds>(pacer().expectedDrain());
}

bool PacedTwsClient::connect(const std::string& host, unsigned port, int clientId) {
    // Connecting is not paced; waiting requests from before are dropped first.
    return openWire(host, port, clientId);
}

void PacedTwsClient::disconnect() { closeWire(); }

// --- requests ------------------------------------------------------------------
// Each names its class, its merge key and the id it reports when dropped.

void PacedTwsClient::placeOrder(int orderId, const Contract& contract, const Order& order) {
    // Placing and cancelling share the Order class and report the order id when dropped. That id
    // fails the order's row and feeds dropping_.
    send<&TwsClient::placeOrder>(RequestClass::Order, 0, orderId, orderId, contract, order);
}

void PacedTwsClient::cancelOrder(int orderId) {
    send<&TwsClient::cancelOrder>(RequestClass::Order, 0, orderId, orderId);
}

void PacedTwsClient::requestOpenOrders() {
    // The id -1 means a dropped refresh is counted but not reported to the events sink.
    send<&TwsClient::requestOpenOrders>(RequestClass::Yielding, MERGE_OPEN_ORDERS, -1);
}

void PacedTwsClient::requestAllOpenOrders() {
    send<&TwsClient::requestAllOpenOrders>(RequestClass::Yielding, MERGE_ALL_OPEN_ORDERS, -1);
}

void PacedTwsClient::requestAutoOpenOrders(bool autoBind) {
    // Yielding like the refreshes, but with key 0 it is not given a merge key of its own.
    send<&TwsClient::requestAutoOpenOrders>(RequestClass::Yielding, 0, -1, autoBind);
}

void PacedTwsClient::requestAccountUpdates(bool subscribe, const std::string& accountCode) {
    send<&TwsClient::requestAccountUpdates>(RequestClass::Yielding, 0, -1, subscribe, accountCode);
}

void PacedTwsClient::requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                                       bool snapshot) {
    // Market data reports its ticker id when dropped, so the failure reaches that ticker.
    send<&TwsClient::requestMarketData>(RequestClass::Ordinary, 0, tickerId, tickerId, contract, genericTicks,
                                        snapshot);
}

void PacedTwsClient::cancelMarketData(int tickerId) {
    send<&TwsClient::cancelMarketData>(RequestClass::Ordinary, 0, tickerId, tickerId);
}

void PacedTwsClient::requestExecutions(const ExecutionFilter& filter) {
    // No single id belongs to this request, so it passes -1 and a drop reports nothing for it.
    send<&TwsClient::requestExecutions>(RequestClass::Ordinary, 0, -1, filter);
}

void PacedTwsClient::requestIds(int numIds) {
    send<&TwsClient::requestIds>(RequestClass::Ordinary, 0, numIds, numIds);
}

void PacedTwsClient::requestContractDetails(const Contract& contract) {
    send<&TwsClient::requestContractDetails>(RequestClass::Ordinary, 0, -1, contract);
}

void PacedTwsClient::requestMarketDepth(int tickerId, const Contract& contract, int numRows) {
    send<&TwsClient::requestMarketDepth>(RequestClass::Ordinary, 0, tickerId, tickerId, contract, numRows);
}

void PacedTwsClient::cancelMarketDepth(int tickerId) {
    send<&TwsClient::cancelMarketDepth>(RequestClass::Ordinary, 0, tickerId, tickerId);
}

void PacedTwsClient::requestNewsBulletins(bool allMessages) {
    send<&TwsClient::requestNewsBulletins>(RequestClass::Ordinary, 0, -1, allMessages);
}

void PacedTwsClient::cancelNewsBulletins() { send<&TwsClient::cancelNewsBulletins>(RequestClass::Ordinary, 0, -1); }

void PacedTwsClient::setServerLogLevel(int level) {
    send<&TwsClient::setServerLogLevel>(RequestClass::Ordinary, 0, -1, level);
}

void PacedTwsClient::requestManagedAccounts() {
    send<&TwsClient::requestManagedAccounts>(RequestClass::Ordinary, 0, -1);
}

void PacedTwsClient::requestFaData(int faDataType) {
    send<&TwsClient::requestFaData>(RequestClass::Ordinary, 0, -1, faDataType);
}

void PacedTwsClient::replaceFaData(int faDataType, const std::string& xml) {
    send<&TwsClient::replaceFaData>(RequestClass::Ordinary, 0, -1, faDataType, xml);
}

void PacedTwsClient::requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                                           const std::string& durationText, const std::string& barSizeSetting,
                                           const std::string& whatToShow, int useRth, int formatDate) {
    send<&TwsClient::requestHistoricalData>(RequestClass::Ordinary, 0, tickerId, tickerId, contract, endDateTime,
                                            durationText, barSizeSetting, whatToShow, useRth, formatDate);
}

void PacedTwsClient::exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                     int exerciseQuantity, const std::string& account, int override) {
    send<&TwsClient::exerciseOptions>(RequestClass::Ordinary, 0, -1, tickerId, contract, exerciseAction,
                                      exerciseQuantity, account, override);
}

void PacedTwsClient::cancelHistoricalData(int tickerId) {
    send<&TwsClient::cancelHistoricalData>(RequestClass::Ordinary, 0, tickerId, tickerId);
}

void PacedTwsClient::requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                         const std::string& whatToShow, bool useRth) {
    send<&TwsClient::requestRealTimeBars>(RequestClass::Ordinary, 0, tickerId, tickerId, contract, barSize,
                                          whatToShow, useRth);
}

void PacedTwsClient::cancelRealTimeBars(int tickerId) {
    send<&TwsClient::cancelRealTimeBars>(RequestClass::Ordinary, 0, tickerId, tickerId);
}

void PacedTwsClient::cancelScannerSubscription(int tickerId) {
    send<&TwsClient::cancelScannerSubscription>(RequestClass::Ordinary, 0, tickerId, tickerId);
}

void PacedTwsClient::requestScannerParameters() {
    send<&TwsClient::requestScannerParameters>(RequestClass::Ordinary, 0, -1);
}

void PacedTwsClient::requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) {
    send<&TwsClient::requestScannerSubscription>(RequestClass::Ordinary, 0, tickerId, tickerId, subscription);
}

// Like the other parameterless requests, this one passes -1 and is only counted if dropped.
void PacedTwsClient::requestCurrentTime() { send<&TwsClient::requestCurrentTime>(RequestClass::Ordinary, 0, -1); }

}  // namespace ordrelay
