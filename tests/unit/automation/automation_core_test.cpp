/*
 * Tests the automation core, which sits between the script-facing fronts and the order desk. It
 * runs calls by method name, tells every signal sink about order, execution, connection and
 * message changes, reports each answered call to listeners, and tracks which callers hold the
 * object. The fixture routes broker events through the core's tee into the desk's handler, so a
 * test fires events on the tee and watches what the sinks hear.
 */
#include "automation/automation_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "automation/automation_methods.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "protocol/forwarding_tws_events.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

// Each signal as a line, prefixed with the sink's name, into one shared log:
// the order in which sinks and signals were told.
class NamedSink : public SignalSink {
public:
    NamedSink(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void OrderChanged(const OrderReport& c) override { log_.push_back(name_ + " order " + c.orderId + " " + c.status); }
    void ExecutionAdded(const ExecutionReport& e) override { log_.push_back(name_ + " exec " + e.execId); }
    void ConnectionChanged(const ConnectionReport& c) override {
        log_.push_back(name_ + " connection " + std::to_string(c.state));
    }
    void Message(const LogReport& m) override { log_.push_back(name_ + " message " + m.text); }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

class RecordingCalls : public CallListener {
public:
    std::vector<std::string> seen;
    void callAnswered(const CallRecord& call) override {
        // Logs the table name when the call matched a method, else the name as called. It adds the
        // caller, the pid when known, and the result text or "error".
        seen.push_back(std::string(call.spec ? call.spec->name : call.method) + " by " + std::string(call.caller) +
                       (call.pid ? " pid " + std::to_string(*call.pid) : std::string()) + " -> " +
                       (call.outcome->ok() ? call.outcome->result.text : "error"));
    }
    void waitWritten(std::chrono::milliseconds atMost) override {
        seen.push_back("wait " + std::to_string(atMost.count()) + " ms");
    }
};

class HolderLog : public HolderListener {
public:
    std::vector<std::string> seen;
    void heldChanged(bool held) override { seen.push_back(held ? "held" : "free"); }
    void proxyReferenceChanged(bool set) override { seen.push_back(set ? "reference" : "no reference"); }
    void windowHeldChanged(bool held) override { seen.push_back(held ? "window held" : "window free"); }
};

class AutomationCoreTest : public ::testing::Test {
protected:
    // The desk gets its client before any order is placed. A next-valid-id event of 1000 is fed
    // through the tee so that PlaceOrder can assign ids. The reconnect hook and the flush
    // scheduler only count their calls.
    AutomationCoreTest() : desk(settings, clock), core(desk, [this] { ++reconnects; }) {
        desk.SetClient(&client);
        core.setFlushScheduler([this] { ++scheduled; });
        tee = core.MakeEventsTee(desk.Handler());
        tee->onNextValidId(1000);
    }

    // Places a buy of 100 at a limit of 95.5, good for the day and transmitted. Only the eight
    // required arguments are given; the optional trailing ones are left out.
    CallOutcome place(const Caller& caller) {
        return core.Call("PlaceOrder", {std::string("IBM"), std::string("BUY"), std::int64_t{100}, std::string("LMT"),
                                        95.5, 0.0, std::string("DAY"), true},
                         caller);
    }

    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk;
    AutomationCore core;
    std::unique_ptr<ForwardingTwsEvents> tee;
    int reconnects = 0;
    int scheduled = 0;
};

TEST_F(AutomationCoreTest, EverySinkHearsEverySignalInOrder) {
    std::vector<std::string> log;
    NamedSink dbus("dbus", log), gateway("gateway", log);
    core.addSignalSink(&dbus);
    core.addSignalSink(&gateway);

    const std::string id = place({":1.7", 42}).result.text;
    ASSERT_FALSE(id.empty());
    // The change a script causes is queued until FlushSignals delivers it.
    core.FlushSignals();
    tee->onOrderStatus(std::stoi(id), "Submitted", 0, 100, 0.0, 1, 0, 0.0, 0, "");

    // The script's own change once the loop is back, TWS's at the end of its event.
    ASSERT_GE(log.size(), 4u);
    // Each signal reaches the sinks in the order they were added, before the next signal goes out.
    EXPECT_EQ(log[0], "dbus order " + id + " PreSubmitted");
    EXPECT_EQ(log[1], "gateway order " + id + " PreSubmitted");
    EXPECT_EQ(log[log.size() - 2], "dbus order " + id + " Submitted");
    EXPECT_EQ(log.back(), "gateway order " + id + " Submitted");

    // A front that leaves hears nothing more; the other goes on.
    core.removeSignalSink(&dbus);
    log.clear();
    tee->onOrderStatus(std::stoi(id), "Filled", 100, 0, 95.5, 1, 0, 95.5, 0, "");
    ASSERT_FALSE(log.empty());
    // Every line logged after the removal must start with the remaining sink's name.
    for (const std::string& line : log) EXPECT_EQ(line.rfind("gateway ", 0), 0u) << line;

    // With no front left nothing is composed or kept for a later one.
    core.removeSignalSink(&gateway);
    tee->onError(-1, 2104, "Market data farm connection is OK");
    core.addSignalSink(&dbus);
    log.clear();
    core.FlushSignals();
    EXPECT_TRUE(log.empty());
    core.removeSignalSink(&dbus);
}

TEST_F(AutomationCoreTest, CallListenersHearEveryCallAndAnIdWaitsForTheDisk) {
    RecordingCalls first, second;
    EXPECT_FALSE(core.hasCallListeners());
    core.addCallListener(&first);
    core.addCallListener(&second);
    EXPECT_TRUE(core.hasCallListeners());

    const std::string id = place({":1.7", 42}).result.text;
    // A caller with no pid is logged without one, and an unknown method still reaches every
    // listener, as an error.
    core.Call("GetStatus", {id}, {"gateway:bot@10.0.0.5", std::nullopt});
    core.Call("NoSuchMethod", {}, {":1.8", std::nullopt});

    const std::vector<std::string> expected = {
        "PlaceOrder by :1.7 pid 42 -> " + id,
        "wait 200 ms",  // only a call that hands out an id waits, after every listener has it
        "GetStatus by gateway:bot@10.0.0.5 -> PreSubmitted",
        "NoSuchMethod by :1.8 -> error",
    };
    EXPECT_EQ(first.seen, expected);
    EXPECT_EQ(second.seen, expected);
    core.removeCallListener(&first);
    core.removeCallListener(&second);
}

TEST_F(AutomationCoreTest, HoldersOfEveryFrontCountForTheWindow) {
    HolderLog log;
    core.addHolderListener(&log);
    // NoteHolder returns true only when a caller becomes a holder; a repeat from the same caller
    // changes nothing.
    EXPECT_TRUE(core.NoteHolder(":1.7"));
    EXPECT_FALSE(core.NoteHolder(":1.7"));
    EXPECT_TRUE(core.NoteHolder("gateway:#3"));
    EXPECT_EQ(core.holders().ProxyReference(), ":1.7");  // the bus's clients' alone

    // The bus's connection goes: its holders leave with the reference; the
    // gateway's connection still keeps the window open.
    core.ForgetHolders(holder_prefix::DBUS);
    EXPECT_FALSE(core.hasProxyReference());
    EXPECT_TRUE(core.holdsWindow());
    EXPECT_FALSE(core.HolderLeft(":1.7"));
    // The gateway stops: every connection of it leaves.
    EXPECT_TRUE(core.NoteHolder("gateway:#4"));
    core.ForgetHolders(holder_prefix::GATEWAY);
    EXPECT_FALSE(core.isHeld());
    EXPECT_FALSE(core.holdsWindow());
    // Each change is heard once, in order. The first bus caller brings the reference, held and
    // window-held states, and they drop as the two fronts are forgotten.
    EXPECT_EQ(log.seen, (std::vector<std::string>{"reference", "held", "window held", "no reference", "free",
                                                  "window free"}));
    core.removeHolderListener(&log);
}

TEST_F(AutomationCoreTest, ReconnectReachesTheSupervisorsHook) {
    core.Call("Reconnect", {}, {":1.7", std::nullopt});
    // The constructor's hook counts its calls, so exactly one Reconnect call must reach it.
    EXPECT_EQ(reconnects, 1);
}

}  // namespace
}  // namespace ordrelay
