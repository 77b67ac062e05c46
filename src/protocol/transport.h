// The socket port of the protocol client: exactly the platform operations
// the client needs (create, start connecting, send, receive, the last
// error) and the four notifications it gets back. Implementations: the
// QTcpSocket one in protocol/qt/ and the scriptable MemoryTransport.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ordrelay {

// A platform error code reduced to the three cases the client tells apart.
struct SocketError {
    enum class Kind {
        None,         // no error
        WouldBlock,   // try again later; never reported
        Refused,      // connection refused: reported as 502
        Other,        // anything else: reported as 509 with `text` appended
        CreateFailed, // no socket could be made (descriptors, buffers): reported as 520
    };
    Kind kind = Kind::None;
    int code = 0;       // the platform's own code, for logs
    std::string text;   // the platform's text for the code (Other)

    bool ok() const { return kind == Kind::None; }
    static SocketError none() { return {}; }
    static SocketError wouldBlock() { return {Kind::WouldBlock, 0, {}}; }
    static SocketError refused() { return {Kind::Refused, 0, {}}; }
    static SocketError other(std::string text, int code = 0) { return {Kind::Other, code, std::move(text)}; }
    static SocketError createFailed(std::string text, int code) { return {Kind::CreateFailed, code, std::move(text)}; }
};

// The four notifications, each with the event's error (none() for success).
// They arrive on the program's thread, never from inside a Transport call.
// A listener may destroy the transport from inside any of them.
class TransportListener {
public:
    virtual void onConnectCompleted(const SocketError& error) = 0;
    virtual void onReadable(const SocketError& error) = 0;
    virtual void onWritable(const SocketError& error) = 0;
    virtual void onClosed(const SocketError& error) = 0;

protected:
    ~TransportListener() = default;
};

// One non-blocking TCP stream socket. Destroying it closes the socket
// without further notifications.
class Transport {
public:
    static constexpr std::size_t RECEIVE_CHUNK = 65536;

    virtual ~Transport() = default;

    // Makes the socket and routes its notifications to `listener`.
    // False on failure; lastError() then says why.
    virtual bool create(TransportListener* listener) = 0;
    // Starts connecting; host names are resolved. The normal outcome is
    // false with a WouldBlock last error, followed later by the
    // connect-completed notification. True means connected at once (the
    // notification still follows).
    virtual bool startConnect(const std::string& host, unsigned port) = 0;
    // Bytes taken (0..length), or -1 with lastError() set.
    virtual long send(const char* data, std::size_t length) = 0;
    // Bytes read (1..capacity), 0 after an orderly close by the peer, or
    // -1 with lastError() set (WouldBlock when nothing is there yet).
    virtual long receive(char* buffer, std::size_t capacity) = 0;
    // The error of the last failed call.
    virtual SocketError lastError() const = 0;
};

// Makes a fresh transport for every connection attempt.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

}  // namespace ordrelay
