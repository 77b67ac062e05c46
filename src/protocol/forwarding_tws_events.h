// TwsEvents that hands every event on to an inner sink unchanged. A tee (the
// journal's, say) derives from it and overrides only the events it also
// wants to see, calling the base to pass them on.
#pragma once

#include <string>

#include "protocol/tws_events.h"

namespace ordrelay {

// Covers every event it declares with a one-line forward, so a subclass overrides just the events
// it watches and calls the base for each one to pass it on.
class ForwardingTwsEvents : public TwsEvents {
public:
    // `inner` is not owned and must outlive this sink.
    explicit ForwardingTwsEvents(TwsEvents& inner) : inner_(&inner) {}
    // Virtual so that a derived tee can be deleted through a ForwardingTwsEvents pointer.
    virtual ~ForwardingTwsEvents() = default;

    // Returns the wrapped sink so a subclass can deliver an event straight to it, bypassing this
    // class's forward, or hand the sink to another object.
    TwsEvents& inner() const { return *inner_; }

    void onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) override;
    void onTickSize(int tickerId, int tickType, int size) override;
    void onTickOptionComputation(int tickerId, int tickType, double impliedVol, double delta, double modelPrice,
                                 double pvDividend) override;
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
    // Close and system-error events are forwarded like data events, so a subclass that reacts to a
    // disconnect should still call the base so that deeper sinks see it too.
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
    // onError and onDepthUpdateL2 take their strings by value, unlike the other events, so the
    // text can be moved down the chain instead of copied at each layer.
    void onError(int id, int code, std::string message) override;
    void onDepthUpdate(int tickerId, int position, int operation, int side, double price, int size) override;
    void onDepthUpdateL2(int tickerId, int position, std::string marketMaker, int operation, int side,
                         double price, int size) override;
    void onNewsBulletin(int msgId, int msgType, const std::string& message,
                        const std::string& originExchange) override;
    void onManagedAccounts(const std::string& accountsList) override;
    void onFaData(int faDataType, const std::string& xml) override;
    void onHistoricalBar(int reqId, const std::string& date, double open, double high, double low, double close,
                         int volume, int barCount, double wap, bool hasGaps) override;
    void onScannerParameters(const std::string& xml) override;
    void onScannerRow(int reqId, int rank, const ContractDetails& details, const std::string& distance,
                      const std::string& benchmark, const std::string& projection,
                      const std::string& legs) override;
    void onScannerEnd(int reqId) override;
    void onRealtimeBar(int reqId, int time, double open, double high, double low, double close, int volume,
                       double wap, int count) override;
    void onCurrentTime(int time) override;
    void onTickSnapshotEnd(int tickerId) override;

private:
    // Taken from a reference, so it is not null. It owns nothing, and the defaulted destructor
    // does not delete it.
    TwsEvents* inner_;
};

}  // namespace ordrelay
