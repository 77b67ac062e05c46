// The TWS client over a Transport: connection and handshake, the buffered
// send path, the receive pump that hands whole messages to the decoder,
// the socket error rule and every request. Connecting is asynchronous; the
// settled handler tells the caller when the attempt is over.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/message_framer.h"
#include "protocol/transport.h"
#include "protocol/tws_client.h"
#include "protocol/tws_events.h"

namespace ordrelay {

class TwsSocketClient final : public TwsClient, private TransportListener {
public:
    // Buffers that grew to this capacity are released once emptied.
    static constexpr std::size_t BUFFER_RELEASE_CAPACITY = 1048576;
    // The longest incoming message (or handshake answer) accepted. TWS's
    // largest answers to what this program asks (an open order with long
    // texts, contract details) take a few KiB; the limit leaves room for far
    // larger ones (advisor or scanner XML). A longer one means a peer that
    // is not TWS, or a faulty one: it is reported (509) and the connection
    // is dropped, so the supervisor connects again.
    static constexpr std::size_t MAX_MESSAGE_LENGTH = 8u << 20;
    // Unsent requests held while TWS does not read. Beyond it requests are
    // refused as while disconnected (504) instead of piling up in memory.
    static constexpr std::size_t MAX_PENDING_OUTPUT = 1u << 20;

    // `events` is not owned and must outlive the client. `factory` makes a
    // transport for every connection attempt.
    TwsSocketClient(TwsEvents* events, TransportFactory factory);
    ~TwsSocketClient() override;

    TwsSocketClient(const TwsSocketClient&) = delete;
    TwsSocketClient& operator=(const TwsSocketClient&) = delete;

    // Called once for every connect() that returned true, when that attempt
    // is over: the handshake completed, or its socket went away (refused,
    // failed, closed, too old a server, disconnect(), or a newer connect()).
    // It runs after the notification that settled the attempt has been
    // handled completely, never from inside connect() for the new attempt,
    // so it may call into the client freely. Not called when connect()
    // returns false.
    void setConnectSettledHandler(std::function<void()> handler);
    // Called once each time a connection whose handshake had completed
    // ends, however it ends, at the same point as the settled handler: after
    // the call or notification that ended it has been handled completely.
    void setDisconnectedHandler(std::function<void()> handler);
    // Called whenever a read brought bytes, before they are decoded (so a
    // watch can tell a quiet TWS from a gone one).
    void setReceivedHandler(std::function<void()> handler) { receivedHandler_ = std::move(handler); }

    // True once the handshake has completed (requests are written).
    bool isConnected() const { return connected_; }
    // Bytes accepted for sending that the transport has not taken yet.
    std::size_t pendingOutput() const { return outBuffer_.size(); }

    // Returns at once: true unless the socket could not be created or the
    // immediate connect failed (both already reported through onError).
    // True is no sign of a completed handshake.
    bool connect(const std::string& host, unsigned port, int clientId) override;
    void disconnect() override;
    int serverVersion() const override { return serverVersionValue_; }
    std::string connectionTime() const override { return twsTime_; }

    void requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                           bool snapshot) override;
    void cancelMarketData(int tickerId) override;
    void placeOrder(int orderId, const Contract& contract, const Order& order) override;
    void cancelOrder(int orderId) override;
    void requestOpenOrders() override;
    void requestAccountUpdates(bool subscribe, const std::string& accountCode) override;
    void requestExecutions(const ExecutionFilter& filter) override;
    void requestIds(int numIds) override;
    // The receive pump: one read of up to 64 KiB, then every whole message.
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
    void requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                             const std::string& whatToShow, bool useRth) override;
    void cancelRealTimeBars(int tickerId) override;
    void cancelScannerSubscription(int tickerId) override;
    void requestScannerParameters() override;
    void requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) override;
    void requestCurrentTime() override;

private:
    class Entry;
    friend class Entry;

    // TransportListener
    void onConnectCompleted(const SocketError& error) override;
    void onReadable(const SocketError& error) override;
    void onWritable(const SocketError& error) override;
    void onClosed(const SocketError& error) override;

    // Sends one composed message if connected, else reports 504 with `id`.
    template <typename Compose>
    void request(int id, Compose&& compose);

    bool acceptSocketError(const SocketError& error);
    void reportCreateFailure(int code);
    long sendMessage(const char* data, std::size_t length);
    long flush();
    long sendToSocket(const char* data, std::size_t length);
    int handshake(const char*& cursor, const char* end);
    int nextMessage(const char*& cursor, const char* end);
    void dropConnection(const std::string& why);
    void pump();
    void settleAttempt();
    void runSettledHandlers();

    TwsEvents* events_;
    TransportFactory factory_;
    std::unique_ptr<Transport> transport_;
    std::string inBuffer_;
    std::string outBuffer_;
    MessageFramer framer_{MAX_MESSAGE_LENGTH};   // progress on the message at the front of inBuffer_
    bool frontMessageFailed_ = false;            // it failed to decode once already
    bool outputRefusalLogged_ = false;           // this backlog's refusal was logged
    std::string composed_;                 // scratch for one request
    std::unique_ptr<char[]> receiveChunk_;
    int clientIdValue_ = -1;
    bool connected_ = false;
    int serverVersionValue_ = 0;
    std::string twsTime_;

    std::function<void()> settledHandler_;
    std::function<void()> disconnectedHandler_;
    int disconnectedOwed_ = 0;      // ended connections whose handler has not run yet
    std::function<void()> receivedHandler_;
    bool attemptPending_ = false;   // a connect() returned true and has not settled
    int settledOwed_ = 0;           // settled attempts whose handler has not run yet
    int depth_ = 0;                 // nesting of public entry points
    bool pumping_ = false;
    bool destroying_ = false;
};

}  // namespace ordrelay
