// The socket client over the in-memory transport: handshake, send path,
// receive pump, socket error rule, 504s and the settled handler.
#include "protocol/tws_socket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/memory_transport.h"
#include "protocol/requests.h"
#include "support/recording_events.h"

namespace ordrelay {
namespace {

using testing::RecordingEvents;
using Log = std::vector<std::string>;

// Fields joined with their NULs.
std::string wire(std::initializer_list<std::string> fields) {
    // Each field is followed by its NUL, the same framing the composers produce, so these bytes
    // can stand for what TWS sends.
    std::string bytes;
    for (const std::string& f : fields) {
        bytes += f;
        bytes.push_back('\0');
    }
    return bytes;
}

// nextValidId builds the incoming message, and nextValidIdEvent builds the line RecordingEvents
// logs when that message is decoded. Tests pair the two.
std::string nextValidId(int id) { return wire({"9", "1", std::to_string(id)}); }
std::string nextValidIdEvent(int id) { return "onNextValidId(" + std::to_string(id) + ")"; }

// These are expected error lines with id -1, the id used for connection-level errors in every case
// below.
const std::string ERR_502 =
    "onError(-1,502,\"Couldn't connect to TWS.  Confirm that \"Enable ActiveX and Socket Clients\" is enabled on "
    "the TWS \"Configure->API\" menu.\")";
const std::string ERR_503 = "onError(-1,503,\"The TWS is out of date and must be upgraded.\")";
// err509 wraps the platform's text after a fixed prefix. The failure cases below pass it the text
// they injected.
std::string err509(const std::string& detail) {
    return "onError(-1,509,\"Exception caught while reading socket - " + detail + "\")";
}
// err504 is expected for a request made with no usable connection, carrying that request's id.
std::string err504(int id) { return "onError(" + std::to_string(id) + ",504,\"Not connected\")"; }

// Events that may act on the client from inside a call, as TwsHandler does.
class ActingEvents : public RecordingEvents {
public:
    // onNextId runs after the event is recorded. This lets a test call into the client from inside
    // the receive pump, as TwsHandler does.
    std::function<void(int)> onNextId;
    void onNextValidId(int orderId) override {
        RecordingEvents::onNextValidId(orderId);
        if (onNextId) onNextId(orderId);
    }
};

// Every test gets its own transport, events and client. The settled handler both counts and logs
// "settled", so tests can check its place among the events.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() {
        client->setConnectSettledHandler([this] {
            ++settled;
            events.log.push_back("settled");
        });
    }

    // Connect and complete the handshake; forgets what that wrote.
    void connectAndHandshake(int serverVersion = 39) {
        // connect must return true, or the handshake steps below would act on a socket that was
        // never opened.
        ASSERT_TRUE(client->connect("", 7496, 0));
        tws.acceptConnection();
        // The server version and time arrive in a single delivery, which completes the handshake
        // at once.
        tws.deliver(wire({std::to_string(serverVersion), "20261216 09:30:00 CET"}));
        ASSERT_TRUE(client->isConnected());
        // Clearing the written bytes, the log and the count means later checks see only what the
        // test itself caused.
        tws.takeWritten();
        events.log.clear();
        settled = 0;
    }

    // The members are destroyed in reverse order, so client goes first while tws and events still
    // exist. Its destructor can then close its socket in tws without touching freed objects.
    MemoryTransport tws;
    ActingEvents events;
    std::unique_ptr<TwsSocketClient> client = std::make_unique<TwsSocketClient>(&events, tws.factory());
    int settled = 0;
};

// --- connect and handshake -------------------------------------------------------

TEST_F(ClientTest, ConnectReturnsAtOnceAndOpensTheDefaultHost) {
    // connect returns before the socket is accepted. An empty host is expected to open 127.0.0.1.
    EXPECT_TRUE(client->connect("", 7496, 0));
    EXPECT_TRUE(tws.isOpen());
    EXPECT_EQ(tws.host(), "127.0.0.1");
    EXPECT_EQ(tws.port(), 7496u);
    EXPECT_EQ(tws.written(), "");
    EXPECT_FALSE(client->isConnected());
    tws.acceptConnection();
    // The client version goes out only after acceptConnection reports the socket connected. Before
    // that, nothing was written.
    EXPECT_EQ(tws.written(), wire({"37"}));
    EXPECT_EQ(settled, 0);

    // A second connect with a named host and another port reaches the transport as given.
    EXPECT_TRUE(client->connect("tws.example", 4001, 3));
    EXPECT_EQ(tws.host(), "tws.example");
    EXPECT_EQ(tws.port(), 4001u);
}

// reads are delivered one at a time. Every read before the last must leave the client unchanged,
// which shows that a partial answer completes nothing.
struct HandshakeCase {
    const char* name;
    int clientId;
    std::vector<std::string> reads;   // what TWS sends, one delivery each
    bool connected;
    std::string answer;               // written after the client version
    int serverVersion;
    std::string time;
    Log events;
};

TEST_F(ClientTest, HandshakeCases) {
    const std::vector<HandshakeCase> cases = {
        {"38 with a time", 0, {wire({"38", "20261216 09:30:00 CET"})}, true, wire({"0"}), 38,
         "20261216 09:30:00 CET", {"settled"}},
        {"client id is answered", 7, {wire({"45", "t"})}, true, wire({"7"}), 45, "t", {"settled"}},
        {"37 is too old", 0, {wire({"37", "20261216 09:30:00 CET"})}, false, "", 0, "", {ERR_503, "settled"}},
        {"19 sends no time and is too old", 0, {wire({"19"})}, false, "", 0, "", {ERR_503, "settled"}},
        {"answer split over two reads", 0, {"3", std::string("8\0time\0", 7)}, true, wire({"0"}), 38, "time",
         {"settled"}},
        {"time split from the version", 0, {wire({"39"}), "ti", std::string("me\0", 3)}, true, wire({"0"}), 39,
         "time", {"settled"}},
        {"messages after the handshake in the same read are decoded", 0,
         {wire({"39", "t"}) + nextValidId(1000) + nextValidId(1001)}, true, wire({"0"}), 39, "t",
         {nextValidIdEvent(1000), nextValidIdEvent(1001), "settled"}},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        events.log.clear();
        settled = 0;
        ASSERT_TRUE(client->connect("", 7496, c.clientId));
        tws.acceptConnection();
        // The checks between reads show that an answer arriving in pieces neither connects, writes
        // the client id nor raises events until its last piece arrives.
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            if (i + 1 < c.reads.size()) {
                tws.deliver(c.reads[i]);
                EXPECT_FALSE(client->isConnected());
                EXPECT_EQ(tws.written(), wire({"37"}));
                EXPECT_EQ(events.log, Log{});
            } else {
                tws.deliver(c.reads[i]);
            }
        }
        EXPECT_EQ(client->isConnected(), c.connected);
        EXPECT_EQ(tws.isOpen(), c.connected);
        // The client version always goes out first. c.answer is empty when the server was too old.
        EXPECT_EQ(tws.written(), wire({"37"}) + c.answer);
        EXPECT_EQ(client->serverVersion(), c.serverVersion);
        EXPECT_EQ(client->connectionTime(), c.time);
        EXPECT_EQ(events.log, c.events);
        // disconnect resets the client, so the next case starts from idle.
        client->disconnect();
    }
}

TEST_F(ClientTest, DisconnectForgetsTheSession) {
    connectAndHandshake(45);
    // The version from the handshake is kept while connected and cleared by disconnect.
    EXPECT_EQ(client->serverVersion(), 45);
    client->disconnect();
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(tws.isOpen());
    EXPECT_EQ(client->serverVersion(), 0);
    EXPECT_EQ(client->connectionTime(), "");
    EXPECT_EQ(events.log, Log{});   // no event for a disconnect of our own
}

TEST_F(ClientTest, ConnectWhileConnectedStartsOver) {
    connectAndHandshake();
    // With capacity 0 the request cannot leave, which gives the old session pending output to
    // discard.
    tws.setSendCapacity(0);
    client->requestOpenOrders();   // stays in the out buffer
    EXPECT_GT(client->pendingOutput(), 0u);
    // A new connect replaces the socket and drops the old session's unsent bytes, as the second
    // socket and the zero pending output show.
    EXPECT_TRUE(client->connect("", 7496, 0));
    EXPECT_EQ(tws.socketsCreated(), 2);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->pendingOutput(), 0u);
    tws.setSendCapacity(MemoryTransport::UNLIMITED);
    tws.acceptConnection();
    EXPECT_EQ(tws.written(), wire({"37"}));   // nothing of the old session goes out
}

TEST_F(ClientTest, DestructionClosesTheSocket) {
    connectAndHandshake();
    client.reset();
    EXPECT_FALSE(tws.isOpen());
    // The attempt already settled during connectAndHandshake, and that helper reset the count.
    // Destruction must not settle again.
    EXPECT_EQ(settled, 0);
}

// --- requests before the handshake -------------------------------------------------

struct NotConnectedCase {
    const char* name;
    std::function<void(TwsClient&)> call;
    int id;
};

// Requests that carry an id report it in the 504: requestIds reports its count, 10000.
// requestExecutions and exerciseOptions report -1 even though they are given 15 and 19.
TEST_F(ClientTest, EveryRequestBeforeTheHandshakeReports504WithItsIdAndWritesNothing) {
    Contract c;
    Order o;
    const std::vector<NotConnectedCase> cases = {
        {"requestMarketData", [&](TwsClient& t) { t.requestMarketData(11, c, "", false); }, 11},
        {"cancelMarketData", [](TwsClient& t) { t.cancelMarketData(12); }, 12},
        {"placeOrder", [&](TwsClient& t) { t.placeOrder(13, c, o); }, 13},
        {"cancelOrder", [](TwsClient& t) { t.cancelOrder(14); }, 14},
        {"requestOpenOrders", [](TwsClient& t) { t.requestOpenOrders(); }, -1},
        {"requestAccountUpdates", [](TwsClient& t) { t.requestAccountUpdates(true, "DU1"); }, -1},
        {"requestExecutions", [](TwsClient& t) { t.requestExecutions(ExecutionFilter{15, "", "", "", "", "", ""}); },
         -1},
        {"requestIds", [](TwsClient& t) { t.requestIds(10000); }, 10000},
        {"requestContractDetails", [&](TwsClient& t) { t.requestContractDetails(c); }, -1},
        {"requestMarketDepth", [&](TwsClient& t) { t.requestMarketDepth(16, c, 5); }, 16},
        {"cancelMarketDepth", [](TwsClient& t) { t.cancelMarketDepth(17); }, 17},
        {"requestNewsBulletins", [](TwsClient& t) { t.requestNewsBulletins(true); }, -1},
        {"cancelNewsBulletins", [](TwsClient& t) { t.cancelNewsBulletins(); }, -1},
        {"setServerLogLevel", [](TwsClient& t) { t.setServerLogLevel(3); }, -1},
        {"requestAutoOpenOrders", [](TwsClient& t) { t.requestAutoOpenOrders(true); }, -1},
        {"requestAllOpenOrders", [](TwsClient& t) { t.requestAllOpenOrders(); }, -1},
        {"requestManagedAccounts", [](TwsClient& t) { t.requestManagedAccounts(); }, -1},
        {"requestFaData", [](TwsClient& t) { t.requestFaData(1); }, -1},
        {"replaceFaData", [](TwsClient& t) { t.replaceFaData(1, "x"); }, -1},
        {"requestHistoricalData", [&](TwsClient& t) { t.requestHistoricalData(18, c, "", "", "", "", 1, 1); }, 18},
        {"exerciseOptions", [&](TwsClient& t) { t.exerciseOptions(19, c, 1, 1, "", 0); }, -1},
        {"cancelHistoricalData", [](TwsClient& t) { t.cancelHistoricalData(20); }, 20},
        {"requestRealTimeBars", [&](TwsClient& t) { t.requestRealTimeBars(21, c, 5, "TRADES", true); }, 21},
        {"cancelRealTimeBars", [](TwsClient& t) { t.cancelRealTimeBars(22); }, 22},
        {"cancelScannerSubscription", [](TwsClient& t) { t.cancelScannerSubscription(23); }, 23},
        {"requestScannerParameters", [](TwsClient& t) { t.requestScannerParameters(); }, -1},
        {"requestScannerSubscription",
         [](TwsClient& t) { t.requestScannerSubscription(24, ScannerSubscription{}); }, 24},
        {"requestCurrentTime", [](TwsClient& t) { t.requestCurrentTime(); }, -1},
    };
    // The table must stay at 28 entries, so removing a case makes this check fail.
    ASSERT_EQ(cases.size(), 28u);

    // Phase 0 runs with no socket. Phase 1 runs after the socket is accepted and the version sent,
    // but before any answer. Both must refuse with 504.
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) {   // connecting: socket open, version sent, no answer yet
            ASSERT_TRUE(client->connect("", 7496, 0));
            tws.acceptConnection();
            tws.takeWritten();
        }
        for (const NotConnectedCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (phase ? " while connecting" : " while idle"));
            events.log.clear();
            c.call(*client);
            EXPECT_EQ(events.log, Log{err504(c.id)});
            EXPECT_EQ(tws.written(), "");
            // No pending output means nothing was queued to go out once the handshake completes.
            EXPECT_EQ(client->pendingOutput(), 0u);
        }
    }
}

TEST_F(ClientTest, RequestsGoOutWhole) {
    connectAndHandshake(38);
    Contract c;
    c.symbol = "IBM";
    c.secType = "STK";
    Order o;
    client->placeOrder(5, c, o);
    client->requestIds(10000);
    std::string expected;
    composePlaceOrder(expected, 38, 5, c, o);   // the server's version decides the clearing fields
    composeRequestIds(expected, 10000);
    // The messages appear back to back in call order, each exactly as its composer writes it, with
    // nothing split or added between them.
    EXPECT_EQ(tws.written(), expected);
    EXPECT_EQ(events.log, Log{});
}

// --- send path -------------------------------------------------------------------------

TEST_F(ClientTest, PartlyTakenMessagesKeepTheirOrderOnTheWire) {
    connectAndHandshake();
    std::string expected;
    composeRequestIds(expected, 10000);
    composeCancelOrder(expected, 1001);
    composeRequestOpenOrders(expected);

    tws.setSendCapacity(5);   // takes "8\01\01" of the first message
    client->requestIds(10000);
    client->cancelOrder(1001);
    EXPECT_EQ(tws.written(), expected.substr(0, 5));
    // 3 more bytes bring the total to 8, still short of the two messages' combined length.
    tws.makeWritable(3);   // a little more, still not all
    EXPECT_EQ(tws.written(), expected.substr(0, 8));
    client->requestOpenOrders();   // behind what waits, not ahead of it
    EXPECT_EQ(tws.written(), expected.substr(0, 8));
    // Called with no argument, makeWritable lets everything through, and the queue is flushed in
    // order.
    tws.makeWritable();
    EXPECT_EQ(tws.written(), expected);
    EXPECT_EQ(client->pendingOutput(), 0u);
    EXPECT_EQ(events.log, Log{});   // would-block is never reported
}

TEST_F(ClientTest, ASocketThatTakesNothingIsFlushedWhenWritable) {
    connectAndHandshake();
    tws.setSendCapacity(0);
    client->requestAllOpenOrders();
    // A send that takes nothing is neither an error nor logged. The bytes wait in the client.
    EXPECT_EQ(tws.written(), "");
    EXPECT_EQ(events.log, Log{});
    tws.makeWritable();
    EXPECT_EQ(tws.written(), wire({"16", "1"}));
}

TEST_F(ClientTest, TheHandshakeAnswerWaitsBehindAPartlySentVersion) {
    // Capacity 1 lets only "3" of the client version out.
    tws.setSendCapacity(1);
    ASSERT_TRUE(client->connect("", 7496, 4));
    tws.acceptConnection();
    EXPECT_EQ(tws.written(), "3");
    tws.deliver(wire({"39", "t"}));
    // The client counts as connected as soon as the answer arrives. Its client id answer queues
    // behind the rest of the version.
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(tws.written(), "3");
    tws.makeWritable();
    // Once writable, the remaining version bytes leave first, then the client id 4.
    EXPECT_EQ(tws.written(), wire({"37", "4"}));
}

// --- socket error rule -----------------------------------------------------------------

TEST_F(ClientTest, RefusedWhileConnectingReports502OnceAndLeavesTheClientIdle) {
    EXPECT_TRUE(client->connect("", 7496, 0));
    tws.refuseConnection();
    // A refused connection reports 502, then settles the attempt.
    EXPECT_EQ(events.log, (Log{ERR_502, "settled"}));
    EXPECT_FALSE(tws.isOpen());
    EXPECT_FALSE(client->isConnected());
    events.log.clear();
    client->checkMessages();   // the supervisor's poll finds no socket
    client->requestIds(10000);
    // After the refusal the client is idle, so requests get 504 with their id.
    EXPECT_EQ(events.log, Log{err504(10000)});
}

struct FailureCase {
    const char* name;
    std::function<void(MemoryTransport&, TwsSocketClient&)> act;
    Log events;
};

TEST_F(ClientTest, SocketFailuresAreReportedOnceAndDropTheConnection) {
    // 600 characters is longer than the 511 kept in the reported text.
    std::string longText(600, 'x');
    const std::vector<FailureCase> cases = {
        {"other error while connecting",
         [](MemoryTransport& t, TwsSocketClient&) { t.failConnection("Network unreachable"); },
         {err509("Network unreachable")}},
        {"send fails", [](MemoryTransport& t, TwsSocketClient& c) {
             t.failNextSend(SocketError::other("Broken pipe"));
             c.requestOpenOrders();
         },
         {err509("Broken pipe")}},
        {"flush fails", [](MemoryTransport& t, TwsSocketClient& c) {
             t.setSendCapacity(0);
             c.requestOpenOrders();
             t.failNextSend(SocketError::other("Broken pipe"));
             t.makeWritable();
         },
         {err509("Broken pipe")}},
        {"receive fails", [](MemoryTransport& t, TwsSocketClient&) {
             t.failNextReceive(SocketError::other("Connection reset by peer"));
             t.deliver(nextValidId(1));
         },
         {err509("Connection reset by peer")}},
        {"readable with an error", [](MemoryTransport& t, TwsSocketClient&) {
             t.signalReadableError(SocketError::other("Network dropped"));
         },
         {err509("Network dropped")}},
        {"refused on a send", [](MemoryTransport& t, TwsSocketClient& c) {
             t.failNextSend(SocketError::refused());
             c.requestOpenOrders();
         },
         {ERR_502}},
        {"platform text is cut at 511 characters", [&](MemoryTransport& t, TwsSocketClient& c) {
             t.failNextSend(SocketError::other(longText));
             c.requestOpenOrders();
         },
         {err509(longText.substr(0, 511))}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        tws.setSendCapacity(MemoryTransport::UNLIMITED);
        // Cases named "connecting" start from an accepted connect() without a handshake. The
        // others start from a completed handshake, which has already settled, so only connecting
        // cases expect "settled" after the error.
        if (std::string(c.name).find("connecting") != std::string::npos) {
            ASSERT_TRUE(client->connect("", 7496, 0));
            events.log.clear();
        } else {
            connectAndHandshake();
        }
        c.act(tws, *client);
        Log expected = c.events;
        if (std::string(c.name).find("connecting") != std::string::npos) expected.push_back("settled");
        EXPECT_EQ(events.log, expected);
        // Every failure closes the socket, leaves the client disconnected and discards unsent
        // output.
        EXPECT_FALSE(tws.isOpen());
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(client->pendingOutput(), 0u);
    }
}

TEST_F(ClientTest, WouldBlockOnReadIsSilent) {
    connectAndHandshake();
    // The first checkMessages meets an injected would-block, and the second finds no data. Neither
    // is reported, and the connection stays up.
    tws.failNextReceive(SocketError::wouldBlock());
    client->checkMessages();
    client->checkMessages();   // nothing there: also would-block
    EXPECT_EQ(events.log, Log{});
    EXPECT_TRUE(client->isConnected());
}

TEST_F(ClientTest, ImmediateConnectFailuresMakeConnectReturnFalse) {
    // setConnectResult sets what connect() meets at once. A refusal makes it return false with 502
    // and no later settle.
    tws.setConnectResult(SocketError::refused());
    EXPECT_FALSE(client->connect("", 7496, 0));
    EXPECT_EQ(events.log, Log{ERR_502});
    events.log.clear();

    tws.setConnectResult(SocketError::other("Host not found"));
    EXPECT_FALSE(client->connect("nohost", 7496, 0));
    EXPECT_EQ(events.log, Log{err509("Host not found")});
    events.log.clear();

    tws.setConnectResult(SocketError::wouldBlock());
    // A socket that cannot be created gives two lines: onSystemError with the platform code 24,
    // then error 520 with id -1.
    tws.failNextCreate(SocketError::other("Too many open files", 24));
    EXPECT_FALSE(client->connect("", 7496, 0));
    EXPECT_EQ(events.log,
              (Log{"onSystemError(\"Failed to create socket\",24)", "onError(-1,520,\"Failed to create socket\")"}));
    EXPECT_FALSE(tws.isOpen());
    EXPECT_EQ(settled, 0);   // only attempts that connect() accepted settle
}

TEST_F(ClientTest, ConnectSucceedingAtOnceStillWaitsForTheNotification) {
    tws.setConnectResult(SocketError::none());
    // Even when connect succeeds at once, the version is written only after the transport's
    // connected notification.
    EXPECT_TRUE(client->connect("", 7496, 0));
    EXPECT_EQ(tws.written(), "");
    tws.acceptConnection();
    EXPECT_EQ(tws.written(), wire({"37"}));
}

TEST_F(ClientTest, PeerCloseReportsConnectionClosedAfterTheLastMessages) {
    connectAndHandshake();
    // The message is delivered without a notification, so only the close makes the client read.
    // Its event still comes before onConnectionClosed.
    tws.deliver(nextValidId(5), /*notify=*/false);
    tws.closeByPeer();
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(5), "onConnectionClosed()"}));
    EXPECT_FALSE(tws.isOpen());
    // After a peer close the session is forgotten, so serverVersion is back to 0.
    EXPECT_EQ(client->serverVersion(), 0);
}

// --- receive pump ------------------------------------------------------------------------

TEST_F(ClientTest, WholeMessagesAreDecodedOnceAndTheTornOneWaitsAtTheFront) {
    connectAndHandshake();
    std::string third = nextValidId(1003);
    // The third message is cut after 5 bytes. The two whole ones are decoded, and the torn part is
    // kept for the next read.
    tws.deliver(nextValidId(1001) + nextValidId(1002) + third.substr(0, 5));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(1001), nextValidIdEvent(1002)}));
    // The rest of the third message completes it, and it is decoded once, after the first two.
    tws.deliver(third.substr(5));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(1001), nextValidIdEvent(1002), nextValidIdEvent(1003)}));
}

TEST_F(ClientTest, AStreamReadInPiecesOfAnySizeGivesTheSameEvents) {
    std::string stream;
    Log expected;
    // 40 messages with ids 37 to 1480, so the digit count varies and pieces split at different
    // points in each field.
    for (int id = 1; id <= 40; ++id) {
        stream += nextValidId(id * 37);
        expected.push_back(nextValidIdEvent(id * 37));
    }
    // A 1-byte chunk splits every field and NUL. 64 fits several messages at once. Every size must
    // give the same event list.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(chunk);
        connectAndHandshake();
        tws.setReadChunk(chunk);
        tws.deliver(stream);
        EXPECT_EQ(events.log, expected);
        client->disconnect();
    }
}

TEST_F(ClientTest, ABurstFarAbove64KiBIsDrainedAtOnce) {
    connectAndHandshake();
    std::string burst;
    int count = 0;
    while (burst.size() < 5 * Transport::RECEIVE_CHUNK) burst += nextValidId(++count);
    tws.deliver(burst);
    ASSERT_EQ(events.log.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(events.log.back(), nextValidIdEvent(count));
    EXPECT_EQ(tws.unread(), 0u);
}

TEST_F(ClientTest, TheSupervisorsPollReadsWhatNoNotificationAnnounced) {
    connectAndHandshake();
    // This data is delivered without a notification, so nothing is decoded until the supervisor's
    // poll.
    tws.deliver(nextValidId(8), /*notify=*/false);
    EXPECT_EQ(events.log, Log{});
    client->checkMessages();
    EXPECT_EQ(events.log, Log{nextValidIdEvent(8)});
}

TEST_F(ClientTest, AHandlerThatDisconnectsStopsThePump) {
    connectAndHandshake();
    events.onNextId = [this](int) { client->disconnect(); };
    tws.deliver(nextValidId(1) + nextValidId(2) + nextValidId(3));
    // After the handler disconnects, the two messages already received are not decoded.
    EXPECT_EQ(events.log, Log{nextValidIdEvent(1)});
    EXPECT_FALSE(tws.isOpen());
}

TEST_F(ClientTest, AHandlerMaySendAndPollFromInsideThePump) {
    connectAndHandshake();
    events.onNextId = [this](int id) {
        client->checkMessages();   // ignored: a nested pump would reorder messages
        // cancelOrder from inside the handler is written at once, in event order.
        client->cancelOrder(id);
    };
    tws.deliver(nextValidId(1) + nextValidId(2));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(1), nextValidIdEvent(2)}));
    EXPECT_EQ(tws.written(), wire({"4", "1", "1"}) + wire({"4", "1", "2"}));
}

// --- bounded input and output ---------------------------------------------------------

const std::string TOO_LONG = err509("incoming message longer than " +
                                    std::to_string(TwsSocketClient::MAX_MESSAGE_LENGTH) + " bytes; disconnected");

// The limit is reached with a "9" and limit-1 digits and no NUL. That still waits as a message
// that may end. 64 KiB more passes the limit, and the client reports TOO_LONG and disconnects.
TEST_F(ClientTest, AMessageThatNeverEndsIsDroppedOnceItPassesTheLimit) {
    connectAndHandshake();
    const std::size_t limit = TwsSocketClient::MAX_MESSAGE_LENGTH;
    tws.deliver("9");
    tws.deliver(std::string(limit - 1, '1'));   // exactly the limit: still a message that may end
    EXPECT_EQ(events.log, Log{});
    EXPECT_TRUE(client->isConnected());
    tws.deliver(std::string(1 << 16, '2'));
    EXPECT_EQ(events.log, Log{TOO_LONG});
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(tws.isOpen());
}

TEST_F(ClientTest, AHandshakeAnswerThatNeverEndsIsDroppedToo) {
    ASSERT_TRUE(client->connect("", 7496, 0));
    tws.acceptConnection();
    // limit + 1 bytes with no NUL, sent before the handshake is complete. This is reported with
    // its own text and then settles the attempt.
    tws.deliver(std::string(TwsSocketClient::MAX_MESSAGE_LENGTH + 1, '3'));
    EXPECT_EQ(events.log,
              (Log{err509("handshake answer longer than " + std::to_string(TwsSocketClient::MAX_MESSAGE_LENGTH) +
                          " bytes; disconnected"),
                   "settled"}));
    EXPECT_FALSE(tws.isOpen());
}

TEST_F(ClientTest, ACountNoMessageWithinTheLimitCanHoldIsDroppedAtOnce) {
    // Historical data announcing 2^31-1 bars, and scanner data with a count
    // whose rows would need just over the limit: no row has come yet.
    const int rows = static_cast<int>(TwsSocketClient::MAX_MESSAGE_LENGTH / 16);
    for (const std::string& header : {wire({"17", "3", "1", "a", "b", "2147483647"}), wire({"20", "1", "1",
                                                                                            std::to_string(rows)})}) {
        connectAndHandshake();
        // The id before the header is decoded. The header is dropped as soon as its count is read,
        // and the id after it is never decoded.
        tws.deliver(nextValidId(1) + header + nextValidId(2));
        EXPECT_EQ(events.log, (Log{nextValidIdEvent(1), TOO_LONG}));
        EXPECT_FALSE(tws.isOpen());
    }
}

TEST_F(ClientTest, AMessageInManyPiecesIsDecodedOnceWhenComplete) {
    connectAndHandshake();
    std::string bars = wire({"17", "3", "7", "a", "b", "2000"});
    // 2000 bars of nine fields each, read in 100-byte chunks, so the message spans many reads.
    for (int k = 0; k < 2000; ++k) bars += wire({"20260101", "1", "2", "0.5", "1.5", "100", "1.25", "false", "3"});
    tws.setReadChunk(100);
    tws.deliver(bars + nextValidId(3));
    // 2002 events, with the last bar at index 1999 and the trailing id last. This shows the whole
    // bar message was decoded once, before the next message.
    ASSERT_EQ(events.log.size(), 2002u);
    // eventLine takes its values in the handler's order, which differs from the order of the bar's
    // fields on the wire.
    EXPECT_EQ(events.log[1999], testing::eventLine("onHistoricalBar", 7, "20260101", 1.0, 2.0, 0.5, 1.5, 100, 3, 1.25,
                                                   false));
    EXPECT_EQ(events.log[2001], nextValidIdEvent(3));
}

// Throws from the next-valid-id handler for ids listed in `failing`.
class ThrowingEvents : public RecordingEvents {
public:
    // Each throw removes one entry. An id listed twice therefore throws on two deliveries of the
    // same message.
    std::vector<int> failing;
    void onNextValidId(int orderId) override {
        RecordingEvents::onNextValidId(orderId);
        auto at = std::find(failing.begin(), failing.end(), orderId);
        if (at != failing.end()) {
            failing.erase(at);
            throw std::runtime_error("no memory");
        }
    }
};

TEST(ClientDecodeFailures, AMessageFailingTwiceDropsTheConnectionOnceIsRetried) {
    MemoryTransport tws;
    ThrowingEvents events;
    TwsSocketClient client(&events, tws.factory());
    ASSERT_TRUE(client.connect("", 7496, 0));
    tws.acceptConnection();
    tws.deliver(wire({"39", "t"}));

    // Fails once: reported, kept, decoded again with the next read.
    events.failing = {5};
    // The event is logged before the throw, then the exception text is reported as 509. The
    // message stays at the front of the input.
    tws.deliver(nextValidId(5));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(5), err509("no memory")}));
    // The next read decodes the kept message 5 again, this time successfully, and then 6.
    tws.deliver(nextValidId(6));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(5), err509("no memory"), nextValidIdEvent(5), nextValidIdEvent(6)}));
    EXPECT_TRUE(client.isConnected());

    // Another message failing once more is its own first failure.
    events.log.clear();
    // 7 is listed twice, so the retry fails too. That second failure of the same message
    // disconnects.
    events.failing = {7, 7};
    tws.deliver(nextValidId(7));
    // After only one failure the connection stays up.
    EXPECT_TRUE(client.isConnected());
    tws.deliver(nextValidId(8));
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(7), err509("no memory"), nextValidIdEvent(7),
                               err509("no memory (the same message failed twice; disconnected)")}));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(tws.isOpen());
}

TEST_F(ClientTest, RequestsAreRefusedWhileTWSLeavesTooMuchUnread) {
    connectAndHandshake();
    tws.setSendCapacity(0);   // TWS reads nothing
    std::string one;
    composeCancelOrder(one, 1);
    std::size_t sent = 0;
    // Sending stops once pending output reaches or passes the limit. The count of messages sent
    // lets the flushed size be checked later.
    while (client->pendingOutput() < TwsSocketClient::MAX_PENDING_OUTPUT) {
        client->cancelOrder(1);
        ++sent;
    }
    EXPECT_EQ(events.log, Log{});
    const std::size_t held = client->pendingOutput();
    // The last message accepted may take the queue past the limit, but by less than one message's
    // size.
    EXPECT_LT(held, TwsSocketClient::MAX_PENDING_OUTPUT + one.size());

    // The notice gives the byte count held and uses code 0.
    const std::string line = "onSystemError(\"TWS is not reading: " + std::to_string(held) +
                             " bytes of requests wait unsent; new requests are refused until it reads\",0)";
    client->cancelOrder(41);
    client->placeOrder(42, Contract{}, Order{});
    EXPECT_EQ(events.log, (Log{line, err504(41), err504(42)}));   // the reason once, then 504 each
    EXPECT_EQ(client->pendingOutput(), held);

    // TWS reads again: everything held goes out in order, and requests with it.
    events.log.clear();
    // Once TWS reads again, everything held is written, and a new request goes through without a
    // 504.
    tws.makeWritable();
    EXPECT_EQ(client->pendingOutput(), 0u);
    EXPECT_EQ(tws.written().size(), sent * one.size());
    client->cancelOrder(43);
    EXPECT_EQ(events.log, Log{});
    EXPECT_TRUE(client->isConnected());

    // A new backlog is reported anew.
    tws.setSendCapacity(0);
    while (client->pendingOutput() < TwsSocketClient::MAX_PENDING_OUTPUT) client->cancelOrder(1);
    client->cancelOrder(44);
    ASSERT_EQ(events.log.size(), 2u);
    EXPECT_EQ(events.log[1], err504(44));
}

TEST_F(ClientTest, NoSocketForTheConnectionIsTheCreationFailure) {
    // The platform made the socket only when connecting began.
    ASSERT_TRUE(client->connect("", 7496, 0));
    // A creation failure reported while connecting gives the same two lines as an immediate one.
    // Then "settled" follows, because this connect() was accepted.
    tws.failConnection(SocketError::createFailed("Too many open files", 24));
    EXPECT_EQ(events.log, (Log{"onSystemError(\"Failed to create socket\",24)",
                               "onError(-1,520,\"Failed to create socket\")", "settled"}));
    EXPECT_FALSE(tws.isOpen());
}

// --- the settled handler ------------------------------------------------------------------

TEST_F(ClientTest, SettledRunsOncePerAcceptedConnectWhenTheAttemptIsOver) {
    // After the handshake and everything that came with it.
    ASSERT_TRUE(client->connect("", 7496, 0));
    tws.acceptConnection();
    tws.deliver(wire({"39", "t"}) + nextValidId(1));
    // "settled" comes after the events delivered in the same read as the handshake answer.
    EXPECT_EQ(events.log, (Log{nextValidIdEvent(1), "settled"}));
    tws.closeByPeer();   // a later close does not settle again
    EXPECT_EQ(settled, 1);

    // When the caller gives up on the attempt.
    events.log.clear();
    ASSERT_TRUE(client->connect("", 7496, 0));
    // Disconnecting during an attempt settles it.
    client->disconnect();
    EXPECT_EQ(events.log, Log{"settled"});

    // A newer connect settles the older attempt first.
    events.log.clear();
    ASSERT_TRUE(client->connect("", 7496, 0));
    // The second connect settles the first attempt before starting its own.
    ASSERT_TRUE(client->connect("", 7496, 0));
    EXPECT_EQ(events.log, Log{"settled"});
    tws.closeByPeer();
    // A peer close of the still-unaccepted second attempt reports onConnectionClosed, then settles
    // that attempt.
    EXPECT_EQ(events.log, (Log{"settled", "onConnectionClosed()", "settled"}));
}

TEST_F(ClientTest, TheSettledHandlerMayUseTheClient) {
    // This handler replaces the fixture's, so nothing logs "settled" here.
    client->setConnectSettledHandler([this] { client->requestIds(10000); });
    ASSERT_TRUE(client->connect("", 7496, 0));
    tws.acceptConnection();
    tws.deliver(wire({"39", "t"}));
    // The requestIds from the handler is written after the client id answer, so it follows the
    // handshake on the wire.
    EXPECT_EQ(tws.written(), wire({"37"}) + wire({"0"}) + wire({"8", "1", "10000"}));

    // After a refusal it finds the client idle, as the supervisor expects.
    ASSERT_TRUE(client->connect("", 7496, 0));
    events.log.clear();
    tws.refuseConnection();
    // After the refusal the handler finds the client idle, so its requestIds gets 504 right after
    // the 502.
    EXPECT_EQ(events.log, (Log{ERR_502, err504(10000)}));
}

}  // namespace
}  // namespace ordrelay
