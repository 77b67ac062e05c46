/*
 * Implements the pass-through event sink. Every callback calls the same callback on the inner sink
 * with its arguments unchanged and in the same order, and adds nothing. A tee in a derived class
 * records an event for itself and then calls this base to keep the chain going. Skipping the base
 * hides that event from every sink further down.
 */
#include "protocol/forwarding_tws_events.h"

#include <utility>

namespace ordrelay {

// Prices go on as plain doubles, unrounded; no formatting happens at this layer.
void ForwardingTwsEvents::onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) {
    inner_->onTickPrice(tickerId, tickType, price, canAutoExecute);
}
void ForwardingTwsEvents::onTickSize(int tickerId, int tickType, int size) {
    inner_->onTickSize(tickerId, tickType, size);
}
void ForwardingTwsEvents::onTickOptionComputation(int tickerId, int tickType, double impliedVol, double delta,
                                                  double modelPrice, double pvDividend) {
    inner_->onTickOptionComputation(tickerId, tickType, impliedVol, delta, modelPrice, pvDividend);
}
void ForwardingTwsEvents::onTickGeneric(int tickerId, int tickType, double value) {
    inner_->onTickGeneric(tickerId, tickType, value);
}
void ForwardingTwsEvents::onTickString(int tickerId, int tickType, const std::string& value) {
    inner_->onTickString(tickerId, tickType, value);
}
void ForwardingTwsEvents::onTickEfp(int tickerId, int tickType, double basisPoints,
                                    const std::string& formattedBasisPoints, double impliedFuturesPrice,
                                    int holdDays, const std::string& futureExpiry, double dividendImpact,
                                    double dividendsToExpiry) {
    inner_->onTickEfp(tickerId, tickType, basisPoints, formattedBasisPoints, impliedFuturesPrice, holdDays,
                      futureExpiry, dividendImpact, dividendsToExpiry);
}
// Neighbouring parameters share types (filled and remaining, avgFillPrice and lastFillPrice), so
// keeping this argument order identical to the declaration is the only thing that keeps each value
// in its slot. The compiler would not catch a swap.
void ForwardingTwsEvents::onOrderStatus(int orderId, const std::string& status, int filled, int remaining,
                                        double avgFillPrice, int permId, int parentId, double lastFillPrice,
                                        int clientId, const std::string& whyHeld) {
    inner_->onOrderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice,
                          clientId, whyHeld);
}
void ForwardingTwsEvents::onOpenOrder(int orderId, const Contract& contract, const Order& order,
                                      const OrderState& orderState) {
    inner_->onOpenOrder(orderId, contract, order, orderState);
}
void ForwardingTwsEvents::onSystemError(const std::string& text, int osErrorCode) {
    inner_->onSystemError(text, osErrorCode);
}
// Carries no arguments. A derived tee that tears down its own state on close should still call
// this, so that sinks further down also learn of the close.
void ForwardingTwsEvents::onConnectionClosed() { inner_->onConnectionClosed(); }
void ForwardingTwsEvents::onAccountValue(const std::string& key, const std::string& value,
                                         const std::string& currency, const std::string& accountName) {
    inner_->onAccountValue(key, value, currency, accountName);
}
void ForwardingTwsEvents::onPortfolioValue(const Contract& contract, int position, double marketPrice,
                                           double marketValue, double averageCost, double unrealizedPnl,
                                           double realizedPnl, const std::string& accountName) {
    inner_->onPortfolioValue(contract, position, marketPrice, marketValue, averageCost, unrealizedPnl, realizedPnl,
                             accountName);
}
void ForwardingTwsEvents::onAccountTime(const std::string& timeStamp) { inner_->onAccountTime(timeStamp); }
// Forwarded like the rest; this layer does not remember the id.
void ForwardingTwsEvents::onNextValidId(int orderId) { inner_->onNextValidId(orderId); }
void ForwardingTwsEvents::onContractDetails(const ContractDetails& details) { inner_->onContractDetails(details); }
void ForwardingTwsEvents::onBondContractDetails(const ContractDetails& details) {
    inner_->onBondContractDetails(details);
}
void ForwardingTwsEvents::onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) {
    inner_->onExecutionDetails(orderId, contract, execution);
}
// The message is taken by value and moved on, so a temporary string reaches the inner sink without
// an extra copy here. An override that passes its own message on with std::move must read it
// first, since a moved-from string's content is unspecified.
void ForwardingTwsEvents::onError(int id, int code, std::string message) {
    inner_->onError(id, code, std::move(message));
}
// position, operation, side and size are all ints and travel in declared order; a swap would still
// compile.
void ForwardingTwsEvents::onDepthUpdate(int tickerId, int position, int operation, int side, double price,
                                        int size) {
    inner_->onDepthUpdate(tickerId, position, operation, side, price, size);
}
void ForwardingTwsEvents::onDepthUpdateL2(int tickerId, int position, std::string marketMaker, int operation,
                                          int side, double price, int size) {
    // marketMaker is moved on like the error text, so the inner sink receives it without a copy at
    // this layer.
    inner_->onDepthUpdateL2(tickerId, position, std::move(marketMaker), operation, side, price, size);
}
void ForwardingTwsEvents::onNewsBulletin(int msgId, int msgType, const std::string& message,
                                         const std::string& originExchange) {
    inner_->onNewsBulletin(msgId, msgType, message, originExchange);
}
void ForwardingTwsEvents::onManagedAccounts(const std::string& accountsList) {
    inner_->onManagedAccounts(accountsList);
}
void ForwardingTwsEvents::onFaData(int faDataType, const std::string& xml) { inner_->onFaData(faDataType, xml); }
// open through close are four doubles and volume and barCount are adjacent ints, so argument order
// alone keeps each value in place.
void ForwardingTwsEvents::onHistoricalBar(int reqId, const std::string& date, double open, double high, double low,
                                          double close, int volume, int barCount, double wap, bool hasGaps) {
    inner_->onHistoricalBar(reqId, date, open, high, low, close, volume, barCount, wap, hasGaps);
}
void ForwardingTwsEvents::onScannerParameters(const std::string& xml) { inner_->onScannerParameters(xml); }
void ForwardingTwsEvents::onScannerRow(int reqId, int rank, const ContractDetails& details,
                                       const std::string& distance, const std::string& benchmark,
                                       const std::string& projection, const std::string& legs) {
    inner_->onScannerRow(reqId, rank, details, distance, benchmark, projection, legs);
}
void ForwardingTwsEvents::onScannerEnd(int reqId) { inner_->onScannerEnd(reqId); }
void ForwardingTwsEvents::onRealtimeBar(int reqId, int time, double open, double high, double low, double close,
                                        int volume, double wap, int count) {
    inner_->onRealtimeBar(reqId, time, open, high, low, close, volume, wap, count);
}
void ForwardingTwsEvents::onCurrentTime(int time) { inner_->onCurrentTime(time); }
// This layer does not track which snapshots are outstanding.
void ForwardingTwsEvents::onTickSnapshotEnd(int tickerId) { inner_->onTickSnapshotEnd(tickerId); }

}  // namespace ordrelay
