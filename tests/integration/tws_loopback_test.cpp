// The socket client over QTcpSocket against a small server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/qt/qt_transport.h"
#include "protocol/tws_socket_client.h"
#include "support/recording_events.h"

namespace ordrelay {
namespace {

using Log = std::vector<std::string>;

std::string wire(std::initializer_list<std::string> fields) {
    std::string bytes;
    for (const std::string& f : fields) {
        bytes += f;
        bytes.push_back('\0');
    }
    return bytes;
}

// Runs the event loop until `done` or the time is up.
bool runUntil(const std::function<bool()>& done, int milliseconds = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// Runs the event loop until everything queued so far has run, and what that
// queued in turn, a few rounds deep: whatever a socket signal still had to
// say has been said then.
void runQueued() {
    for (int round = 0; round < 3; ++round) {
        bool reached = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
        runUntil([&] { return reached; });
    }
}

// A minimal TWS: answers the client version with its own version and time.
class FakeTws {
public:
    FakeTws() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            peer = server.nextPendingConnection();   // a new peer starts a new session
            received.clear();
            answered = false;
            QObject::connect(peer, &QTcpSocket::readyRead, [this] {
                QByteArray bytes = peer->readAll();
                received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                if (!answered && received.size() >= 3) {
                    answered = true;
                    send(wire({"39", "20261216 09:30:00 CET"}));
                }
            });
        });
    }

    void send(const std::string& bytes) {
        peer->write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    QTcpSocket* peer = nullptr;
    std::string received;
    bool answered = false;
};

// Events that may act on the client from inside a call.
class ActingEvents : public testing::RecordingEvents {
public:
    std::function<void(int)> onNextId;
    void onNextValidId(int orderId) override {
        RecordingEvents::onNextValidId(orderId);
        if (onNextId) onNextId(orderId);
    }
};

class LoopbackTest : public ::testing::Test {
protected:
    LoopbackTest() {
        client.setConnectSettledHandler([this] { ++settled; });
    }
    ~LoopbackTest() override {
        client.disconnect();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ActingEvents events;
    TwsSocketClient client{&events, qtTransportFactory()};
    int settled = 0;
};

TEST_F(LoopbackTest, HandshakeBurstAndPeerClose) {
    FakeTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    EXPECT_FALSE(client.isConnected());   // connect returns before the handshake

    ASSERT_TRUE(runUntil([&] { return settled == 1; }));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.serverVersion(), 39);
    EXPECT_EQ(client.connectionTime(), "20261216 09:30:00 CET");
    ASSERT_TRUE(runUntil([&] { return tws.received.size() >= 5; }));
    EXPECT_EQ(tws.received, wire({"37"}) + wire({"0"}));
    EXPECT_EQ(events.log, Log{});

    // Far more than one 64 KiB read; drained without any poll.
    std::string burst;
    int count = 0;
    while (burst.size() < 2 * 1024 * 1024) burst += wire({"9", "1", std::to_string(++count)});
    tws.send(burst);
    ASSERT_TRUE(runUntil([&] { return events.log.size() >= static_cast<std::size_t>(count); }))
        << events.log.size() << " of " << count << " messages";
    EXPECT_EQ(events.log.back(), "onNextValidId(" + std::to_string(count) + ")");

    client.requestIds(10000);
    ASSERT_TRUE(runUntil([&] { return tws.received.size() >= 5 + 10; }));
    EXPECT_EQ(tws.received.substr(5), wire({"8", "1", "10000"}));

    events.log.clear();
    tws.peer->disconnectFromHost();
    ASSERT_TRUE(runUntil([&] { return !events.log.empty(); }));
    EXPECT_EQ(events.log, Log{"onConnectionClosed()"});
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(settled, 1);
}

TEST_F(LoopbackTest, WhatThePeerSentBeforeClosingArrivesBeforeTheClose) {
    FakeTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));
    tws.send(wire({"9", "1", "1"}) + wire({"9", "1", "2"}) + wire({"9", "1", "3"}));
    tws.peer->disconnectFromHost();
    ASSERT_TRUE(runUntil([&] { return !client.isConnected(); }));
    EXPECT_EQ(events.log,
              (Log{"onNextValidId(1)", "onNextValidId(2)", "onNextValidId(3)", "onConnectionClosed()"}));
}

// TWS refuses the client id: it sends error 326 and resets the connection
// (it closes with our requests unread). The client writes again before it
// has read anything: TWS's reason must still arrive, then the close, and
// nothing is written to the dead socket.
TEST_F(LoopbackTest, TheReasonForAResetArrivesEvenWhenTheClientWritesFirst) {
    FakeTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));
    tws.send(wire({"4", "2", "-1", "326", "Unable to connect as the client id is already in use."}));
    ASSERT_TRUE(tws.peer->waitForBytesWritten(5000));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(static_cast<int>(tws.peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                         sizeof reset), 0);
    tws.peer->abort();

    // No event is handled meanwhile: the first writes may still reach the
    // kernel before the reset has arrived; then one finds it.
    for (int i = 0; i < 2000 && client.pendingOutput() == 0 && client.isConnected(); ++i) {
        client.requestOpenOrders();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(client.pendingOutput(), 0u);
    ASSERT_TRUE(runUntil([&] { return !client.isConnected(); }));
    EXPECT_EQ(events.log, (Log{"onError(-1,326,\"Unable to connect as the client id is already in use.\")",
                               "onConnectionClosed()"}));
}

// A host that vanished is noticed by the kernel even while nobody talks.
TEST(QtTransportTest, AConnectedSocketProbesADeadPeer) {
    struct Listener : TransportListener {
        bool connected = false;
        void onConnectCompleted(const SocketError& e) override { connected = e.ok(); }
        void onReadable(const SocketError&) override {}
        void onWritable(const SocketError&) override {}
        void onClosed(const SocketError&) override {}
    } listener;
    FakeTws tws;
    QtTransport transport;
    ASSERT_TRUE(transport.create(&listener));
    transport.startConnect("127.0.0.1", tws.port());
    ASSERT_TRUE(runUntil([&] { return listener.connected; }));
    const int fd = transport.descriptor();
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
    EXPECT_FALSE(enableDeadPeerDetection(-1));
}

TEST_F(LoopbackTest, AHandlerMayDropAndReopenTheConnectionFromInsideASocketSignal) {
    FakeTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));
    events.onNextId = [&](int id) {
        if (id == 1) client.disconnect();
        if (id == 2) client.connect("127.0.0.1", tws.port(), 0);
    };
    tws.send(wire({"9", "1", "1"}) + wire({"9", "1", "99"}));
    ASSERT_TRUE(runUntil([&] { return !client.isConnected(); }));
    runQueued();
    EXPECT_EQ(events.log, Log{"onNextValidId(1)"});   // nothing after the drop

    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));
    tws.send(wire({"9", "1", "2"}));   // reconnects from inside the handler
    ASSERT_TRUE(runUntil([&] { return settled == 3 && client.isConnected(); }));
    EXPECT_EQ(events.log, (Log{"onNextValidId(1)", "onNextValidId(2)"}));
}

TEST_F(LoopbackTest, ARefusedPortGivesExactlyOne502) {
    // A port of the test's own that is bound but never listens: refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);

    EXPECT_TRUE(client.connect("127.0.0.1", port, 0));
    ASSERT_TRUE(runUntil([&] { return settled == 1; }));
    runQueued();   // nothing more may follow
    ::close(closed);
    EXPECT_EQ(events.log,
              Log{"onError(-1,502,\"Couldn't connect to TWS.  Confirm that \"Enable ActiveX and Socket Clients\" is "
                  "enabled on the TWS \"Configure->API\" menu.\")"});
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(settled, 1);

    events.log.clear();
    client.requestIds(10000);
    EXPECT_EQ(events.log, Log{"onError(10000,504,\"Not connected\")"});
}

TEST_F(LoopbackTest, APeerSendingWithoutEndIsCutOffPastTheLimit) {
    FakeTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));
    const std::string chunk(1 << 20, '7');
    for (std::size_t sent = 0; sent <= TwsSocketClient::MAX_MESSAGE_LENGTH; sent += chunk.size()) tws.send(chunk);
    ASSERT_TRUE(runUntil([&] { return !client.isConnected(); }));
    EXPECT_EQ(events.log, Log{"onError(-1,509,\"Exception caught while reading socket - incoming message longer "
                              "than 8388608 bytes; disconnected\")"});
}

// A TWS that answers the handshake and then reads nothing more: a plain
// listening socket, so Qt on the far side cannot read for it.
class DeafTws {
public:
    DeafTws() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~DeafTws() {
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    quint16 port() const { return port_; }

    // Accepts, reads the client version and answers it, while the client's
    // event loop runs.
    bool handshake() {
        return runUntil([&] {
            if (answered_) return true;
            if (peer_ < 0) {
                peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
                if (peer_ < 0) return false;
                int small = 4096;
                ::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            char bytes[16];
            ssize_t n = ::recv(peer_, bytes, 3, 0);
            if (n != 3) return false;
            static const char answer[] = "39\0t\0";
            answered_ = ::send(peer_, answer, sizeof answer - 1, 0) == static_cast<ssize_t>(sizeof answer - 1);
            return answered_;
        });
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    bool answered_ = false;
    quint16 port_ = 0;
};

TEST_F(LoopbackTest, RequestsAreRefusedOnceTWSStopsReadingAndMemoryStaysBounded) {
    DeafTws tws;
    ASSERT_TRUE(client.connect("127.0.0.1", tws.port(), 0));
    ASSERT_TRUE(tws.handshake());
    ASSERT_TRUE(runUntil([&] { return client.isConnected(); }));

    // Large requests fill the kernel's buffers, Qt's queue, then the client's.
    const std::string xml(64 * 1024, 'x');
    int refused = 0;
    for (int k = 0; k < 4000 && refused == 0; ++k) {
        client.replaceFaData(1, xml);
        runQueued();
        for (const std::string& line : events.log)
            if (line.find(",504,") != std::string::npos) ++refused;
    }
    ASSERT_GT(refused, 0) << "never refused";
    ASSERT_GE(events.log.size(), 2u);
    EXPECT_EQ(events.log[0].rfind("onSystemError(\"TWS is not reading: ", 0), 0u) << events.log[0];
    EXPECT_EQ(events.log[1], "onError(-1,504,\"Not connected\")");
    EXPECT_LT(client.pendingOutput(), TwsSocketClient::MAX_PENDING_OUTPUT + xml.size() + 64);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(LoopbackTest, NoDescriptorLeftFailsTheConnectAsACreationFailure) {
    FakeTws tws;
    // A low limit for this test keeps the descriptors to spend few.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> spent;
    for (;;) {
        int fd = ::dup(0);
        if (fd < 0) {
            ASSERT_EQ(errno, EMFILE);
            break;
        }
        spent.push_back(fd);
    }
    bool connected = client.connect("127.0.0.1", tws.port(), 0);
    for (int fd : spent) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_FALSE(connected);
    EXPECT_EQ(events.log, (Log{"onSystemError(\"Failed to create socket\"," + std::to_string(EMFILE) + ")",
                               "onError(-1,520,\"Failed to create socket\")"}));
    EXPECT_EQ(settled, 0);
}

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
