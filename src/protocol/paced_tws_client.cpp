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
    : inner_(std::move(inner)), events_(events), timer_(std::move(timer)), pacer_(*timer_, maxRate, WINDOW, capacity) {
    // Bytes the socket has not taken yet hold everything else back, so a
    // TWS that stops reading fills the bounded queue, not the send buffer.
    pacer_.setOutputReady([this] { return inner_->isConnected() && inner_->pendingOutput() == 0; });
    inner_->setDisconnectedHandler([this] { dropWaiting(); });
}

PacedTwsClient::~PacedTwsClient() { inner_->setDisconnectedHandler(nullptr); }

void PacedTwsClient::setPacingListener(PacingListener* listener) {
    listener_ = listener;
    pacer_.setListener(listener);
}

std::chrono::milliseconds PacedTwsClient::expectedDrain() const {
    return std::chrono::ceil<std::chrono::milliseconds>(pacer_.expectedDrain());
}

bool PacedTwsClient::connect(const std::string& host, unsigned port, int clientId) {
    dropWaiting();
    return inner_->connect(host, port, clientId);
}

void PacedTwsClient::disconnect() {
    inner_->disconnect();
    dropWaiting();
}

void PacedTwsClient::dropWaiting() {
    std::vector<PacedRequest> dropped = pacer_.takeWaiting();
    if (dropped.empty()) return;
    if (listener_) listener_->onWaitingDropped(dropped.size());
    for (const PacedRequest& r : dropped) {
        events_->onError(r.id, client_errors::NOT_CONNECTED.code, std::string(client_errors::NOT_CONNECTED.text));
    }
}

bool PacedTwsClient::direct() {
    if (!inner_->isConnected()) {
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
    if (direct()) return inner_->placeOrder(orderId, contract, order);
    queue(RequestClass::Order, 0, orderId,
          [this, orderId, contract, order] { inner_->placeOrder(orderId, contract, order); });
}

void PacedTwsClient::cancelOrder(int orderId) {
    if (direct()) return inner_->cancelOrder(orderId);
    queue(RequestClass::Order, 0, orderId, [this, orderId] { inner_->cancelOrder(orderId); });
}

void PacedTwsClient::requestOpenOrders() {
    if (direct()) return inner_->requestOpenOrders();
    queue(RequestClass::Yielding, MERGE_OPEN_ORDERS, -1, [this] { inner_->requestOpenOrders(); });
}

void PacedTwsClient::requestAllOpenOrders() {
    if (direct()) return inner_->requestAllOpenOrders();
    queue(RequestClass::Yielding, MERGE_ALL_OPEN_ORDERS, -1, [this] { inner_->requestAllOpenOrders(); });
}

void PacedTwsClient::requestAutoOpenOrders(bool autoBind) {
    if (direct()) return inner_->requestAutoOpenOrders(autoBind);
    queue(RequestClass::Yielding, 0, -1, [this, autoBind] { inner_->requestAutoOpenOrders(autoBind); });
}

void PacedTwsClient::requestAccountUpdates(bool subscribe, const std::string& accountCode) {
    if (direct()) return inner_->requestAccountUpdates(subscribe, accountCode);
    queue(RequestClass::Yielding, 0, -1,
          [this, subscribe, accountCode] { inner_->requestAccountUpdates(subscribe, accountCode); });
}

void PacedTwsClient::requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                                       bool snapshot) {
    if (direct()) return inner_->requestMarketData(tickerId, contract, genericTicks, snapshot);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId, contract, genericTicks, snapshot] {
        inner_->requestMarketData(tickerId, contract, genericTicks, snapshot);
    });
}

void PacedTwsClient::cancelMarketData(int tickerId) {
    if (direct()) return inner_->cancelMarketData(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner_->cancelMarketData(tickerId); });
}

void PacedTwsClient::requestExecutions(const ExecutionFilter& filter) {
    if (direct()) return inner_->requestExecutions(filter);
    queue(RequestClass::Ordinary, 0, -1, [this, filter] { inner_->requestExecutions(filter); });
}

void PacedTwsClient::requestIds(int numIds) {
    if (direct()) return inner_->requestIds(numIds);
    queue(RequestClass::Ordinary, 0, numIds, [this, numIds] { inner_->requestIds(numIds); });
}

void PacedTwsClient::requestContractDetails(const Contract& contract) {
    if (direct()) return inner_->requestContractDetails(contract);
    queue(RequestClass::Ordinary, 0, -1, [this, contract] { inner_->requestContractDetails(contract); });
}

void PacedTwsClient::requestMarketDepth(int tickerId, const Contract& contract, int numRows) {
    if (direct()) return inner_->requestMarketDepth(tickerId, contract, numRows);
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, contract, numRows] { inner_->requestMarketDepth(tickerId, contract, numRows); });
}

void PacedTwsClient::cancelMarketDepth(int tickerId) {
    if (direct()) return inner_->cancelMarketDepth(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner_->cancelMarketDepth(tickerId); });
}

void PacedTwsClient::requestNewsBulletins(bool allMessages) {
    if (direct()) return inner_->requestNewsBulletins(allMessages);
    queue(RequestClass::Ordinary, 0, -1, [this, allMessages] { inner_->requestNewsBulletins(allMessages); });
}

void PacedTwsClient::cancelNewsBulletins() {
    if (direct()) return inner_->cancelNewsBulletins();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner_->cancelNewsBulletins(); });
}

void PacedTwsClient::setServerLogLevel(int level) {
    if (direct()) return inner_->setServerLogLevel(level);
    queue(RequestClass::Ordinary, 0, -1, [this, level] { inner_->setServerLogLevel(level); });
}

void PacedTwsClient::requestManagedAccounts() {
    if (direct()) return inner_->requestManagedAccounts();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner_->requestManagedAccounts(); });
}

void PacedTwsClient::requestFaData(int faDataType) {
    if (direct()) return inner_->requestFaData(faDataType);
    queue(RequestClass::Ordinary, 0, -1, [this, faDataType] { inner_->requestFaData(faDataType); });
}

void PacedTwsClient::replaceFaData(int faDataType, const std::string& xml) {
    if (direct()) return inner_->replaceFaData(faDataType, xml);
    queue(RequestClass::Ordinary, 0, -1, [this, faDataType, xml] { inner_->replaceFaData(faDataType, xml); });
}

void PacedTwsClient::requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                                           const std::string& durationText, const std::string& barSizeSetting,
                                           const std::string& whatToShow, int useRth, int formatDate) {
    if (direct()) {
        return inner_->requestHistoricalData(tickerId, contract, endDateTime, durationText, barSizeSetting,
                                             whatToShow, useRth, formatDate);
    }
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, contract, endDateTime, durationText, barSizeSetting, whatToShow, useRth, formatDate] {
              inner_->requestHistoricalData(tickerId, contract, endDateTime, durationText, barSizeSetting,
                                            whatToShow, useRth, formatDate);
          });
}

void PacedTwsClient::exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                     int exerciseQuantity, const std::string& account, int override) {
    if (direct()) {
        return inner_->exerciseOptions(tickerId, contract, exerciseAction, exerciseQuantity, account, override);
    }
    queue(RequestClass::Ordinary, 0, -1,
          [this, tickerId, contract, exerciseAction, exerciseQuantity, account, override] {
              inner_->exerciseOptions(tickerId, contract, exerciseAction, exerciseQuantity, account, override);
          });
}

void PacedTwsClient::cancelHistoricalData(int tickerId) {
    if (direct()) return inner_->cancelHistoricalData(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner_->cancelHistoricalData(tickerId); });
}

void PacedTwsClient::requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                         const std::string& whatToShow, bool useRth) {
    if (direct()) return inner_->requestRealTimeBars(tickerId, contract, barSize, whatToShow, useRth);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId, contract, barSize, whatToShow, useRth] {
        inner_->requestRealTimeBars(tickerId, contract, barSize, whatToShow, useRth);
    });
}

void PacedTwsClient::cancelRealTimeBars(int tickerId) {
    if (direct()) return inner_->cancelRealTimeBars(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner_->cancelRealTimeBars(tickerId); });
}

void PacedTwsClient::cancelScannerSubscription(int tickerId) {
    if (direct()) return inner_->cancelScannerSubscription(tickerId);
    queue(RequestClass::Ordinary, 0, tickerId, [this, tickerId] { inner_->cancelScannerSubscription(tickerId); });
}

void PacedTwsClient::requestScannerParameters() {
    if (direct()) return inner_->requestScannerParameters();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner_->requestScannerParameters(); });
}

void PacedTwsClient::requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) {
    if (direct()) return inner_->requestScannerSubscription(tickerId, subscription);
    queue(RequestClass::Ordinary, 0, tickerId,
          [this, tickerId, subscription] { inner_->requestScannerSubscription(tickerId, subscription); });
}

void PacedTwsClient::requestCurrentTime() {
    if (direct()) return inner_->requestCurrentTime();
    queue(RequestClass::Ordinary, 0, -1, [this] { inner_->requestCurrentTime(); });
}

}  // namespace ordrelay
