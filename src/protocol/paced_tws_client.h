// The client the program talks to: the socket client behind the outgoing
// pacer. Once the handshake is done every request passes the pacer, which
// keeps TWS's message limit; before it, and after the connection has gone,
// requests reach the socket client at once and are reported as not
// connected, as always. Requests that were waiting when the connection went
// are reported the same way, in the order they were made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "protocol/forwarding_tws_client.h"
#include "protocol/pacer_timer.h"
#include "protocol/request_pacer.h"
#include "protocol/request_pacing.h"
#include "protocol/tws_client.h"
#include "protocol/tws_events.h"
#include "protocol/tws_socket_client.h"

namespace ordrelay {

// Makes the client requests are written through on their way out: a
// decorator over the socket client (which it does not own), e.g. one that
// records what really leaves for TWS.
using WireWrapper = std::function<std::unique_ptr<TwsClient>(TwsClient& socket)>;

namespace detail {
// Holds the socket client and what writes through to it, so both exist
// before the forwarding base that refers to them is built, and go after it.
struct OwnedSocketClient {
    OwnedSocketClient(std::unique_ptr<TwsSocketClient> client, const WireWrapper& wrap)
        : socketClient_(std::move(client)), wire_(wrap ? wrap(*socketClient_) : nullptr) {}
    TwsClient& wire() { return wire_ ? *wire_ : *socketClient_; }
    std::unique_ptr<TwsSocketClient> socketClient_;
    std::unique_ptr<TwsClient> wire_;  // over socketClient_, so it goes first
};
}  // namespace detail

class PacedTwsClient final : private detail::OwnedSocketClient, public ForwardingTwsClient, public RequestPacing {
public:
    // TWS's limit is a second's worth of messages; the margin covers the
    // jitter between our writes and its reads, so a burst that left a
    // window ago is not still counted at the far end.
    static constexpr RequestPacer::Duration WINDOW = std::chrono::milliseconds(1050);
    static constexpr int DEFAULT_MAX_RATE = 45;

    // `events` (the socket client's sink) hears the not-connected reports of
    // dropped requests; not owned.
    PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, TwsEvents* events, std::unique_ptr<PacerTimer> timer,
                   int maxRate = DEFAULT_MAX_RATE, std::size_t capacity = RequestPacer::DEFAULT_CAPACITY);
    // The same, with every request (and connect and disconnect) passing
    // through `wire`'s client over the socket client when it leaves the pacer.
    PacedTwsClient(std::unique_ptr<TwsSocketClient> inner, const WireWrapper& wire, TwsEvents* events,
                   std::unique_ptr<PacerTimer> timer, int maxRate = DEFAULT_MAX_RATE,
                   std::size_t capacity = RequestPacer::DEFAULT_CAPACITY);
    ~PacedTwsClient() override;

    PacedTwsClient(const PacedTwsClient&) = delete;
    PacedTwsClient& operator=(const PacedTwsClient&) = delete;

    TwsSocketClient& socketClient() { return *socketClient_; }

    // RequestPacing
    void setMaxRate(int maxRate) override { pacer_.setMaxRate(maxRate); }
    int maxRate() const override { return pacer_.maxRate(); }
    void setPacingListener(PacingListener* listener) override;
    std::size_t waiting() const override { return pacer_.waiting(); }
    bool holdsOrderRequest(int orderId) const override;
    int orderRequestsHeld(int orderId) const override;
    std::chrono::milliseconds expectedDrain() const override;

    // TwsClient: the connection calls and every request; the rest is forwarded.
    bool connect(const std::string& host, unsigned port, int clientId) override;
    void disconnect() override;

    void requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                           bool snapshot) override;
    void cancelMarketData(int tickerId) override;
    void placeOrder(int orderId, const Contract& contract, const Order& order) override;
    void cancelOrder(int orderId) override;
    void requestOpenOrders() override;
    void requestAccountUpdates(bool subscribe, const std::string& accountCode) override;
    void requestExecutions(const ExecutionFilter& filter) override;
    void requestIds(int numIds) override;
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
    // True when the request goes to the socket client now: the handshake is
    // not done (it then reports 504), or the pacer has a slot at once.
    bool direct();
    void queue(RequestClass cls, int mergeKey, int id, std::function<void()> write);
    // The connection went: every waiting request is reported as not connected.
    void dropWaiting();

    TwsEvents* events_;
    std::unique_ptr<PacerTimer> timer_;
    RequestPacer pacer_;
    PacingListener* listener_ = nullptr;
    // Order ids of dropped requests not yet reported, with how many each.
    std::unordered_map<int, int> dropping_;
};

}  // namespace ordrelay
