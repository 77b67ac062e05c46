/*
 * Implements the pass-through client. Each request calls the same method on the inner client with
 * the same arguments in the same order, returns its result, and keeps no state of its own.
 * Reference parameters are handed on as references, so this layer copies no contract, order or
 * filter. A derived decorator that overrides a call and still wants the request sent must call the
 * base version.
 */
#include "protocol/forwarding_tws_client.h"

namespace ordrelay {

// The connect outcome is the inner client's result as is; this layer adds no retry and no check of
// its own.
bool ForwardingTwsClient::connect(const std::string& host, unsigned port, int clientId) {
    return inner_->connect(host, port, clientId);
}
void ForwardingTwsClient::disconnect() { inner_->disconnect(); }
// Both queries read the inner client on every call, so they reflect its current connection rather
// than a value cached here.
int ForwardingTwsClient::serverVersion() const { return inner_->serverVersion(); }
std::string ForwardingTwsClient::connectionTime() const { return inner_->connectionTime(); }

void ForwardingTwsClient::requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                                            bool snapshot) {
    inner_->requestMarketData(tickerId, contract, genericTicks, snapshot);
}
void ForwardingTwsClient::cancelMarketData(int tickerId) { inner_->cancelMarketData(tickerId); }
// The contract and order reach the inner client as the very objects the caller passed, so a
// decorator that wants to alter them must build new objects before calling this base.
void ForwardingTwsClient::placeOrder(int orderId, const Contract& contract, const Order& order) {
    inner_->placeOrder(orderId, contract, order);
}
void ForwardingTwsClient::cancelOrder(int orderId) { inner_->cancelOrder(orderId); }
void ForwardingTwsClient::requestOpenOrders() { inner_->requestOpenOrders(); }
void ForwardingTwsClient::requestAccountUpdates(bool subscribe, const std::string& accountCode) {
    inner_->requestAccountUpdates(subscribe, accountCode);
}
void ForwardingTwsClient::requestExecutions(const ExecutionFilter& filter) { inner_->requestExecutions(filter); }
void ForwardingTwsClient::requestIds(int numIds) { inner_->requestIds(numIds); }
// Whatever the inner client does when polled happens only through this call, so an override that
// does not call the base stops that work for the whole chain.
void ForwardingTwsClient::checkMessages() { inner_->checkMessages(); }
void ForwardingTwsClient::requestContractDetails(const Contract& contract) {
    inner_->requestContractDetails(contract);
}
void ForwardingTwsClient::requestMarketDepth(int tickerId, const Contract& contract, int numRows) {
    inner_->requestMarketDepth(tickerId, contract, numRows);
}
void ForwardingTwsClient::cancelMarketDepth(int tickerId) { inner_->cancelMarketDepth(tickerId); }
void ForwardingTwsClient::requestNewsBulletins(bool allMessages) { inner_->requestNewsBulletins(allMessages); }
void ForwardingTwsClient::cancelNewsBulletins() { inner_->cancelNewsBulletins(); }
void ForwardingTwsClient::setServerLogLevel(int level) { inner_->setServerLogLevel(level); }
void ForwardingTwsClient::requestAutoOpenOrders(bool autoBind) { inner_->requestAutoOpenOrders(autoBind); }
void ForwardingTwsClient::requestAllOpenOrders() { inner_->requestAllOpenOrders(); }
void ForwardingTwsClient::requestManagedAccounts() { inner_->requestManagedAccounts(); }
void ForwardingTwsClient::requestFaData(int faDataType) { inner_->requestFaData(faDataType); }
void ForwardingTwsClient::replaceFaData(int faDataType, const std::string& xml) {
    inner_->replaceFaData(faDataType, xml);
}
// All eight arguments go on in declaration order; if the interface gains a parameter, this
// forwarder and its declaration must change together.
void ForwardingTwsClient::requestHistoricalData(int tickerId, const Contract& contract,
                                                const std::string& endDateTime, const std::string& durationText,
                                                const std::string& barSizeSetting, const std::string& whatToShow,
                                                int useRth, int formatDate) {
    inner_->requestHistoricalData(tickerId, contract, endDateTime, durationText, barSizeSetting, whatToShow, useRth,
                                  formatDate);
}
// `override` is an ordinary parameter name here; C++ treats it as a keyword only after a member
// declarator.
void ForwardingTwsClient::exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                          int exerciseQuantity, const std::string& account, int override) {
    inner_->exerciseOptions(tickerId, contract, exerciseAction, exerciseQuantity, account, override);
}
void ForwardingTwsClient::cancelHistoricalData(int tickerId) { inner_->cancelHistoricalData(tickerId); }
void ForwardingTwsClient::requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                              const std::string& whatToShow, bool useRth) {
    inner_->requestRealTimeBars(tickerId, contract, barSize, whatToShow, useRth);
}
void ForwardingTwsClient::cancelRealTimeBars(int tickerId) { inner_->cancelRealTimeBars(tickerId); }
void ForwardingTwsClient::cancelScannerSubscription(int tickerId) { inner_->cancelScannerSubscription(tickerId); }
void ForwardingTwsClient::requestScannerParameters() { inner_->requestScannerParameters(); }
void ForwardingTwsClient::requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) {
    inner_->requestScannerSubscription(tickerId, subscription);
}
void ForwardingTwsClient::requestCurrentTime() { inner_->requestCurrentTime(); }

}  // namespace ordrelay
