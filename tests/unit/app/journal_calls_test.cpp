#include "app/journal_calls.h"

#include <gtest/gtest.h>

#include <chrono>

#include "automation/automation_methods.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "journal/journal_recorder.h"
#include "journal/journal_store.h"
#include "support/fixed_clock.h"
#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using namespace std::chrono_literals;

struct Stored {
    std::optional<int> orderId;
    std::string name, detail, outcome, caller;
    std::optional<int> pid;
};

class JournalCallsTest : public ::testing::Test {
protected:
    JournalCallsTest() : desk(settings, clock) {
        Journal::Options o;
        o.path = dir.file("journal.sqlite3");
        journal = std::make_unique<Journal>(o, [](const std::string&, bool) {});
        recorder = std::make_unique<JournalRecorder>(*journal, desk);
        RestoredState restored;
        journal->Start(0, "", restored);
        recorder->Start(restored);
        calls = std::make_unique<JournalCalls>(*recorder);
    }

    void call(const char* method, std::vector<AutomationValue> args, CallOutcome outcome) {
        CallRecord r;
        r.started = std::chrono::system_clock::now();
        r.method = method;
        r.spec = FindAutomationMethod(method);
        r.args = &args;
        r.outcome = &outcome;
        r.caller = ":1.7";
        r.pid = 4321;
        calls->callAnswered(r);
    }
    static CallOutcome text(std::string t) {
        CallOutcome o;
        o.result = AutomationResult::ofText(std::move(t));
        return o;
    }
    std::vector<Stored> stored() {
        EXPECT_TRUE(recorder->WaitWritten(5s));
        JournalStore reader;
        std::vector<Stored> out;
        reader.openReadOnly(dir.file("journal.sqlite3"), 500);
        reader.query({}, [&](const StoredEntry& s) {
            if (s.entry.kind == EntryKind::Call)
                out.push_back({s.entry.orderId, s.entry.name, s.entry.detail, s.entry.outcome, s.entry.caller,
                               s.entry.pid});
            return true;
        });
        return out;
    }

    // Every entry of `kind` once all is on disk, as "name detail [caller]".
    std::vector<std::string> storedOf(EntryKind kind) {
        EXPECT_TRUE(recorder->WaitWritten(5s));
        JournalStore reader;
        std::vector<std::string> out;
        reader.openReadOnly(dir.file("journal.sqlite3"), 500);
        reader.query({}, [&](const StoredEntry& s) {
            if (s.entry.kind == kind) out.push_back(s.entry.name + " " + s.entry.detail + " [" + s.entry.caller + "]");
            return true;
        });
        return out;
    }
    // A recorder and listener made anew, after a change of the settings.
    void remake() {
        calls.reset();
        recorder.reset();
        recorder = std::make_unique<JournalRecorder>(*journal, desk);
        recorder->Start(RestoredState());
        calls = std::make_unique<JournalCalls>(*recorder);
    }
    static CallOutcome number(int n) {
        CallOutcome o;
        o.result = AutomationResult::ofLong(n);
        return o;
    }

    testing::TempFolder dir;
    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<JournalRecorder> recorder;
    std::unique_ptr<JournalCalls> calls;
};

TEST_F(JournalCallsTest, EachCallAsOneEntryAboutTheOrderItConcerns) {
    call("PlaceOrder", {std::string("IBM"), std::string("BUY"), std::int64_t{100}, std::string("LMT"), 95.5, 0.0,
                        std::string("DAY"), true},
         text("1001"));
    call("modifyorder", {std::string("1001"), std::string("IBM")}, text("1002"));  // a new order
    call("CancelOrder", {std::string(" 77abc")}, [] {
        CallOutcome o;
        o.result = AutomationResult::ofBool(true);
        return o;
    }());
    CallOutcome refused;
    refused.status = CallOutcome::Status::InvalidArgs;
    refused.error = "GetStatus: parameter 1 (OrderId): an array";
    call("GetStatus", {Unconvertible{"an array"}}, refused);
    CallOutcome unknown;
    unknown.status = CallOutcome::Status::UnknownMethod;
    unknown.error = "no such method";
    call("Frobnicate", {std::int64_t{1}}, unknown);

    const auto s = stored();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].orderId, 1001);
    EXPECT_EQ(s[0].name, "PlaceOrder");
    EXPECT_EQ(s[0].detail,
              "Ticker=IBM Action=BUY Quantity=100 Type=LMT LimitPrice=95.5 StopPrice=0 TimeInForce=DAY "
              "TransmitFlag=true");
    EXPECT_EQ(s[0].outcome, "1001");
    EXPECT_EQ(s[0].caller, ":1.7");
    EXPECT_EQ(s[0].pid, 4321);
    EXPECT_EQ(s[1].name, "ModifyOrder");
    EXPECT_EQ(s[1].orderId, 1002);
    EXPECT_EQ(s[1].detail, "OrderId=1001 Ticker=IBM");
    EXPECT_EQ(s[2].orderId, 77);
    EXPECT_EQ(s[2].detail, "OrderId=\" 77abc\"");
    EXPECT_EQ(s[2].outcome, "true");
    EXPECT_FALSE(s[3].orderId.has_value());
    EXPECT_EQ(s[3].detail, "OrderId=<an array>");
    EXPECT_EQ(s[3].outcome, "InvalidArgs: GetStatus: parameter 1 (OrderId): an array");
    EXPECT_EQ(s[4].name, "Frobnicate");
    EXPECT_EQ(s[4].detail, "arg1=1");
    EXPECT_EQ(s[4].outcome, "UnknownMethod: no such method");
}

// A script polling GetStatus leaves one count per minute, not an entry per
// call; what changes something, or fails, is still kept whole.
TEST_F(JournalCallsTest, ReadsThatSucceedAreCountedPerCallerAndMethodUnlessEveryReadIsAsked) {
    for (int i = 0; i < 3; ++i) call("GetStatus", {std::string("1001"), std::int64_t{1}}, text("Submitted"));
    call("IsConnected", {}, number(2));
    call("CancelOrder", {std::string("1001")}, [] {
        CallOutcome o;
        o.result = AutomationResult::ofBool(true);
        return o;
    }());
    EXPECT_EQ(storedOf(EntryKind::Call), (std::vector<std::string>{"CancelOrder OrderId=1001 [:1.7]"}));
    EXPECT_TRUE(storedOf(EntryKind::Reads).empty());  // the minute is not over
    remake();                                          // on the way out the counts are kept
    EXPECT_EQ(storedOf(EntryKind::Reads),
              (std::vector<std::string>{"GetStatus calls=3 [:1.7]", "IsConnected calls=1 [:1.7]"}));

    settings.writeInt("Settings", "JournalReads", 1);
    remake();
    call("GetStatus", {std::string("1001"), std::int64_t{1}}, text("Submitted"));
    call("IsConnected", {}, number(2));
    EXPECT_EQ(storedOf(EntryKind::Call),
              (std::vector<std::string>{"CancelOrder OrderId=1001 [:1.7]", "GetStatus OrderId=1001 CheckExecutions=1 [:1.7]",
                                        "IsConnected  [:1.7]"}));
    EXPECT_EQ(storedOf(EntryKind::Reads).size(), 2u);
}

}  // namespace
}  // namespace ordrelay
