// The protocol client as the rest of the program sees it: connection
// control and every request TWS understands. Requests made while not
// connected report error 504 through TwsEvents and write nothing.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/scanner_subscription.h"

namespace ordrelay {

// Where TWS is looked for when no host is given.
inline constexpr const char* DEFAULT_TWS_HOST = "127.0.0.1";

// In TwsSocketClient every request method passes through one gate. That gate also refuses with 504
// while too many unsent request bytes are waiting, and it reports the refusal under the request's
// own id or under -1.
class TwsClient {
public:
    virtual ~TwsClient() = default;

    // In TwsSocketClient, true means only that an attempt is under way. Any earlier connection is
    // dropped first, and an empty host means DEFAULT_TWS_HOST. Requests are accepted only after
    // the server's version has arrived and the client id has been sent back.
    virtual bool connect(const std::string& host, unsigned port, int clientId) = 0;
    // In TwsSocketClient the connection state is cleared even when no connection exists. A
    // disconnected handler call is owed only if the handshake had completed.
    virtual void disconnect() = 0;
    virtual int serverVersion() const = 0;
    virtual std::string connectionTime() const = 0;

    virtual void requestMarketData(int tickerId, const Contract& contract,
                                   const std::string& genericTicks, bool snapshot) = 0;
    virtual void cancelMarketData(int tickerId) = 0;
    // The clearing fields are included only when the version this connection reported reaches
    // MIN_SERVER_VERSION_CLEARING.
    virtual void placeOrder(int orderId, const Contract& contract, const Order& order) = 0;
    virtual void cancelOrder(int orderId) = 0;
    virtual void requestOpenOrders() = 0;
    virtual void requestAccountUpdates(bool subscribe, const std::string& accountCode) = 0;
    virtual void requestExecutions(const ExecutionFilter& filter) = 0;
    // A refusal of this request is reported under numIds as its id.
    virtual void requestIds(int numIds) = 0;
    // In TwsSocketClient this reads at most one chunk and decodes every whole message in it. It
    // does nothing when called from inside an event handler, which keeps the messages in order.
    virtual void checkMessages() = 0;
    virtual void requestContractDetails(const Contract& contract) = 0;
    virtual void requestMarketDepth(int tickerId, const Contract& contract, int numRows) = 0;
    virtual void cancelMarketDepth(int tickerId) = 0;
    virtual void requestNewsBulletins(bool allMessages) = 0;
    virtual void cancelNewsBulletins() = 0;
    virtual void setServerLogLevel(int level) = 0;
    virtual void requestAutoOpenOrders(bool autoBind) = 0;
    virtual void requestAllOpenOrders() = 0;
    virtual void requestManagedAccounts() = 0;
    virtual void requestFaData(int faDataType) = 0;
    virtual void replaceFaData(int faDataType, const std::string& xml) = 0;
    virtual void requestHistoricalData(int tickerId, const Contract& contract,
                                       const std::string& endDateTime, const std::string& durationText,
                                       const std::string& barSizeSetting, const std::string& whatToShow,
                                       int useRth, int formatDate) = 0;
    virtual void exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                 int exerciseQuantity, const std::string& account, int override) = 0;
    virtual void cancelHistoricalData(int tickerId) = 0;
    virtual void requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                     const std::string& whatToShow, bool useRth) = 0;
    virtual void cancelRealTimeBars(int tickerId) = 0;
    virtual void cancelScannerSubscription(int tickerId) = 0;
    virtual void requestScannerParameters() = 0;
    // The subscription's fields go out in their declared order after tickerId.
    virtual void requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) = 0;
    virtual void requestCurrentTime() = 0;
};

}  // namespace ordrelay
