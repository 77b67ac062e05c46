#include "protocol/paced_tws_client.h"

#include <utility>
#include <vector>

#include "protocol/client_error.h"

namespace ordrelay {

namespace {

// Refreshes of the same kind that wait together are sent once.
constexpr int MERGE_OPEN_ORDERS = 1;
constexpr int MERGE_ALL_OPEN_ORDERS = 2;

}  // namespace

PacedTwsClient::PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, TwsEvents* events,
                               std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity)
    : PacedTwsClient(std::move(inner), WireWrapper{}, events, std::move(timer), maxRate, capacity) {}

PacedTwsClient::PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, const WireWrapper& wire, TwsEvents* events,
                               std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity)
    : OwnedSocketClient(std::move(inner), wire),
      ForwardingTwsClient(OwnedSocketClient::wire()),
      events_(events),
      timer_(std::move(timer)),
      pacer_(*timer_, maxRate, WINDOW, capacity) {
    // Bytes the socket has not taken yet hold everything else back, so a
    // TWS that stops reading fills the bounded queue, not the send buffer.
    pacer_.setOutputReady([this] { return socketClient_->isConnected() && socketClient_->pendingOutput() == 0; });
    socketClient_->setDisconnectedHandler([this] { dropWaiting(); });
}

PacedTwsClient::~PacedTwsClient() { socketClient_->setDisconnectedHandler(nullptr); }

int PacedTwsClient::orderRequestsHeld(int orderId) const {
    auto it = dropping_.find(orderId);
    return pacer_.orderRequestsWaiting(orderId) + (it == dropping_.end() ? 0 : it->second);
}

bool PacedTwsClient::holdsOrderRequest(int orderId) const {
    return pacer_.holdsOrderRequest(orderId) || dropping_.count(orderId) != 0;
}

void PacedTwsClient::setPacingListener(PacingListener* listener) {
    listener_ = listener;
    pacer_.setListener(listener);
}

std::chrono::milliseconds PacedTwsClient::expectedDrain() const {
    return std::chrono::ceil<std::chrono::milliseconds>(pacer_.expectedDrain());
}

bool PacedTwsClient::connect(const std::string& host, unsigned port, int clientId) {
    dropWaiting();
    return ForwardingTwsClient::connect(host, port, clientId);
}

void PacedTwsClient::disconnect() {
    ForwardingTwsClient::disconnect();
    dropWaiting();
}

void PacedTwsClient::dropWaiting() {
    std::vector<PacedRequest> dropped = pacer_.takeWaiting();
    if (dropped.empty()) return;
    for (const PacedRequest& r : dropped)
        if (r.cls == RequestClass::Order) ++dropping_[r.id];
    if (listener_) listener_->onWaitingDropped(dropped.size());
    for (const PacedRequest& r : dropped) {
        // Until its last dropped request is reported, the order still counts
        // as having one that has not gone out.
        if (r.cls == RequestClass::Order) {
            auto it = dropping_.find(r.id);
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

bool PacedTwsClient::direct() {
    if (!socketClient_->isConnected()) {
        // Whatever still waits was made earlier and is reported first.
        dropWaiting();
        return true;
    }
    return pacer_.takeSlotNow();
}

void PacedTwsClient::queue(RequestClass cls, int mergeKey, int id, std::function<void()> write) {
    pacer_.submit({cls, mergeKey, id, std::move(write)});
}

// --- requests ------------------------------------------------------------------
// Each writes straight through when it may, else queues a copy of its
// arguments. The id is the one a request made while disconnected reports.

void PacedTwsClient::placeOrder(int orderId, const Contract& contract, const Order& order) {
    if (direct()) return inner().placeOrder(orderId, contract, order);
    queue(RequestClass::Order, 0, orderId,
          [this, orderId, contract, order] { inner().placeOrder(orderId, contract, order); });
}

void PacedTwsClient::cancelOrder(int orderId) {
    if (direct()) return inner().cancelOrder(orderId);
    queue(RequestClass::Order, 0, orderId, [this, orderId] { inner().cancelOrder(orderId); });
}

void PacedTwsClient::requestOpenOrders() {
    if (direct()) return inner().requestOpenOrders();
    queue(RequestClass::Yielding, MERGE_OPEN_ORDERS, -1, [this] { inner().requestOpenOrders(); });
}

void PacedTwsClient::requestAllOpenOrders() {
    if (direct()) return inner().requestAllOpenOrders();
    queue(RequestClass::Yielding, MERGE_ALL_OPEN_ORDERS, -1, [this] { inner().requestAllOpenOrders(); });
}

void PacedTwsClient::requestAutoOpenOrders(bool autoBind) {
    if (direct()) return inner().requestAutoOpenOrders(autoBind);
    queue(RequestClass::Yielding, 0, -1, [this, autoBind] { inner().requestAutoOpenOrders(autoBind); });
}

void PacedTwsClient::requestAccountUpdates(bool subscribe, const std::string& accountCode) {
    if (direct()) return inner().requestAccountUpdates(subscribe, accountCode);
    queue(RequestClass::Yielding, 0, -1,
          [this, subscribe, accountCode] { inner().requestAccountUpdates(subscribe, accountCode); });
}

void PacedTwsClient::requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                                       bool snapshot) {
    if (direct()) return inner().requestMarketData(tickerId, contract, genericTicks, snapshot);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId, contract, genericTicks, snapshot] {
        inner().requestMarketData(tickerId, contract, genericTicks, snapshot);
    });
}

void PacedTwsClient::cancelMarketData(int tickerId) {
    if (direct()) return inner().cancelMarketData(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner().cancelMarketData(tickerId); });
}

void PacedTwsClient::requestExecutions(const ExecutionFilter& filter) {
    if (direct()) return inner().requestExecutions(filter);
    queue(RequestClass::Ordinary, 0, -1, [this, filter] { inner().requestExecutions(filter); });
}

void PacedTwsClient::requestIds(int numIds) {
    if (direct()) return inner().requestIds(numIds);
    queue(RequestClass::Ordinary, 0, numIds, [this, numIds] { inner().requestIds(numIds); });
}

void PacedTwsClient::requestContractDetails(const Contract& contract) {
    if (direct()) return inner().requestContractDetails(contract);
    queue(RequestClass::Ordinary, 0, -1, [this, contract] { inner().requestContractDetails(contract); });
}

void PacedTwsClient::requestMarketDepth(int tickerId, const Contract& contract, int numRows) {
    if (direct()) return inner().requestMarketDepth(tickerId, contract, numRows);
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, contract, numRows] { inner().requestMarketDepth(tickerId, contract, numRows); });
}

void PacedTwsClient::cancelMarketDepth(int tickerId) {
    if (direct()) return inner().cancelMarketDepth(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner().cancelMarketDepth(tickerId); });
}

void PacedTwsClient::requestNewsBulletins(bool allMessages) {
    if (direct()) return inner().requestNewsBulletins(allMessages);
    queue(RequestClass::Ordinary, 0, -1, [this, allMessages] { inner().requestNewsBulletins(allMessages); });
}

void PacedTwsClient::cancelNewsBulletins() {
    if (direct()) return inner().cancelNewsBulletins();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner().cancelNewsBulletins(); });
}

void PacedTwsClient::setServerLogLevel(int level) {
    if (direct()) return inner().setServerLogLevel(level);
    queue(RequestClass::Ordinary, 0, -1, [this, level] { inner().setServerLogLevel(level); });
}

void PacedTwsClient::requestManagedAccounts() {
    if (direct()) return inner().requestManagedAccounts();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner().requestManagedAccounts(); });
}

void PacedTwsClient::requestFaData(int faDataType) {
    if (direct()) return inner().requestFaData(faDataType);
    queue(RequestClass::Ordinary, 0, -1, [this, faDataType] { inner().requestFaData(faDataType); });
}

void PacedTwsClient::replaceFaData(int faDataType, const std::string& xml) {
    if (direct()) return inner().replaceFaData(faDataType, xml);
    queue(RequestClass::Ordinary, 0, -1, [this, faDataType, xml] { inner().replaceFaData(faDataType, xml); });
}

void PacedTwsClient::requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                                           const std::string& durationText, const std::string& barSizeSetting,
                                           const std::string& whatToShow, int useRth, int formatDate) {
    if (direct()) {
        return inner().requestHistoricalData(tickerId, contract, endDateTime, durationText, barSizeSetting,
                                             whatToShow, useRth, formatDate);
    }
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, contract, endDateTime, durationText, barSizeSetting, whatToShow, useRth, formatDate] {
              inner().requestHistoricalData(tickerId, contract, endDateTime, durationText, barSizeSetting,
                                            whatToShow, useRth, formatDate);
          });
}

void PacedTwsClient::exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                     int exerciseQuantity, const std::string& account, int override) {
    if (direct()) {
        return inner().exerciseOptions(tickerId, contract, exerciseAction, exerciseQuantity, account, override);
    }
    queue(RequestClass::Ordinary, 0, -1,
          [this, tickerId, contract, exerciseAction, exerciseQuantity, account, override] {
              inner().exerciseOptions(tickerId, contract, exerciseAction, exerciseQuantity, account, override);
          });
}

void PacedTwsClient::cancelHistoricalData(int tickerId) {
    if (direct()) return inner().cancelHistoricalData(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner().cancelHistoricalData(tickerId); });
}

void PacedTwsClient::requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                         const std::string& whatToShow, bool useRth) {
    if (direct()) return inner().requestRealTimeBars(tickerId, contract, barSize, whatToShow, useRth);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId, contract, barSize, whatToShow, useRth] {
        inner().requestRealTimeBars(tickerId, contract, barSize, whatToShow, useRth);
    });
}

void PacedTwsClient::cancelRealTimeBars(int tickerId) {
    if (direct()) return inner().cancelRealTimeBars(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner().cancelRealTimeBars(tickerId); });
}

void PacedTwsClient::cancelScannerSubscription(int tickerId) {
    if (direct()) return inner().cancelScannerSubscription(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner().cancelScannerSubscription(tickerId); });
}

void PacedTwsClient::requestScannerParameters() {
    if (direct()) return inner().requestScannerParameters();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner().requestScannerParameters(); });
}

void PacedTwsClient::requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) {
    if (direct()) return inner().requestScannerSubscription(tickerId, subscription);
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, subscription] { inner().requestScannerSubscription(tickerId, subscription); });
}

void PacedTwsClient::requestCurrentTime() {
    if (direct()) return inner().requestCurrentTime();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner().requestCurrentTime(); });
}

}  // namespace ordrelay
