// A TwsClient that hands every call on to an inner client unchanged, and
// every answer back. A decorator (the journal's tee, a test's) derives from it
// and overrides only the calls it changes.
#pragma once

#include <string>

#include "protocol/tws_client.h"

namespace ordrelay {

// Implements every TwsClient member it declares by delegation, so a subclass overrides only what
// it changes. The inner pointer is set only by the constructor.
class ForwardingTwsClient : public TwsClient {
public:
    // `inner` is not owned and must outlive this client.
    explicit ForwardingTwsClient(TwsClient& inner) : inner_(&inner) {}

    // Gives subclasses and callers the wrapped client, for instance to reach it directly and
    // bypass this layer's overrides; it stays valid only while the constructor's argument is
    // alive.
    TwsClient& inner() const { return *inner_; }

    bool connect(const std::string& host, unsigned port, int clientId) override;
    void disconnect() override;
    // These const members can still call into the inner client because the wrapper's constness
    // does not extend through the stored pointer.
    int serverVersion() const override;
    std::string connectionTime() const override;

    // Every request below returns void, so a decorator cannot tell from the base call whether the
    // inner client sent anything.
    void requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                           bool snapshot) override;
    void cancelMarketData(int tickerId) override;
    void placeOrder(int orderId, const Contract& contract, const Order& order) override;
    void cancelOrder(int orderId) override;
    void requestOpenOrders() override;
    void requestAccountUpdates(bool subscribe, const std::string& accountCode) override;
    void requestExecutions(const ExecutionFilter& filter) override;
    void requestIds(int numIds) override;
    void checkMessages() override;
    void requestContractDetails(const Contract& contract) override;
    void requestMarketDepth(int tickerId, const Contract& contract, int numRows) override;
    void cancelMarketDepth(int tickerId) override;
    void requestNewsBulletins(bool allMessages) override;
    void cancelNewsBulletins() override;
    void setServerLogLevel(int level) override;
    void requestAutoOpenOrders(bool autoBind) override;
    void requestAllOpenOrders() override;
    void requestManagedAccounts() override;
    void requestFaData(int faDataType) override;
    void replaceFaData(int faDataType, const std::string& xml) override;
    void requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                               const std::string& durationText, const std::string& barSizeSetting,
                               const std::string& whatToShow, int useRth, int formatDate) override;
    void exerciseOptions(int tickerId, const Contract& contract, int exerciseAction, int exerciseQuantity,
                         const std::string& account, int override) override;
    void cancelHistoricalData(int tickerId) override;
    void requestRealTimeBars(int tickerId, const Contract& contract, int barSize, const std::string& whatToShow,
                             bool useRth) override;
    void cancelRealTimeBars(int tickerId) override;
    void cancelScannerSubscription(int tickerId) override;
    void requestScannerParameters() override;
    void requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) override;
    void requestCurrentTime() override;

private:
    // A pointer taken from a reference, so it is not null; it owns nothing and no destructor here
    // deletes it.
    TwsClient* inner_;
};

}  // namespace ordrelay
