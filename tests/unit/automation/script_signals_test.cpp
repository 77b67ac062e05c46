/*
 * Checks how ScriptSignals turns desk changes into sink signals: a recording sink writes each
 * signal as a line, and TWS events pass through a tee made by the composer. Changes made inside an
 * automation call are held until flush, and each hold is counted through the scheduler. Changes
 * from TWS events go out during the event itself, after the desk's tables have taken them. The
 * tests cover ordering against the tables, dropped duplicates, refusals, last-error changes,
 * reconnects, and what happens with no sink or after the composer is destroyed.
 */
#include "automation/script_signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/automation_object.h"
#include "desk/executions_page.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

// Each signal as one line, with the order table's status at the moment it
// was handed on (so a test sees whether the table had changed first).
class RecordingSink : public SignalSink {
public:
    explicit RecordingSink(OrderDesk& desk) : desk_(desk) {}
    std::vector<std::string> heard;

    // Reads the pending table at delivery time, so the table: suffix shows whether the table
    // changed before the signal; a dash means no row.
    void OrderChanged(const OrderReport& c) override {
        const int row = desk_.PendingOrders().FindRowByData(std::stoi(c.orderId));
        // The average price is cut to five characters of std::to_string, which prints six
        // decimals: 95.5 becomes 95.50 and 0 becomes 0.000.
        heard.push_back("order " + c.orderId + " " + c.status + " " + std::to_string(c.filled) + "/" +
                        std::to_string(c.remaining) + " @" + std::to_string(c.avgFillPrice).substr(0, 5) +
                        (c.lastError.empty() ? "" : " [" + c.lastError + "]") + " table:" +
                        (row >= 0 ? desk_.PendingOrders().StatusAt(row) : "-"));
    }
    void ExecutionAdded(const ExecutionReport& e) override {
        heard.push_back("exec " + e.orderId + " " + e.execId + " " + e.side + " " + std::to_string(e.shares));
    }
    void ConnectionChanged(const ConnectionReport& c) override {
        heard.push_back("connection " + std::to_string(c.state) + " " + c.text);
    }
    void Message(const LogReport& m) override {
        heard.push_back("message " + std::to_string(m.id) + " " + std::to_string(m.code) + " " + m.text +
                        (m.highlighted ? " !" : ""));
    }

private:
    OrderDesk& desk_;
};

class ScriptSignalsTest : public ::testing::Test {
protected:
    ScriptSignalsTest() : desk(settings, clock), object(desk), composer(desk), sink(desk) {
        // The connection text quotes these settings, as in Connected to tws.local:7497.
        settings.writeText("Settings", "Host", "tws.local");
        settings.writeInt("Settings", "Port", 7497);
        desk.SetClient(&client);
        composer.setSink(&sink);
        // The scheduler only counts requests, so a test sees how many times the loop was asked to
        // flush.
        composer.setFlushScheduler([this] { ++scheduled; });
        // Events are fed through this tee, and the tests show the desk's tables already updated
        // when each signal reaches the sink.
        tee = composer.MakeEventsTee(desk.Handler());
        // The first next valid id is delivered, and the lines it caused are dropped so every test
        // starts with an empty record.
        tee->onNextValidId(1000);
        sink.heard.clear();
    }

    std::string place() {
        // A transmitted IBM limit buy of 100 at 95.5; the returned text is the new order id.
        CallOutcome out = object.Call("PlaceOrder", {std::string("IBM"), std::string("BUY"), std::int64_t{100},
                                                     std::string("LMT"), 95.5, 0.0, std::string("DAY"), true});
        return out.result.text;
    }
    // Builds a bought execution with the given id and share count at 95.5.
    Execution execution(const char* id, int shares) {
        Execution e;
        e.execId = id;
        e.side = "BOT";
        e.shares = shares;
        e.price = 95.5;
        return e;
    }

    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk;
    AutomationObject object;
    ScriptSignals composer;
    RecordingSink sink;
    std::unique_ptr<ForwardingTwsEvents> tee;
    int scheduled = 0;
};

TEST_F(ScriptSignalsTest, EachEventsChangesGoOutAfterTheTablesInTheOrderTheyHappened) {
    // A script's order: nothing goes out inside the call; the loop is asked once.
    const std::string id = place();
    EXPECT_TRUE(sink.heard.empty());
    EXPECT_EQ(scheduled, 1);
    // Flush delivers the held order change.
    composer.flush();
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0].rfind("order " + id + " ", 0), 0u) << sink.heard[0];

    sink.heard.clear();
    Contract ibm;
    ibm.symbol = "IBM";
    tee->onOrderStatus(1000, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");
    tee->onOrderStatus(1000, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");  // the same again: nothing new
    tee->onError(-1, 399, "A notice");
    tee->onExecutionDetails(1000, ibm, execution("E1", 40));
    tee->onOrderStatus(1000, "Submitted", 40, 60, 95.5, 1, 0, 95.5, 0, "");
    tee->onExecutionDetails(1000, ibm, execution("E2", 60));
    tee->onOrderStatus(1000, "Filled", 100, 0, 95.5, 1, 0, 95.5, 0, "");
    // The repeated Submitted status adds no line, each execution comes before the status it
    // caused, and every order line shows the table already holding its status.
    EXPECT_EQ(sink.heard, (std::vector<std::string>{
                              "order 1000 Submitted 0/100 @0.000 table:Submitted",
                              "connection 3 Connected to tws.local:7497",  // TWS's first word
                              "message -1 399 ID=-1. Error 399. A notice !",
                              "exec 1000 E1 BOT 40",
                              "order 1000 Submitted 40/60 @95.50 table:Submitted",
                              "exec 1000 E2 BOT 60",
                              "order 1000 Filled 100/0 @95.50 table:Filled",
                          }));
    EXPECT_EQ(scheduled, 1) << "inside TWS's events nothing waits for the loop";
}

TEST_F(ScriptSignalsTest, ARefusalTheConnectionAndExecutionsRepeatedAfterAReconnect) {
    const std::string id = place();
    composer.flush();
    sink.heard.clear();
    Contract ibm;
    ibm.symbol = "IBM";
    tee->onExecutionDetails(1000, ibm, execution("E1", 10));
    // A rejection gives four lines: the execution, an unchecked second line, the highlighted
    // message and the order in Error with its last error.
    tee->onError(1000, 201, "Order rejected - reason:No money");
    ASSERT_EQ(sink.heard.size(), 4u);
    EXPECT_EQ(sink.heard[0], "exec 1000 E1 BOT 10");
    EXPECT_EQ(sink.heard[2], "message 1000 201 ID=1000. Error 201. Order rejected - reason:No money !");
    EXPECT_EQ(sink.heard[3].rfind("order 1000 Error ", 0), 0u) << sink.heard[3];
    EXPECT_NE(sink.heard[3].find("[201. Order rejected - reason:No money] table:Error"), std::string::npos)
        << sink.heard[3];

    sink.heard.clear();
    tee->onConnectionClosed();
    ASSERT_FALSE(sink.heard.empty());
    // After the close, the last line gives state 0 in words, with the host and port.
    EXPECT_EQ(sink.heard.back(), "connection 0 Not connected to tws.local:7497") << "in words, with where";
    tee->onNextValidId(1001);
    tee->onExecutionDetails(1000, ibm, execution("E1", 10));  // TWS tells it again after the reconnect
    // E1 was seen before the reconnect, so no exec line may appear for it again.
    for (const std::string& line : sink.heard) EXPECT_NE(line.rfind("exec", 0), 0u) << line;
}

TEST_F(ScriptSignalsTest, AChangeOfLastErrorAloneGoesOut) {
    const std::string id = place();
    composer.flush();
    tee->onOrderStatus(1000, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");
    sink.heard.clear();

    // A modification of the working order that the queue refuses at once
    // (inside the script's call): the order is as TWS last confirmed it, and
    // only its Last Error tells the script why its change did not happen.
    OrderParams modify;
    modify.orderId = 1000;
    modify.ticker = "IBM";
    modify.action = "BUY";
    modify.orderType = "LMT";
    modify.quantity = 100;
    modify.limitPrice = 96.5;
    modify.timeInForce = "DAY";
    // Resubmitting id 1000 keeps the id. RequestNotSent then marks the request as unsent inside
    // the same call, so its lines wait for flush.
    ASSERT_EQ(desk.SubmitOrder(modify), 1000);
    desk.Handler().RequestNotSent(1000);
    EXPECT_TRUE(sink.heard.empty()) << "inside the call nothing goes out";
    composer.flush();
    // The status stays Submitted with last error 504 attached, followed by the highlighted log
    // line.
    EXPECT_EQ(sink.heard, (std::vector<std::string>{
                              "order 1000 Submitted 0/100 @0.000 [504. Not connected] table:Submitted",
                              "message 1000 504 ID=1000. Error 504. Not connected !",
                          }));

    // TWS refuses a request about the order it knows for its rate, with no
    // change in flight: the Last Error cell is all that changes.
    sink.heard.clear();
    // Error 100 on a known order changes only its last error, and that alone is enough for an
    // order line.
    tee->onError(1000, 100, "Max rate of messages per second has been exceeded");
    ASSERT_FALSE(sink.heard.empty());  // TWS's first word and the log line come first
    EXPECT_EQ(sink.heard.back(),
              "order 1000 Submitted 0/100 @0.000 [100. Max rate of messages per second has been exceeded] "
              "table:Submitted");
}

TEST_F(ScriptSignalsTest, WithoutASinkNothingIsKeptAndATeeOutlivesItsSignals) {
    // With no sink, changes are not queued, so a flush after the sink is reattached delivers
    // nothing.
    composer.setSink(nullptr);
    place();
    tee->onOrderStatus(1000, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");
    composer.setSink(&sink);
    composer.flush();
    EXPECT_TRUE(sink.heard.empty());

    auto early = std::make_unique<ScriptSignals>(desk);
    auto lasting = early->MakeEventsTee(desk.Handler());
    // The tee outlives the composer that made it. Later events are still forwarded to the desk, so
    // the table reaches Filled.
    early.reset();
    lasting->onOrderStatus(1000, "Filled", 100, 0, 95.5, 1, 0, 95.5, 0, "");  // only forwarded
    EXPECT_EQ(desk.PendingOrders().StatusAt(desk.PendingOrders().FindRowByData(1000)), "Filled");
}

}  // namespace
}  // namespace ordrelay
