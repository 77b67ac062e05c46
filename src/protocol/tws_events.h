// The callback interface through which everything that arrives from TWS
// (and every error of the client itself) reaches the program. Calls come
// one at a time on the program's thread; records live only for the call.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/contract_details.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/order_state.h"

namespace ordrelay {

// TwsSocketClient also uses this sink for its own failures. It calls onError with id -1, or with
// the id of the refused request, and it calls onSystemError when a socket cannot be made.
class TwsEvents {
public:
    virtual void onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) = 0;
    virtual void onTickSize(int tickerId, int tickType, int size) = 0;
    virtual void onTickOptionComputation(int tickerId, int tickType, double impliedVol, double delta,
                                         double modelPrice, double pvDividend) = 0;
    virtual void onTickGeneric(int tickerId, int tickType, double value) = 0;
    virtual void onTickString(int tickerId, int tickType, const std::string& value) = 0;
    virtual void onTickEfp(int tickerId, int tickType, double basisPoints,
                           const std::string& formattedBasisPoints, double impliedFuturesPrice,
                           int holdDays, const std::string& futureExpiry, double dividendImpact,
                           double dividendsToExpiry) = 0;
    virtual void onOrderStatus(int orderId, const std::string& status, int filled, int remaining,
                               double avgFillPrice, int permId, int parentId, double lastFillPrice,
                               int clientId, const std::string& whyHeld) = 0;
    virtual void onOpenOrder(int orderId, const Contract& contract, const Order& order,
                             const OrderState& orderState) = 0;
    // TwsSocketClient calls this with the platform's code when no socket can be made. It also
    // calls it with code 0 when it starts refusing requests because TWS has stopped reading.
    virtual void onSystemError(const std::string& text, int osErrorCode) = 0;
    // TwsSocketClient calls this after it has already reset its connection state, so requests made
    // from here are refused with 504 and connect may be called again.
    virtual void onConnectionClosed() = 0;
    virtual void onAccountValue(const std::string& key, const std::string& value,
                                const std::string& currency, const std::string& accountName) = 0;
    virtual void onPortfolioValue(const Contract& contract, int position, double marketPrice,
                                  double marketValue, double averageCost, double unrealizedPnl,
                                  double realizedPnl, const std::string& accountName) = 0;
    virtual void onAccountTime(const std::string& timeStamp) = 0;
    virtual void onNextValidId(int orderId) = 0;
    virtual void onContractDetails(const ContractDetails& details) = 0;
    virtual void onBondContractDetails(const ContractDetails& details) = 0;
    virtual void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) = 0;
    // The message is taken by value so the client can move a text it has built into it. Codes at
    // 2100-2199 and DELAYED_DATA_SHOWN that come with a ticker id are notices, not refusals, as
    // tws_codes::isDataNotice tells.
    virtual void onError(int id, int code, std::string message) = 0;
    virtual void onDepthUpdate(int tickerId, int position, int operation, int side, double price,
                               int size) = 0;
    // Unlike onDepthUpdate, this carries the quoting market maker, by value.
    virtual void onDepthUpdateL2(int tickerId, int position, std::string marketMaker, int operation,
                                 int side, double price, int size) = 0;
    virtual void onNewsBulletin(int msgId, int msgType, const std::string& message,
                                const std::string& originExchange) = 0;
    virtual void onManagedAccounts(const std::string& accountsList) = 0;
    virtual void onFaData(int faDataType, const std::string& xml) = 0;
    virtual void onHistoricalBar(int reqId, const std::string& date, double open, double high,
                                 double low, double close, int volume, int barCount, double wap,
                                 bool hasGaps) = 0;
    virtual void onScannerParameters(const std::string& xml) = 0;
    // Each row carries its rank within the scan reqId. onScannerEnd follows the rows of one
    // delivery.
    virtual void onScannerRow(int reqId, int rank, const ContractDetails& details,
                              const std::string& distance, const std::string& benchmark,
                              const std::string& projection, const std::string& legs) = 0;
    virtual void onScannerEnd(int reqId) = 0;
    virtual void onRealtimeBar(int reqId, int time, double open, double high, double low,
                               double close, int volume, double wap, int count) = 0;
    // The time is an int, as in onRealtimeBar.
    virtual void onCurrentTime(int time) = 0;
    // The last tick of a market-data snapshot has been sent (message 57).
    // Not pure, so sinks that never ask for snapshots need not change.
    virtual void onTickSnapshotEnd(int tickerId) { (void)tickerId; }

protected:
    // The sink is never deleted through this interface.
    ~TwsEvents() = default;
};

}  // namespace ordrelay
