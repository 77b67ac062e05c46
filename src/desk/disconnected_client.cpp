/*
 * Answers every client call while no connection exists. connect gives false, and each request
 * reports the not-connected client error to the sink through onError. Nothing is sent or queued.
 * Requests tied to a ticker or order id report under that id, so the receiver can match the error
 * to its request; all others report under -1.
 */
#include "desk/disconnected_client.h"

#include "protocol/client_error.h"

namespace ordrelay {

void DisconnectedClient::notConnected(int id) {
    // With no sink set, a request vanishes without any report.
    if (sink_) sink_->onError(id, client_errors::NOT_CONNECTED.code, std::string(client_errors::NOT_CONNECTED.text));
}

// A failed connect reports no error; only the requests do.
bool DisconnectedClient::connect(const std::string&, unsigned, int) { return false; }

// A snapshot request made by DeskGuard::RequestSnapshot gets its error under its own ticker id
// during the call. If the sink's chain reaches DeskGuard, that error ends the request and becomes
// its refusal text.
void DisconnectedClient::requestMarketData(int tickerId, const Contract&, const std::string&, bool) {
    notConnected(tickerId);
}
void DisconnectedClient::cancelMarketData(int tickerId) { notConnected(tickerId); }
void DisconnectedClient::placeOrder(int orderId, const Contract&, const Order&) { notConnected(orderId); }
void DisconnectedClient::cancelOrder(int orderId) { notConnected(orderId); }
// -1 marks a request with no id of its own.
void DisconnectedClient::requestOpenOrders() { notConnected(-1); }
void DisconnectedClient::requestAccountUpdates(bool, const std::string&) { notConnected(-1); }
void DisconnectedClient::requestExecutions(const ExecutionFilter&) { notConnected(-1); }
void DisconnectedClient::requestIds(int) { notConnected(-1); }
void DisconnectedClient::requestContractDetails(const Contract&) { notConnected(-1); }
void DisconnectedClient::requestMarketDepth(int tickerId, const Contract&, int) { notConnected(tickerId); }
void DisconnectedClient::cancelMarketDepth(int tickerId) { notConnected(tickerId); }
void DisconnectedClient::requestNewsBulletins(bool) { notConnected(-1); }
void DisconnectedClient::cancelNewsBulletins() { notConnected(-1); }
void DisconnectedClient::setServerLogLevel(int) { notConnected(-1); }
void DisconnectedClient::requestAutoOpenOrders(bool) { notConnected(-1); }
void DisconnectedClient::requestAllOpenOrders() { notConnected(-1); }
void DisconnectedClient::requestManagedAccounts() { notConnected(-1); }
void DisconnectedClient::requestFaData(int) { notConnected(-1); }
void DisconnectedClient::replaceFaData(int, const std::string&) { notConnected(-1); }
// Historical data reports under its ticker id, like the other market-data requests.
void DisconnectedClient::requestHistoricalData(int tickerId, const Contract&, const std::string&,
                                               const std::string&, const std::string&, const std::string&, int,
                                               int) {
    notConnected(tickerId);
}
void DisconnectedClient::exerciseOptions(int tickerId, const Contract&, int, int, const std::string&, int) {
    notConnected(tickerId);
}
void DisconnectedClient::cancelHistoricalData(int tickerId) { notConnected(tickerId); }
void DisconnectedClient::requestRealTimeBars(int tickerId, const Contract&, int, const std::string&, bool) {
    notConnected(tickerId);
}
void DisconnectedClient::cancelRealTimeBars(int tickerId) { notConnected(tickerId); }
void DisconnectedClient::cancelScannerSubscription(int tickerId) { notConnected(tickerId); }
void DisconnectedClient::requestScannerParameters() { notConnected(-1); }
void DisconnectedClient::requestScannerSubscription(int tickerId, const ScannerSubscription&) {
    notConnected(tickerId);
}
void DisconnectedClient::requestCurrentTime() { notConnected(-1); }

}  // namespace ordrelay
