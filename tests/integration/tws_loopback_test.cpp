// The socket client over QTcpSocket against a small server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
