// The bases a decorator of the client or of the event sink builds on: every
// call reaches the inner object with its arguments, and answers come back.
#include <gtest/gtest.h>

#include "protocol/forwarding_tws_client.h"
#include "protocol/forwarding_tws_events.h"
#include "protocol/tws_events_base.h"
#include "support/recording_events.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::RecordingEvents;
using testing::RecordingTwsClient;

// Every operation of the client once, with arguments that tell them apart.
void callEvery(TwsClient& c) {
    // Every argument value differs from call to call, so a forwarder that swaps, drops or defaults
    // an argument shows up when the recorded lines are compared.
    Contract contract;
    contract.symbol = "IBM";
    Order order;
    order.orderType = "LMT";
    ExecutionFilter filter;
    filter.clientId = 7;
    ScannerSubscription subscription;
    subscription.numberOfRows = 3;
    c.connect("tws.example", 7497, 3);
    c.requestMarketData(1, contract, "233", true);
    c.cancelMarketData(2);
    c.placeOrder(3, contract, order);
    c.cancelOrder(4);
    c.requestOpenOrders();
    c.requestAccountUpdates(true, "U1A");
    c.requestExecutions(filter);
    c.requestIds(5);
    c.checkMessages();
    c.requestContractDetails(contract);
    c.requestMarketDepth(6, contract, 10);
    c.cancelMarketDepth(7);
    c.requestNewsBulletins(false);
    c.cancelNewsBulletins();
    c.setServerLogLevel(8);
    c.requestAutoOpenOrders(true);
    c.requestAllOpenOrders();
    c.requestManagedAccounts();
    c.requestFaData(9);
    c.replaceFaData(10, "<xml/>");
    c.requestHistoricalData(11, contract, "20240101 10:00:00", "1 D", "1 min", "TRADES", 1, 2);
    c.exerciseOptions(12, contract, 1, 13, "U1", 0);
    c.cancelHistoricalData(14);
    c.requestRealTimeBars(15, contract, 5, "MIDPOINT", false);
    c.cancelRealTimeBars(16);
    c.cancelScannerSubscription(17);
    c.requestScannerParameters();
    c.requestScannerSubscription(18, subscription);
    c.requestCurrentTime();
    c.disconnect();
}

// Every event once.
void raiseEvery(TwsEvents& e) {
    Contract contract;
    contract.symbol = "IBM";
    Order order;
    order.orderId = 3;
    OrderState state;
    state.status = "Submitted";
    ContractDetails details;
    details.marketName = "NMS";
    Execution execution;
    execution.execId = "E1";
    e.onTickPrice(1, 2, 3.5, 1);
    e.onTickSize(1, 3, 400);
    e.onTickOptionComputation(1, 10, 0.2, 0.5, 1.25, 0.1);
    e.onTickGeneric(1, 49, 0.5);
    e.onTickString(1, 45, "1700000000");
    e.onTickEfp(1, 38, 0.1, "0.10", 101.5, 30, "20241220", 0.2, 0.3);
    e.onOrderStatus(3, "Submitted", 10, 90, 95.5, 77, 0, 95.5, 0, "locate");
    e.onOpenOrder(3, contract, order, state);
    e.onSystemError("socket", 104);
    e.onConnectionClosed();
    e.onAccountValue("NetLiquidation", "1000", "USD", "U1");
    e.onPortfolioValue(contract, 100, 10.5, 1050, 9.5, 100, 0, "U1");
    e.onAccountTime("10:15");
    e.onNextValidId(1000);
    e.onContractDetails(details);
    e.onBondContractDetails(details);
    e.onExecutionDetails(3, contract, execution);
    e.onError(3, 201, "rejected");
    e.onDepthUpdate(1, 0, 1, 0, 10.25, 300);
    e.onDepthUpdateL2(1, 0, "MM", 1, 1, 10.5, 200);
    e.onNewsBulletin(1, 2, "halt", "NYSE");
    e.onManagedAccounts("U1,U2");
    e.onFaData(1, "<groups/>");
    e.onHistoricalBar(4, "20240101", 1, 2, 0.5, 1.5, 1000, 12, 1.2, false);
    e.onScannerParameters("<params/>");
    e.onScannerRow(5, 1, details, "d", "b", "p", "l");
    e.onScannerEnd(5);
    e.onRealtimeBar(6, 1700000000, 1, 2, 0.5, 1.5, 100, 1.2, 7);
    e.onCurrentTime(1700000001);
}

// Flattens each recorded call into its name, its arguments and the struct fields callEvery sets.
// Two recordings then compare as lists of strings, and a contract, order, filter or subscription
// that was lost in forwarding shows up.
std::vector<std::string> recorded(const RecordingTwsClient& c) {
    std::vector<std::string> out;
    for (const auto& call : c.calls) {
        std::string line = call.name;
        for (const auto& a : call.args) line += " " + a;
        line += " " + call.contract.symbol + " " + call.order.orderType + " " +
                std::to_string(call.filter.clientId) + " " + std::to_string(call.subscription.numberOfRows);
        out.push_back(line);
    }
    return out;
}

TEST(ForwardingTwsClient, EveryCallReachesTheInnerClientAsMade) {
    RecordingTwsClient direct;
    // The direct recording is the expected result: what the inner client must see when it is
    // called through the forwarder.
    callEvery(direct);

    RecordingTwsClient inner;
    inner.serverVersionValue = 45;
    inner.connectionTimeValue = "20240101 10:00:00 EST";
    // The inner answers are set to non-default values, so the checks below show they really came
    // from the inner client.
    inner.connectResult = false;
    ForwardingTwsClient forwarding(inner);
    callEvery(forwarding);

    EXPECT_EQ(recorded(inner), recorded(direct));
    // callEvery makes 31 calls, and serverVersion and connectionTime are not among them.
    EXPECT_EQ(inner.calls.size(), 33u - 2u) << "all but the two queries are recorded";
    // connect returns the inner client's false answer. This call comes after the comparison above,
    // so it does not disturb it.
    EXPECT_FALSE(forwarding.connect("h", 1, 0));
    EXPECT_EQ(forwarding.serverVersion(), 45);
    EXPECT_EQ(forwarding.connectionTime(), "20240101 10:00:00 EST");
    EXPECT_EQ(&forwarding.inner(), &inner);
}

TEST(ForwardingTwsClient, ADecoratorChangesOnlyWhatItOverrides) {
    class NoCancels : public ForwardingTwsClient {
    public:
        using ForwardingTwsClient::ForwardingTwsClient;
        int held = 0;
        // The override takes cancelOrder without forwarding it, while every other call still
        // reaches the inner client.
        void cancelOrder(int) override { ++held; }
    };
    RecordingTwsClient inner;
    NoCancels decorator(inner);
    callEvery(decorator);
    EXPECT_EQ(decorator.held, 1);
    EXPECT_EQ(inner.count("cancelOrder"), 0u);
    EXPECT_EQ(inner.count("placeOrder"), 1u);
    // The count is one fewer than callEvery's 31 calls: the cancelOrder that the decorator held
    // back.
    EXPECT_EQ(inner.calls.size(), 33u - 3u);
}

TEST(ForwardingTwsEvents, EveryEventReachesTheInnerSinkUnchanged) {
    RecordingEvents direct;
    raiseEvery(direct);
    RecordingEvents inner;
    ForwardingTwsEvents forwarding(inner);
    raiseEvery(forwarding);
    EXPECT_EQ(inner.log, direct.log);
    // raiseEvery raises exactly 29 events, and each of them must arrive once.
    EXPECT_EQ(inner.log.size(), 29u);
}

// Added after the 29 events: sinks that never ask for snapshots ignore it without a word.
TEST(ForwardingTwsEvents, TheSnapshotEndReachesTheInnerSink) {
    RecordingEvents inner;
    ForwardingTwsEvents forwarding(inner);
    forwarding.onTickSnapshotEnd(6);
    EXPECT_EQ(inner.log, std::vector<std::string>{testing::eventLine("onTickSnapshotEnd", 6)});
    TwsEventsBase quiet;
    // The event is called through the base interface on a sink that overrides nothing. The test
    // passes if this returns without throwing.
    static_cast<TwsEvents&>(quiet).onTickSnapshotEnd(6);
}

TEST(TwsEventsBase, ASinkStatesOnlyTheEventsItWants) {
    struct ErrorsOnly : TwsEventsBase {
        std::vector<int> codes;
        void onError(int, int code, std::string) override { codes.push_back(code); }
    } sink;
    raiseEvery(sink);
    // raiseEvery raises onError once, with code 201. Every other event falls to the base's
    // handlers and records nothing.
    EXPECT_EQ(sink.codes, std::vector<int>{201});
}

}  // namespace
}  // namespace ordrelay
