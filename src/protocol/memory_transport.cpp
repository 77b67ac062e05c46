/*
 * Scripts a connection without a network. The MemoryTransport a caller holds and every Socket its
 * factory makes share one State. Failures, send capacity and incoming bytes set on the transport
 * are seen by the client through ordinary socket calls. Accept, refuse, deliver, makeWritable and
 * closeByPeer call the listener of the most recently created socket directly. One-shot failures
 * are cleared once reported, while capacity and read chunk persist until changed.
 */
#include "protocol/memory_transport.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace ordrelay {

// Held by shared_ptr so sockets can outlive the MemoryTransport; `socket` marks the current
// Socket, and only that socket clears it when destroyed.
struct MemoryTransport::State {
    Socket* socket = nullptr;        // the client's open socket, if any
    TransportListener* listener = nullptr;
    int socketsCreated = 0;
    std::string host;
    unsigned port = 0;
    std::string written;
    std::string incoming;            // delivered, not yet read
    bool peerClosed = false;

    std::optional<SocketError> createFailure;
    // The default wouldBlock makes startConnect report a pending connect, which the caller then
    // completes with acceptConnection, refuseConnection or failConnection.
    SocketError connectResult = SocketError::wouldBlock();
    // UNLIMITED acts as a sentinel: send subtracts only from a finite capacity.
    std::size_t sendCapacity = UNLIMITED;
    std::optional<SocketError> sendFailure;
    std::size_t readChunk = Transport::RECEIVE_CHUNK;
    std::optional<SocketError> receiveFailure;
};

class MemoryTransport::Socket final : public Transport {
public:
    explicit Socket(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Only the current socket detaches itself, so destroying an older socket after a reconnect
    // leaves the newer one wired up.
    ~Socket() override {
        if (state_->socket == this) {
            state_->socket = nullptr;
            state_->listener = nullptr;
        }
    }

    bool create(TransportListener* listener) override {
        if (state_->createFailure) {
            // A failed create leaves the previous socket and listener in place.
            lastError_ = *state_->createFailure;
            state_->createFailure.reset();
            return false;
        }
        // A new socket starts a new connection: nothing left over from the last one.
        state_->socket = this;
        state_->listener = listener;
        ++state_->socketsCreated;
        state_->incoming.clear();
        state_->written.clear();
        state_->peerClosed = false;
        return true;
    }

    bool startConnect(const std::string& host, unsigned port) override {
        // Host and port are recorded even when connecting fails, so the attempted address can
        // still be checked.
        state_->host = host;
        state_->port = port;
        if (state_->connectResult.ok()) return true;
        lastError_ = state_->connectResult;
        return false;
    }

    long send(const char* data, std::size_t length) override {
        if (state_->sendFailure) {
            lastError_ = *state_->sendFailure;
            state_->sendFailure.reset();
            return -1;
        }
        // Example: with capacity 10, a 25-byte send accepts 10 bytes and leaves capacity 0. The
        // next non-empty send then fails with wouldBlock until makeWritable. A zero-length send
        // still returns 0.
        std::size_t taken = std::min(length, state_->sendCapacity);
        if (taken == 0 && length > 0) {
            lastError_ = SocketError::wouldBlock();
            return -1;
        }
        if (state_->sendCapacity != UNLIMITED) state_->sendCapacity -= taken;
        state_->written.append(data, taken);
        return static_cast<long>(taken);
    }

    long receive(char* buffer, std::size_t capacity) override {
        if (state_->receiveFailure) {
            lastError_ = *state_->receiveFailure;
            state_->receiveFailure.reset();
            return -1;
        }
        if (state_->incoming.empty()) {
            // Queued bytes are always drained before end of stream shows as 0; with nothing queued
            // and the peer still open, the read reports wouldBlock.
            if (state_->peerClosed) return 0;
            lastError_ = SocketError::wouldBlock();
            return -1;
        }
        // Example: capacity 4096, readChunk 3 and 10 queued bytes give 3 bytes now and leave 7.
        std::size_t n = std::min({capacity, state_->readChunk, state_->incoming.size()});
        std::memcpy(buffer, state_->incoming.data(), n);
        state_->incoming.erase(0, n);
        return static_cast<long>(n);
    }

    SocketError lastError() const override { return lastError_; }

private:
    std::shared_ptr<State> state_;
    SocketError lastError_;
};

MemoryTransport::MemoryTransport() : state_(std::make_shared<State>()) {}

MemoryTransport::~MemoryTransport() {
    // Sockets still held by a client keep the state; they just go quiet.
    state_->listener = nullptr;
}

TransportFactory MemoryTransport::factory() {
    // The factory keeps only a weak reference, so once the MemoryTransport and every socket
    // sharing its state are gone, it yields sockets whose create fails.
    std::weak_ptr<State> weak = state_;
    return [weak]() -> std::unique_ptr<Transport> {
        auto state = weak.lock();
        if (!state) {   // orphaned: fails to create
            state = std::make_shared<State>();
            state->createFailure = SocketError::other("transport gone");
        }
        return std::make_unique<Socket>(std::move(state));
    };
}

bool MemoryTransport::isOpen() const { return state_->socket != nullptr; }
int MemoryTransport::socketsCreated() const { return state_->socketsCreated; }
const std::string& MemoryTransport::host() const { return state_->host; }
unsigned MemoryTransport::port() const { return state_->port; }
const std::string& MemoryTransport::written() const { return state_->written; }
std::size_t MemoryTransport::unread() const { return state_->incoming.size(); }

std::string MemoryTransport::takeWritten() {
    std::string taken;
    // Swapping hands over the bytes and leaves written empty, so the next call returns only what
    // was sent since.
    taken.swap(state_->written);
    return taken;
}

void MemoryTransport::failNextCreate(SocketError error) { state_->createFailure = std::move(error); }
void MemoryTransport::setConnectResult(SocketError error) { state_->connectResult = std::move(error); }
void MemoryTransport::setSendCapacity(std::size_t bytes) { state_->sendCapacity = bytes; }
void MemoryTransport::failNextSend(SocketError error) { state_->sendFailure = std::move(error); }
// A chunk of zero is raised to 1 so a receive with bytes queued always makes progress.
void MemoryTransport::setReadChunk(std::size_t bytes) { state_->readChunk = std::max<std::size_t>(bytes, 1); }
void MemoryTransport::failNextReceive(SocketError error) { state_->receiveFailure = std::move(error); }

void MemoryTransport::acceptConnection() {
    if (state_->listener) state_->listener->onConnectCompleted(SocketError::none());
}

void MemoryTransport::refuseConnection() {
    if (state_->listener) state_->listener->onConnectCompleted(SocketError::refused());
}

void MemoryTransport::failConnection(const std::string& text) { failConnection(SocketError::other(text)); }

void MemoryTransport::failConnection(const SocketError& error) {
    if (state_->listener) state_->listener->onConnectCompleted(error);
}

void MemoryTransport::deliver(std::string_view bytes, bool notify) {
    // With no open socket the bytes are dropped. With notify false they are only queued, for a
    // later receive to pick up.
    if (!state_->socket) return;
    state_->incoming.append(bytes);
    if (!notify) return;
    // Like the Qt transport: readable again while unread bytes remain. A
    // client that reads nothing on a notification stops the repetition.
    while (state_->listener && !state_->incoming.empty()) {
        std::size_t before = state_->incoming.size();
        state_->listener->onReadable(SocketError::none());
        if (state_->incoming.size() == before) break;
    }
}

void MemoryTransport::signalReadableError(SocketError error) {
    if (state_->listener) state_->listener->onReadable(error);
}

void MemoryTransport::makeWritable(std::size_t moreBytes) {
    // UNLIMITED on either side stays unlimited; otherwise capacity grows, for example from 0 by 5
    // to allow 5 more bytes before onWritable is raised.
    if (moreBytes == UNLIMITED || state_->sendCapacity == UNLIMITED)
        state_->sendCapacity = UNLIMITED;
    else
        state_->sendCapacity += moreBytes;
    if (state_->listener) state_->listener->onWritable(SocketError::none());
}

void MemoryTransport::closeByPeer() {
    if (!state_->socket) return;
    // Setting peerClosed first lets receive return 0 once the loop below has drained the queue;
    // onClosed is raised only after that drain.
    state_->peerClosed = true;
    while (state_->listener && !state_->incoming.empty()) {
        std::size_t before = state_->incoming.size();
        state_->listener->onReadable(SocketError::none());
        if (state_->incoming.size() == before) break;
    }
    if (state_->listener) state_->listener->onClosed(SocketError::none());
}

}  // namespace ordrelay
