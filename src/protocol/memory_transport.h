// A scriptable in-memory stand-in for the TCP socket, for tests, fuzzing
// and benchmarks. The test keeps one MemoryTransport (the far end and the
// switchboard) and gives the client its factory(); every socket the
// client makes is bound to it, and a test drives the notifications
// by hand:
//
//     MemoryTransport tws;
//     TwsSocketClient client(&events, tws.factory());
//     client.connect("", 7496, 0);      // tws.isOpen(), tws.host() == "127.0.0.1"
//     tws.acceptConnection();           // client sends "37\0"
//     tws.deliver(std::string("39\0time\0", 8));   // client answers its id
//     tws.takeWritten();                // -> "37\0" "0\0"
//
// Every notification is delivered synchronously from the call that
// scripts it, never from inside a Transport call, as a real event loop
// would. The client may destroy its socket from inside any of them.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/transport.h"

namespace ordrelay {

class MemoryTransport {
public:
    static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

    MemoryTransport();
    ~MemoryTransport();
    MemoryTransport(const MemoryTransport&) = delete;
    MemoryTransport& operator=(const MemoryTransport&) = delete;

    // Gives the client a fresh socket bound to this object. The factory may
    // outlive this object; its sockets then fail to create.
    TransportFactory factory();

    // --- what the client did ---
    bool isOpen() const;                    // a socket of the client exists
    int socketsCreated() const;
    const std::string& host() const;        // of the last startConnect
    unsigned port() const;
    const std::string& written() const;     // bytes the client's sends took on the latest socket
    std::string takeWritten();              // returns written() and clears it
    std::size_t unread() const;             // delivered bytes the client has not read yet

    // --- scripted outcomes of the client's calls ---
    // The next create() fails with this error (once).
    void failNextCreate(SocketError error = SocketError::other("no sockets left", 24));
    // What startConnect() gives: WouldBlock (the default, normal case),
    // None (connected at once), Refused or Other.
    void setConnectResult(SocketError error);
    // Total bytes that sends may still take; sends beyond it are partial,
    // then fail with WouldBlock. Default UNLIMITED.
    void setSendCapacity(std::size_t bytes);
    // The next send() fails with this error (once).
    void failNextSend(SocketError error);
    // Each receive() returns at most this many bytes (default 65536), so
    // a stream can be split anywhere.
    void setReadChunk(std::size_t bytes);
    // The next receive() fails with this error (once).
    void failNextReceive(SocketError error);

    // --- notifications (do nothing while no socket is open) ---
    void acceptConnection();                            // connect completed, no error
    void refuseConnection();                            // connect completed, refused
    void failConnection(const std::string& text);       // connect completed, other error
    void failConnection(const SocketError& error);      // connect completed with this error
    // Appends bytes for the client to read, then signals readable and
    // repeats that while unread bytes remain and the socket is open (as
    // the Qt transport does), unless `notify` is false (bytes then wait
    // for the client's own poll).
    void deliver(std::string_view bytes, bool notify = true);
    // Signals readable with an error (the client reports it).
    void signalReadableError(SocketError error);
    // Adds send capacity and signals writable.
    void makeWritable(std::size_t moreBytes = UNLIMITED);
    // The peer closes: receive() gives 0 once the unread bytes are gone,
    // and the closed notification follows.
    void closeByPeer();

private:
    struct State;
    class Socket;
    std::shared_ptr<State> state_;
};

}  // namespace ordrelay
