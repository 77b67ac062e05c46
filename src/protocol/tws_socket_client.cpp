/*
 * Implements TwsClient over a Transport. connect makes a fresh transport from the factory and
 * starts a non-blocking connect. On completion the client version is sent, and the first reply is
 * handled as the handshake: the server version and an optional time, answered with the client id,
 * after which the client counts as connected. Each read is appended to inBuffer_, and pump splits
 * it into whole messages that decodeNextMessage delivers to the TwsEvents sink. Sends go straight
 * to the socket, and any remainder waits in outBuffer_ until the socket is writable. Every public
 * entry point holds an Entry, so the connect-settled and disconnected handlers run only when the
 * outermost call returns.
 */
#include "protocol/tws_socket_client.h"

#include <exception>
#include <utility>

#include "protocol/client_error.h"
#include "protocol/field_reader.h"
#include "protocol/field_writer.h"
#include "protocol/message_decoder.h"
#include "protocol/requests.h"

namespace ordrelay {

namespace {

// At most this many bytes of the platform's error text follow a 509 report's own text.
constexpr std::size_t MAX_SOCKET_TEXT = 511;
// At most this many bytes of an exception's text, or of a decode failure's text, follow the 509
// text.
constexpr std::size_t MAX_EXCEPTION_TEXT = 1023;

void report(TwsEvents* events, int id, const ClientError& error) {
    events->onError(id, error.code, std::string(error.text));
}

// string::append with a count stops at the detail's end, so a detail shorter than maxDetail is
// taken whole.
void report(TwsEvents* events, int id, const ClientError& error, const std::string& detail, std::size_t maxDetail) {
    std::string text(error.text);
    text.append(detail, 0, maxDetail);
    events->onError(id, error.code, std::move(text));
}

// Empties a buffer; it keeps its storage unless it grew to the release
// threshold.
void empty(std::string& buffer) {
    // Swapping with a fresh string is what actually frees the capacity, since clear() keeps it. A
    // buffer that once held a large burst is released, while a small one keeps its storage for the
    // next read.
    if (buffer.capacity() >= TwsSocketClient::BUFFER_RELEASE_CAPACITY)
        std::string().swap(buffer);
    else
        buffer.clear();
}

// Drops the first n bytes. A buffer left empty (also by a disconnect from
// a handler) gives up large storage here.
void removeFront(std::string& buffer, std::size_t n) {
    // n can exceed the size when a handler's disconnect emptied the buffer while the pump's cursor
    // still stood past the start.
    if (n >= buffer.size())
        empty(buffer);
    else if (n > 0)
        buffer.erase(0, n);
}

std::string tooLongText(std::size_t limit) {
    return "incoming message longer than " + std::to_string(limit) + " bytes; disconnected";
}

}  // namespace

// Marks a public entry point. When the outermost one returns, the settled
// handlers owed so far run, so they never see the client half-way through
// a notification.
class TwsSocketClient::Entry {
public:
    // Records how many exceptions were already in flight. The destructor can then tell a normal
    // return from unwinding that began inside this entry.
    explicit Entry(TwsSocketClient& client) : client_(client), unwinding_(std::uncaught_exceptions()) {
        ++client_.depth_;
    }
    ~Entry() {
        // Handlers run only at the outermost exit, and not while an exception is unwinding. The
        // counts owed are kept for the next outermost exit.
        if (--client_.depth_ == 0 && std::uncaught_exceptions() == unwinding_) client_.runSettledHandlers();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    TwsSocketClient& client_;
    int unwinding_;
};

// receiveChunk_ is allocated once with RECEIVE_CHUNK bytes. Each read lands there and is then
// copied into inBuffer_.
TwsSocketClient::TwsSocketClient(TwsEvents* events, TransportFactory factory)
    : events_(events), factory_(std::move(factory)), receiveChunk_(new char[Transport::RECEIVE_CHUNK]) {}

TwsSocketClient::~TwsSocketClient() {
    // Set first, so the Entry inside disconnect runs no handlers on an object that is being
    // destroyed. Any calls still owed are dropped.
    destroying_ = true;
    disconnect();
}

// The handler runs once for each attempt that ends: by a completed handshake, by a failure after
// startConnect, or by a disconnect.
void TwsSocketClient::setConnectSettledHandler(std::function<void()> handler) {
    settledHandler_ = std::move(handler);
}

// The handler runs once each time a connection that had completed the handshake is dropped.
void TwsSocketClient::setDisconnectedHandler(std::function<void()> handler) {
    disconnectedHandler_ = std::move(handler);
}

void TwsSocketClient::settleAttempt() {
    // The flag makes settling happen at most once per attempt, so an attempt that fails and is
    // then disconnected owes only one call.
    if (!attemptPending_) return;
    attemptPending_ = false;
    ++settledOwed_;
}

void TwsSocketClient::runSettledHandlers() {
    // The counts are checked again on each turn, which picks up calls owed by a handler that
    // itself connected or disconnected. Disconnected calls are run before settled ones.
    while ((settledOwed_ > 0 || disconnectedOwed_ > 0) && !destroying_) {
        // The handlers may replace themselves.
        if (disconnectedOwed_ > 0) {
            --disconnectedOwed_;
            // The copy keeps the running function alive even if the handler assigns a new one.
            auto handler = disconnectedHandler_;
            if (handler) handler();
            continue;
        }
        --settledOwed_;
        auto handler = settledHandler_;
        if (handler) handler();
    }
}

bool TwsSocketClient::connect(const std::string& host, unsigned port, int clientId) {
    Entry entry(*this);
    // Tearing down an earlier connection may owe a disconnected call, which runs when this call
    // returns.
    disconnect();

    // A missing factory is handled like a failed creation and reported with platform code 0. No
    // settled call is owed for it, because the attempt is marked pending only after startConnect.
    transport_ = factory_ ? factory_() : nullptr;
    if (!transport_ || !transport_->create(this)) {
        reportCreateFailure(transport_ ? transport_->lastError().code : 0);
        return false;
    }

    if (!transport_->startConnect(host.empty() ? DEFAULT_TWS_HOST : host, port)) {
        SocketError error = transport_->lastError();
        // WouldBlock is the normal "in progress" result. Any other error is reported and drops the
        // transport. A false return with a None error is treated as started.
        if (error.kind != SocketError::Kind::WouldBlock && !acceptSocketError(error)) return false;
    }

    clientIdValue_ = clientId;
    // The attempt stays pending until the handshake completes or disconnect settles it.
    attemptPending_ = true;
    return true;
}

// Resets every per-connection field, so the next connect starts clean. This is the only place that
// owes the disconnected call.
void TwsSocketClient::disconnect() {
    Entry entry(*this);
    twsTime_.clear();
    clientIdValue_ = -1;
    serverVersionValue_ = 0;
    if (connected_) ++disconnectedOwed_;
    connected_ = false;
    empty(outBuffer_);
    // A large buffer's storage goes too, unless the pump is still reading
    // from it (a handler disconnected).
    if (pumping_)
        inBuffer_.clear();
    else
        empty(inBuffer_);
    framer_.reset();
    frontMessageFailed_ = false;
    // The once-per-episode refusal log starts fresh with each connection.
    outputRefusalLogged_ = false;
    // After this, the notification handlers and the send path find transport_ null and do nothing.
    transport_.reset();
    settleAttempt();
}

void TwsSocketClient::reportCreateFailure(int code) {
    disconnect();
    // A failed creation is reported twice: as a system error with the platform code, then as error
    // FAIL_CREATE_SOCK with id -1.
    events_->onSystemError(std::string(client_errors::FAIL_CREATE_SOCK.text), code);
    report(events_, -1, client_errors::FAIL_CREATE_SOCK);
}

bool TwsSocketClient::acceptSocketError(const SocketError& error) {
    // Only None returns true, which lets the caller go on. WouldBlock changes nothing, while
    // Refused, CreateFailed and Other all end with the transport dropped.
    switch (error.kind) {
    case SocketError::Kind::None:
        return true;
    case SocketError::Kind::WouldBlock:
        return false;
    case SocketError::Kind::Refused:
        report(events_, -1, client_errors::CONNECT_FAIL);
        disconnect();
        return false;
    case SocketError::Kind::CreateFailed:
        // The platform made the socket only once connecting began.
        reportCreateFailure(error.code);
        return false;
    case SocketError::Kind::Other:
        break;
    }
    // For Other, the platform text, cut to MAX_SOCKET_TEXT bytes, follows the 509 text.
    report(events_, -1, client_errors::SOCKET_EXCEPTION, error.text, MAX_SOCKET_TEXT);
    disconnect();
    return false;
}

// --- notifications ---------------------------------------------------------

void TwsSocketClient::onConnectCompleted(const SocketError& error) {
    Entry entry(*this);
    // A notification that arrives after a disconnect finds no transport and is ignored. The client
    // version then goes out as the first bytes on the wire.
    if (!transport_ || !acceptSocketError(error)) return;
    std::string hello;
    FieldWriter(hello).writeInt(CLIENT_VERSION);
    // Through sendMessage, any part the socket does not take waits in outBuffer_ for onWritable.
    sendMessage(hello.data(), hello.size());
}

void TwsSocketClient::onReadable(const SocketError& error) {
    Entry entry(*this);
    // Only a notification with no error leads to a read. An error is reported and ends the
    // connection.
    if (acceptSocketError(error) && error.ok()) checkMessages();
}

void TwsSocketClient::onWritable(const SocketError& error) {
    Entry entry(*this);
    if (acceptSocketError(error)) flush();
}

void TwsSocketClient::onClosed(const SocketError&) {
    Entry entry(*this);
    // The closing error itself is not reported. The sink learns of the close only after the state
    // has been reset, and the disconnected handler runs after the sink, when this entry exits.
    disconnect();
    events_->onConnectionClosed();
}

// --- send path ---------------------------------------------------------------

long TwsSocketClient::sendToSocket(const char* data, std::size_t length) {
    if (length == 0) return 0;
    if (!transport_) return -1;
    long taken = transport_->send(data, length);
    // Only a None last error turns a failure into 0. WouldBlock gives -1 but keeps the transport,
    // so callers decide what to keep by testing transport_, not the result.
    if (taken < 0) return acceptSocketError(transport_->lastError()) ? 0 : -1;
    return taken;
}

long TwsSocketClient::flush() {
    if (outBuffer_.empty()) return 0;
    long taken = sendToSocket(outBuffer_.data(), outBuffer_.size());
    // Only the bytes taken leave the buffer. Example: 10 bytes queued and 4 taken leave 6 for the
    // next writable notification.
    if (taken > 0) removeFront(outBuffer_, static_cast<std::size_t>(taken));
    // Once the buffer is drained, the next time the output limit is reached is logged again.
    if (outBuffer_.empty()) outputRefusalLogged_ = false;
    return taken;
}

long TwsSocketClient::sendMessage(const char* data, std::size_t length) {
    if (length == 0) return 0;
    // Anything already waiting goes first, so the wire keeps the order of calls.
    if (!outBuffer_.empty()) {
        // Example: 3 bytes waiting plus a 5-byte message means 8 bytes are offered. The result
        // then counts bytes of that combined buffer, not of this message alone.
        outBuffer_.append(data, length);
        return flush();
    }
    long taken = sendToSocket(data, length);
    std::size_t sent = taken > 0 ? static_cast<std::size_t>(taken) : 0;
    // A failed socket is gone already; its unsent bytes have nowhere to go.
    if (sent < length && transport_) outBuffer_.append(data + sent, length - sent);
    return taken;
}

// --- receive pump --------------------------------------------------------------

int TwsSocketClient::handshake(const char*& cursor, const char* end) {
    // Returns the bytes consumed, 0 to wait for more, or -1 once the connection is dropped. The
    // reads advance a copy of the cursor, so an answer that has arrived only in part is read again
    // from its start next time.
    try {
        const char* p = cursor;
        if (!readIntField(p, end, serverVersionValue_)) return 0;
        // Example: version 45 also needs its time field complete before anything is consumed,
        // while version 10 reads the version alone and is rejected below.
        if (serverVersionValue_ >= MIN_SERVER_VERSION_WITH_TIME && !readStringField(p, end, twsTime_)) return 0;
        if (serverVersionValue_ < MIN_SERVER_VERSION) {
            // The connection is dropped before the report, so a handler that reacts to the error
            // already sees no connection.
            disconnect();
            report(events_, -1, client_errors::UPDATE_TWS);
            return -1;
        }
        std::string answer;
        // The answer is the clientId stored by connect.
        FieldWriter(answer).writeInt(clientIdValue_);
        sendMessage(answer.data(), answer.size());
        // A send that failed has already reported and dropped the socket.
        if (!transport_) return -1;
        // Requests are accepted from here on. The settled call is owed now and runs when the
        // outermost entry returns.
        connected_ = true;
        settleAttempt();
        int consumed = static_cast<int>(p - cursor);
        cursor = p;
        return consumed;
    } catch (const std::exception& e) {
        // The cursor has not moved, so the whole answer stays in inBuffer_ and the pump stops.
        report(events_, -1, client_errors::SOCKET_EXCEPTION, e.what(), MAX_EXCEPTION_TEXT);
        return 0;
    }
}

void TwsSocketClient::checkMessages() {
    Entry entry(*this);
    // A handler that polls from inside the pump would reorder messages.
    if (!transport_ || pumping_) return;
    // Each call makes one receive of at most RECEIVE_CHUNK bytes. Any further data stays in the
    // socket for the next call.
    long received = transport_->receive(receiveChunk_.get(), Transport::RECEIVE_CHUNK);
    if (received < 0) {
        // A WouldBlock here only returns. Other errors are reported and drop the connection.
        acceptSocketError(transport_->lastError());
        return;
    }
    if (received == 0) return;   // orderly close: the closed notification follows
    // This runs on every non-empty read, before the new bytes reach the decoder.
    if (receivedHandler_) receivedHandler_();
    inBuffer_.append(receiveChunk_.get(), static_cast<std::size_t>(received));
    pump();
}

// The message at the cursor, decoded once when all of it is there. Most
// messages arrive whole in one read and are decoded straight away. One that
// is not complete at first sight is followed by the framer from then on,
// which scans only the bytes each read adds and refuses it past the limit.
int TwsSocketClient::nextMessage(const char*& cursor, const char* end) {
    // Returns the bytes consumed, 0 to wait, or -1 after the connection is dropped. While the
    // framer follows a message, decodeEnd bounds the decoder to that message's framed length.
    const char* decodeEnd = end;
    if (framer_.begun()) {
        MessageFramer::Status status = framer_.frame(cursor, end);
        if (status == MessageFramer::Status::Incomplete) return 0;
        if (status == MessageFramer::Status::TooLong) {
            dropConnection(tooLongText(MAX_MESSAGE_LENGTH));
            return -1;
        }
        decodeEnd = cursor + framer_.length();
    }
    DecodeOutcome outcome = decodeNextMessage(cursor, decodeEnd, *events_);
    if (outcome.status == DecodeOutcome::Status::Incomplete) {
        if (!framer_.begun()) {
            // The framer starts only here, at the message's first byte. It keeps its progress
            // across reads, so later reads scan only the added bytes.
            MessageFramer::Status status = framer_.frame(cursor, end);
            if (status == MessageFramer::Status::Incomplete) return 0;
            if (status == MessageFramer::Status::TooLong) {
                dropConnection(tooLongText(MAX_MESSAGE_LENGTH));
                return -1;
            }
        }
        // Framed complete, yet the decoder wants more: a fault of ours.
        outcome.status = DecodeOutcome::Status::Failed;
        outcome.failure = "a message does not match its layout";
    }
    if (outcome.status == DecodeOutcome::Status::Failed) {
        // Once may be a passing shortage; the message waits for the next
        // read. Twice, and it would block the stream for good.
        if (!frontMessageFailed_) {
            frontMessageFailed_ = true;
            // The cursor stays at the message, so the next read tries it again from the start.
            report(events_, -1, client_errors::SOCKET_EXCEPTION, outcome.failure, MAX_EXCEPTION_TEXT);
            return 0;
        }
        dropConnection(outcome.failure + " (the same message failed twice; disconnected)");
        return -1;
    }
    // A success clears the failure mark, so every message gets its own one retry.
    frontMessageFailed_ = false;
    if (framer_.begun()) framer_.reset();
    cursor += outcome.length;
    return static_cast<int>(outcome.length);
}

// As the socket error rule does for a failed read: 509 with the reason, then
// no connection (the supervisor connects again).
void TwsSocketClient::dropConnection(const std::string& why) {
    // The whole reason is appended, with no length limit.
    report(events_, -1, client_errors::SOCKET_EXCEPTION, why, why.size());
    disconnect();
}

// Each pass decodes from the start of inBuffer_. Consumed bytes are removed once at the end, not
// per message, so the pointers stay valid while handlers run. checkMessages refuses to run while
// pumping_, so nothing can append to the buffer meanwhile.
void TwsSocketClient::pump() {
    const char* begin = inBuffer_.data();
    const char* end = begin + inBuffer_.size();
    const char* cursor = begin;
    pumping_ = true;
    try {
        for (;;) {
            // Until the handshake completes, the only thing read is the server's answer. After
            // that, each turn decodes one message.
            int result = connected_ ? nextMessage(cursor, end) : handshake(cursor, end);
            if (result <= 0) break;
            // A handler may have disconnected, which empties the buffer.
            if (static_cast<std::size_t>(cursor - begin) >= inBuffer_.size()) break;
        }
    } catch (...) {
        pumping_ = false;
        // When a sink handler throws, the messages it already handled are still removed, so they
        // are not delivered again. The exception then goes on to the caller.
        removeFront(inBuffer_, static_cast<std::size_t>(cursor - begin));
        throw;
    }
    pumping_ = false;
    removeFront(inBuffer_, static_cast<std::size_t>(cursor - begin));
    // An answer to the client version that never ends is no TWS.
    if (transport_ && !connected_ && inBuffer_.size() > MAX_MESSAGE_LENGTH)
        dropConnection("handshake answer longer than " + std::to_string(MAX_MESSAGE_LENGTH) + " bytes; disconnected");
}

// --- requests ----------------------------------------------------------------

template <typename Compose>
void TwsSocketClient::request(int id, Compose&& compose) {
    // id is the id that every refusal of this request is reported under. The Entry makes handlers
    // owed during the send run when this request returns.
    Entry entry(*this);
    if (!connected_) {
        report(events_, id, client_errors::NOT_CONNECTED);
        return;
    }
    // Example: with MAX_PENDING_OUTPUT or more bytes queued, each new request is refused with 504,
    // and the system error is logged once until flush empties the queue.
    if (outBuffer_.size() >= MAX_PENDING_OUTPUT) {
        // TWS has stopped reading: refuse rather than hold ever more bytes.
        if (!outputRefusalLogged_) {
            outputRefusalLogged_ = true;
            events_->onSystemError("TWS is not reading: " + std::to_string(outBuffer_.size()) +
                                       " bytes of requests wait unsent; new requests are refused until it reads",
                                   0);
        }
        report(events_, id, client_errors::NOT_CONNECTED);
        return;
    }
    // Borrow the scratch buffer so a request made from a handler during the
    // send composes into a buffer of its own.
    std::string message = std::move(composed_);
    // clear() keeps the borrowed capacity, so repeated requests reuse the same storage.
    message.clear();
    compose(message);
    sendMessage(message.data(), message.size());
    composed_ = std::move(message);
}

void TwsSocketClient::requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                                        bool snapshot) {
    request(tickerId, [&](std::string& m) { composeRequestMarketData(m, tickerId, contract, genericTicks, snapshot); });
}

void TwsSocketClient::cancelMarketData(int tickerId) {
    request(tickerId, [&](std::string& m) { composeCancelMarketData(m, tickerId); });
}

void TwsSocketClient::placeOrder(int orderId, const Contract& contract, const Order& order) {
    // serverVersionValue_ is read at compose time, so the clearing fields follow the version this
    // connection reported.
    request(orderId, [&](std::string& m) { composePlaceOrder(m, serverVersionValue_, orderId, contract, order); });
}

void TwsSocketClient::cancelOrder(int orderId) {
    request(orderId, [&](std::string& m) { composeCancelOrder(m, orderId); });
}

void TwsSocketClient::requestOpenOrders() {
    // Requests without an id of their own report refusals under -1.
    request(-1, [&](std::string& m) { composeRequestOpenOrders(m); });
}

void TwsSocketClient::requestAccountUpdates(bool subscribe, const std::string& accountCode) {
    request(-1, [&](std::string& m) { composeRequestAccountUpdates(m, subscribe, accountCode); });
}

void TwsSocketClient::requestExecutions(const ExecutionFilter& filter) {
    request(-1, [&](std::string& m) { composeRequestExecutions(m, filter); });
}

void TwsSocketClient::requestIds(int numIds) {
    // A refusal is reported under numIds, the only number this request has.
    request(numIds, [&](std::string& m) { composeRequestIds(m, numIds); });
}

void TwsSocketClient::requestContractDetails(const Contract& contract) {
    request(-1, [&](std::string& m) { composeRequestContractDetails(m, contract); });
}

void TwsSocketClient::requestMarketDepth(int tickerId, const Contract& contract, int numRows) {
    request(tickerId, [&](std::string& m) { composeRequestMarketDepth(m, tickerId, contract, numRows); });
}

void TwsSocketClient::cancelMarketDepth(int tickerId) {
    request(tickerId, [&](std::string& m) { composeCancelMarketDepth(m, tickerId); });
}

void TwsSocketClient::requestNewsBulletins(bool allMessages) {
    request(-1, [&](std::string& m) { composeRequestNewsBulletins(m, allMessages); });
}

void TwsSocketClient::cancelNewsBulletins() {
    request(-1, [&](std::string& m) { composeCancelNewsBulletins(m); });
}

void TwsSocketClient::setServerLogLevel(int level) {
    request(-1, [&](std::string& m) { composeSetServerLogLevel(m, level); });
}

void TwsSocketClient::requestAutoOpenOrders(bool autoBind) {
    request(-1, [&](std::string& m) { composeRequestAutoOpenOrders(m, autoBind); });
}

void TwsSocketClient::requestAllOpenOrders() {
    request(-1, [&](std::string& m) { composeRequestAllOpenOrders(m); });
}

void TwsSocketClient::requestManagedAccounts() {
    request(-1, [&](std::string& m) { composeRequestManagedAccounts(m); });
}

void TwsSocketClient::requestFaData(int faDataType) {
    request(-1, [&](std::string& m) { composeRequestFaData(m, faDataType); });
}

void TwsSocketClient::replaceFaData(int faDataType, const std::string& xml) {
    request(-1, [&](std::string& m) { composeReplaceFaData(m, faDataType, xml); });
}

void TwsSocketClient::requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                                            const std::string& durationText, const std::string& barSizeSetting,
                                            const std::string& whatToShow, int useRth, int formatDate) {
    request(tickerId, [&](std::string& m) {
        composeRequestHistoricalData(m, tickerId, contract, endDateTime, durationText, barSizeSetting, whatToShow,
                                     useRth, formatDate);
    });
}

void TwsSocketClient::exerciseOptions(int tickerId, const Contract& contract, int exerciseAction,
                                      int exerciseQuantity, const std::string& account, int override) {
    // The refusal id is -1 here, although tickerId goes into the message.
    request(-1, [&](std::string& m) {
        composeExerciseOptions(m, tickerId, contract, exerciseAction, exerciseQuantity, account, override);
    });
}

void TwsSocketClient::cancelHistoricalData(int tickerId) {
    request(tickerId, [&](std::string& m) { composeCancelHistoricalData(m, tickerId); });
}

void TwsSocketClient::requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                                          const std::string& whatToShow, bool useRth) {
    request(tickerId,
            [&](std::string& m) { composeRequestRealTimeBars(m, tickerId, contract, barSize, whatToShow, useRth); });
}

void TwsSocketClient::cancelRealTimeBars(int tickerId) {
    request(tickerId, [&](std::string& m) { composeCancelRealTimeBars(m, tickerId); });
}

void TwsSocketClient::cancelScannerSubscription(int tickerId) {
    request(tickerId, [&](std::string& m) { composeCancelScannerSubscription(m, tickerId); });
}

void TwsSocketClient::requestScannerParameters() {
    request(-1, [&](std::string& m) { composeRequestScannerParameters(m); });
}

void TwsSocketClient::requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) {
    // tickerId serves both as the refusal id and as the message's leading field after the id.
    request(tickerId, [&](std::string& m) { composeRequestScannerSubscription(m, tickerId, subscription); });
}

void TwsSocketClient::requestCurrentTime() {
    // As with the other requests without arguments, the message is fixed, and a refusal comes
    // under id -1.
    request(-1, [&](std::string& m) { composeRequestCurrentTime(m); });
}

}  // namespace ordrelay
