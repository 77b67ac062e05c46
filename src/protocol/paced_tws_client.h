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
#include <type_traits>
#include <unordered_map>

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

// The socket client, what writes through to it, and the pacer in front of
// them. The wire is private here: PacedTwsClient's requests reach it through
// send() alone, and PacedTwsClient derives from the bare TwsClient, whose
// every request is pure virtual. A request left out does not compile, and
// one written in cannot get past the pacer.
class PacerGate {
protected:
    PacerGate(std::unique_ptr<TwsSocketClient> client, const WireWrapper& wrap, TwsEvents* events,
              std::unique_ptr<PacerTimer> timer, int maxRate, std::size_t capacity);
    ~PacerGate();
    PacerGate(const PacerGate&) = delete;
    PacerGate& operator=(const PacerGate&) = delete;

    // The request `Method` of the wire with `args`: written now when the
    // handshake is not done (the socket client then reports 504) or the
    // pacer has a slot at once; else a copy of the arguments waits its turn.
    // `id` is the one a request made while disconnected reports.
    template <auto Method, typename... Args>
    void send(RequestClass cls, int mergeKey, int id, const Args&... args) {
        if (direct()) {
            (wire().*Method)(args...);
            return;
        }
        pacer_.submit({cls, mergeKey, id, [this, ... copies = args] { (wire().*Method)(copies...); }});
    }

    // The connection calls, which are not paced.
    bool openWire(const std::string& host, unsigned port, int clientId);
    void closeWire();
    int wireServerVersion() const { return wireView().serverVersion(); }
    std::string wireConnectionTime() const { return wireView().connectionTime(); }
    void pollWire() { wire().checkMessages(); }

    TwsSocketClient& socket() { return *socketClient_; }
    RequestPacer& pacer() { return pacer_; }
    const RequestPacer& pacer() const { return pacer_; }
    void setDropListener(PacingListener* listener) { listener_ = listener; }
    // Order ids of dropped requests not yet reported, with how many each.
    int ordersDropping(int orderId) const;

private:
    TwsClient& wire() { return wire_ ? *wire_ : *socketClient_; }
    const TwsClient& wireView() const { return wire_ ? *wire_ : *socketClient_; }
    // True when the request goes to the socket client now: the handshake is
    // not done (it then reports 504), or the pacer has a slot at once.
    bool direct();
    // The connection went: every waiting request is reported as not connected.
    void dropWaiting();

    std::unique_ptr<TwsSocketClient> socketClient_;
    std::unique_ptr<TwsClient> wire_;  // over socketClient_, so it goes first
    TwsEvents* events_;
    std::unique_ptr<PacerTimer> timer_;
    RequestPacer pacer_;
    PacingListener* listener_ = nullptr;
    std::unordered_map<int, int> dropping_;
};

}  // namespace detail

class PacedTwsClient final : private detail::PacerGate, public TwsClient, public RequestPacing {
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
    ~PacedTwsClient() override = default;

    TwsSocketClient& socketClient() { return socket(); }

    // RequestPacing
    void setMaxRate(int maxRate) override { pacer().setMaxRate(maxRate); }
    int maxRate() const override { return pacer().maxRate(); }
    void setPacingListener(PacingListener* listener) override;
    std::size_t waiting() const override { return pacer().waiting(); }
    bool holdsOrderRequest(int orderId) const override;
    int orderRequestsHeld(int orderId) const override;
    std::chrono::milliseconds expectedDrain() const override;
    std::size_t dropWaitingOrders(const std::function<bool(int orderId)>& match) override {
        return pacer().dropWaitingOrders(match);
    }

    // TwsClient: the connection calls, then every request, each through send().
    bool connect(const std::string& host, unsigned port, int clientId) override;
    void disconnect() override;
    int serverVersion() const override { return wireServerVersion(); }
    std::string connectionTime() const override { return wireConnectionTime(); }
    // Reads what the socket holds; writes nothing, so it is not paced.
    void checkMessages() override { pollWire(); }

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
};

// A request of TwsClient that PacedTwsClient does not override leaves it abstract.
static_assert(!std::is_abstract_v<PacedTwsClient>, "every request of TwsClient must pass the pacer");

}  // namespace ordrelay
