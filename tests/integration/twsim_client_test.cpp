// Ordrelay's socket client against the simulator binary: a market order
// and its fill, then the control interface's faults as the client sees them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>

#include <functional>
#include <string>

#include "protocol/qt/qt_transport.h"
#include "protocol/tws_socket_client.h"
#include "support/recording_events.h"

namespace ordrelay {
namespace {

// Pumps the Qt event loop in slices of at most 20 ms until done holds or the budget (30 s by
// default) runs out. The final call to done() lets a condition that became true on the last pass
// still count.
bool runUntil(const std::function<bool()>& done, int milliseconds = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// One control command over twsim's stdin or a control connection: its lines
// up to "ok" or "error: ...". With pumpEvents the event loop runs while it
// waits, for a client under test that lives on it.
std::vector<std::string> controlCommand(QIODevice& io, const std::string& line, bool pumpEvents = false) {
    io.write((line + "\n").c_str());
    std::vector<std::string> out;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        while (io.canReadLine()) {
            out.push_back(io.readLine().trimmed().toStdString());
            // A line starting with "error" ends the command just as "ok" does, so callers check
            // back() to tell success from failure.
            if (out.back() == "ok" || out.back().rfind("error", 0) == 0) return out;
        }
        // Waits at most 50 ms per pass, so the 30-second budget is rechecked often even when
        // nothing arrives.
        io.waitForReadyRead(50);
        if (pumpEvents) QCoreApplication::processEvents();
    }
    // A timeout fails the test but lets it go on with whatever lines did arrive.
    ADD_FAILURE() << "no answer to " << line;
    return out;
}

// The simulator as a child process, driven through its standard input.
class Twsim {
public:
    explicit Twsim(QStringList args = {}) {
        // Port 0 lets the simulator choose a free port, and the same seed is passed on every run.
        // The first line it prints is the trading port; toUShort gives 0 for anything that is not
        // a number, which the check below catches.
        process.start(TWSIM_PATH, QStringList{"--port", "0", "--seed", "3"} + args);
        EXPECT_TRUE(process.waitForStarted(30000));
        EXPECT_TRUE(process.waitForReadyRead(30000));
        port = process.readLine().trimmed().toUShort();
        EXPECT_NE(port, 0);
        if (args.contains("--control-port")) {
            // One read can stop mid-line, so this waits until a whole line is buffered. mid(8)
            // then skips the eight characters of "control ".
            while (!process.canReadLine() && process.waitForReadyRead(30000)) {
            }
            const QByteArray line = process.readLine().trimmed();
            EXPECT_TRUE(line.startsWith("control ")) << line.toStdString();
            controlPort = line.mid(8).toUShort();
        }
    }
    ~Twsim() {
        // Quit is asked for on stdin first. With a control port, terminate is sent as well. After
        // 3 s kill follows, and the second wait reaps the process.
        process.write("quit\n");
        if (controlPort != 0) process.terminate();  // it does not read standard input
        if (!process.waitForFinished(3000)) process.kill();
        process.waitForFinished(3000);
    }

    // Runs one command on stdin; returns its lines.
    std::vector<std::string> command(const std::string& line) { return controlCommand(process, line, true); }

    QProcess process;
    quint16 port = 0;
    quint16 controlPort = 0;
};


bool has(const std::vector<std::string>& log, const std::string& text) {
    // Substring match over every log line, so a prefix such as "onExecutionDetails(1," matches
    // whatever arguments follow it.
    for (const auto& l : log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class TwsimClientTest : public ::testing::Test {
protected:
    TwsimClientTest() {
        // Counts settle callbacks. Tests note the count before connect and wait for it to grow,
        // which works for accepted and refused attempts alike.
        client.setConnectSettledHandler([this] { ++settled; });
    }
    ~TwsimClientTest() override {
        // No event loop runs after the test, so objects queued with deleteLater are destroyed
        // here, after the disconnect.
        client.disconnect();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void connectTo(const Twsim& sim) {
        // A connection counts as ready only after the settle callback, isConnected, and the
        // managed-accounts message.
        const int before = settled;
        ASSERT_TRUE(client.connect("127.0.0.1", sim.port, 0));
        ASSERT_TRUE(runUntil([&] { return settled > before; }));
        ASSERT_TRUE(client.isConnected());
        ASSERT_TRUE(runUntil([&] { return has(events.log, "onManagedAccounts"); }));
    }

    testing::RecordingEvents events;
    // Declared after events, so it is destroyed first and never outlives the recorder it writes
    // to.
    TwsSocketClient client{&events, qtTransportFactory()};
    int settled = 0;
};

TEST_F(TwsimClientTest, AMarketOrderIsFilled) {
    Twsim sim;
    connectTo(sim);
    EXPECT_EQ(client.serverVersion(), 39);
    EXPECT_FALSE(client.connectionTime().empty());
    // The handshake's messages come in this order: the next valid id, then the managed accounts.
    EXPECT_EQ(events.log[0], "onNextValidId(1)");
    EXPECT_EQ(events.log[1], "onManagedAccounts(\"DU1234567\")");

    Contract ibm;
    ibm.symbol = "IBM";
    ibm.secType = "STK";
    ibm.exchange = "SMART";
    ibm.currency = "USD";
    Order order;
    order.action = "BUY";
    order.totalQuantity = 100;
    order.orderType = "MKT";
    order.tif = "DAY";
    order.account = "DU1234567";
    client.placeOrder(1, ibm, order);
    client.requestOpenOrders();
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onExecutionDetails(1,"); }));
    EXPECT_TRUE(has(events.log, "onOrderStatus(1,\"Submitted\",0,100,"));
    EXPECT_TRUE(has(events.log, "onOrderStatus(1,\"Filled\",100,0,"));
    EXPECT_TRUE(has(events.log, "\"BOT\",100,"));

    const std::vector<std::string> book = sim.command("book");
    ASSERT_FALSE(book.empty());
    // Only the start of the line is checked: client 0's order 1, Filled, up to the account. The
    // fields after it are not compared.
    EXPECT_EQ(book.front().rfind("order 0 1 Filled 100 0 BUY 100 MKT IBM DU1234567 ", 0), 0u) << book.front();
    EXPECT_EQ(book.back(), "ok");

    // The account subscription the desk makes right after connecting.
    events.log.clear();
    client.requestAccountUpdates(true, "DU1234567A");
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onAccountTime"); }));
    EXPECT_TRUE(has(events.log, "onAccountValue(\"NetLiquidation\","));
    EXPECT_TRUE(has(events.log, "onPortfolioValue(Contract{"));
}

TEST_F(TwsimClientTest, ControlFaultsReachTheClient) {
    Twsim sim;
    connectTo(sim);

    // A message in one-byte writes still arrives once and whole: the answer
    // to a later request comes after it, and nothing else came between.
    events.log.clear();
    EXPECT_EQ(sim.command("split 0").back(), "ok");
    client.requestIds(1);
    client.requestCurrentTime();
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onCurrentTime"); }));
    // Exactly two events means the byte-by-byte message was decoded once and nothing else arrived
    // between it and the time answer.
    ASSERT_EQ(events.log.size(), 2u);
    EXPECT_EQ(events.log[0], "onNextValidId(1)");

    events.log.clear();
    EXPECT_EQ(sim.command("error 0 -1 1100 Connectivity between IB and TWS has been lost.").back(), "ok");
    // The client turns this hand-built message into onError(7,2109,"raw text"), so raw bytes take
    // the same decoding path as the simulator's own errors.
    EXPECT_EQ(sim.command("raw 0 4\\0" "2\\0" "7\\0" "2109\\0raw text\\0").back(), "ok");
    ASSERT_TRUE(runUntil([&] { return events.log.size() >= 2; }));
    EXPECT_EQ(events.log, (std::vector<std::string>{
                              "onError(-1,1100,\"Connectivity between IB and TWS has been lost.\")",
                              "onError(7,2109,\"raw text\")"}));

    events.log.clear();
    EXPECT_EQ(sim.command("drop 0").back(), "ok");
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onConnectionClosed"); }));
    EXPECT_FALSE(client.isConnected());

    events.log.clear();
    // While refusing, the attempt still settles, but it ends in a 502 error instead of a
    // connection.
    EXPECT_EQ(sim.command("refuse on").back(), "ok");
    const int before = settled;
    client.connect("127.0.0.1", sim.port, 0);
    ASSERT_TRUE(runUntil([&] { return settled > before; }));
    EXPECT_TRUE(has(events.log, "onError(-1,502,"));

    EXPECT_EQ(sim.command("refuse off").back(), "ok");
    events.log.clear();
    connectTo(sim);

    // After this, the next handshake reports an older server, and the only event is error 503.
    EXPECT_EQ(sim.command("version 37").back(), "ok");
    events.log.clear();
    const int again = settled;
    client.connect("127.0.0.1", sim.port, 0);
    ASSERT_TRUE(runUntil([&] { return settled > again; }));
    EXPECT_EQ(events.log, std::vector<std::string>{"onError(-1,503,\"The TWS is out of date and must be upgraded.\")"});
}

TEST_F(TwsimClientTest, SeveralClientsAControlPortAndAStall) {
    // With --no-stdin, every command goes over the TCP control socket, and the destructor also
    // terminates the process.
    Twsim sim({"--control-port", "0", "--no-stdin"});
    ASSERT_NE(sim.controlPort, 0);
    QTcpSocket control;
    control.connectToHost("127.0.0.1", sim.controlPort);
    ASSERT_TRUE(control.waitForConnected(30000));
    EXPECT_EQ(controlCommand(control, "walk off").back(), "ok");
    // Walking is off and the price is 50, so the limit buy at 49 stays Submitted until the price
    // is moved to 48.5.
    EXPECT_EQ(controlCommand(control, "price IBM 50").back(), "ok");

    connectTo(sim);
    testing::RecordingEvents otherEvents;
    TwsSocketClient other{&otherEvents, qtTransportFactory()};
    // A second client with id 7 on the same port. The clients listing below shows both as ready at
    // version 39.
    ASSERT_TRUE(other.connect("127.0.0.1", sim.port, 7));
    ASSERT_TRUE(runUntil([&] { return has(otherEvents.log, "onManagedAccounts"); }));

    Contract ibm;
    ibm.symbol = "IBM";
    ibm.secType = "STK";
    ibm.exchange = "SMART";
    ibm.currency = "USD";
    Order buy;
    buy.action = "BUY";
    buy.totalQuantity = 10;
    buy.orderType = "LMT";
    buy.lmtPrice = 49;
    client.placeOrder(1, ibm, buy);
    other.placeOrder(1, ibm, buy);
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onOrderStatus(1,\"Submitted\"") &&
                                      has(otherEvents.log, "onOrderStatus(1,\"Submitted\""); }));
    const std::vector<std::string> clients = controlCommand(control, "clients");
    // Three lines: one per client, then "ok".
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].rfind("client ", 0), 0u);
    EXPECT_NE(clients[0].find(" 0 ready 39"), std::string::npos) << clients[0];
    EXPECT_NE(clients[1].find(" 7 ready 39"), std::string::npos) << clients[1];

    // Client 7 is stalled: its fill waits, client 0's does not. The stall
    // lasts until it is lifted, so no timing decides what the test sees.
    EXPECT_EQ(controlCommand(control, "stall 7 86400000").back(), "ok");
    EXPECT_EQ(controlCommand(control, "price IBM 48.5").back(), "ok");
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onOrderStatus(1,\"Filled\",10,0,48.5,"); }));
    // twsim has answered a later request of client 0, so it would long have
    // written client 7's fill; whatever has reached client 7 is read now.
    client.requestCurrentTime();
    ASSERT_TRUE(runUntil([&] { return has(events.log, "onCurrentTime"); }));
    // One more pass delivers anything already received for client 7 before the check that its fill
    // has not arrived.
    QCoreApplication::processEvents();
    EXPECT_FALSE(has(otherEvents.log, "\"Filled\""));
    EXPECT_EQ(controlCommand(control, "stall 7 0").back(), "ok");
    ASSERT_TRUE(runUntil([&] { return has(otherEvents.log, "onOrderStatus(1,\"Filled\",10,0,48.5,"); }));

    const std::vector<std::string> book = controlCommand(control, "book");
    ASSERT_GE(book.size(), 3u);
    // The book lists client 0's order before client 7's; both are filled at 48.5.
    EXPECT_EQ(book[0].rfind("order 0 1 Filled 10 0 BUY 10 LMT IBM DU1234567 48.5 ", 0), 0u) << book[0];
    EXPECT_EQ(book[1].rfind("order 7 1 Filled 10 0 BUY 10 LMT IBM DU1234567 48.5 ", 0), 0u) << book[1];
    other.disconnect();
}

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    // Must exist before any test runs, since the Qt sockets and processEvents calls need an
    // application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
