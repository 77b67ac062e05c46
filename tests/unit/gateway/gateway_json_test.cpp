/*
 * Checks the gateway's JSON layer. A request body becomes the ordered argument list of a method
 * looked up by name, and each method gets a required token scope. The tests also cover how call
 * outcomes and events are written, and when a client replaying events from another run gets a
 * reset instead. The last test holds the OpenAPI document kept in docs to be exactly the generated
 * one. Every test goes only through the public functions, and the helper below finds methods by
 * name.
 */
#include "gateway/gateway_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ordrelay {
namespace {

// The lookup result is dereferenced without a check, so every name passed here must be one the
// method table has.
const MethodSpec& method(const char* name) { return *FindAutomationMethod(name); }

// Keys match parameters regardless of case ("transmitflag") and in any order. The arguments come
// out in the table's parameter order, with unfilled places before the last one given set to
// monostate, as args[9] shows.
TEST(GatewayJsonTest, ArgumentsByNameComeInTheTablesOrder) {
    std::vector<AutomationValue> args;
    std::string error;
    ASSERT_TRUE(ArgumentsFromJson(method("PlaceOrder"),
                                  R"({"transmitflag": true, "Ticker": "IBM", "Action": "BUY", "Quantity": 100,
                                      "Type": "LMT", "LimitPrice": 95.5, "StopPrice": 0, "TimeInForce": null,
                                      "ParentID": "12"})",
                                  args, error))
        << error;
    // ParentID is the last parameter given and sits at index 10, so the list stops at 11 entries.
    ASSERT_EQ(args.size(), 11u) << "up to the last optional one given";
    EXPECT_EQ(args[0], AutomationValue(std::string("IBM")));
    EXPECT_EQ(args[2], AutomationValue(std::int64_t{100}));
    EXPECT_EQ(args[4], AutomationValue(95.5));
    EXPECT_EQ(args[5], AutomationValue(std::int64_t{0}));
    // A JSON null is stored the same way as an omitted parameter, as monostate.
    EXPECT_EQ(args[6], AutomationValue(std::monostate{})) << "null is the null text";
    EXPECT_EQ(args[7], AutomationValue(true));
    EXPECT_EQ(args[9], AutomationValue(std::monostate{}));
    EXPECT_EQ(args[10], AutomationValue(std::string("12")));

    // An empty body counts as no arguments for a method that takes none.
    ASSERT_TRUE(ArgumentsFromJson(method("IsConnected"), "", args, error));
    EXPECT_TRUE(args.empty());
    // A JSON value of the wrong type is not refused here. It is carried as Unconvertible with a
    // description, and the method's own conversion is left to reject it.
    ASSERT_TRUE(ArgumentsFromJson(method("CancelAllPendingOrders"), R"({"Ticker": [1]})", args, error));
    EXPECT_EQ(args[0], AutomationValue(Unconvertible{"an array"})) << "the method's own conversion refuses it";
}

// Each expected text is only searched for within the error, and most of them carry the method's
// name first. Invalid UTF-8 inside a JSON string is reported just like malformed JSON.
TEST(GatewayJsonTest, BadArgumentsAreRefusedWithTheMethodsName) {
    struct Case {
        const char* method;
        const char* body;
        const char* error;
    };
    for (const Case& c : {Case{"GetStatus", "{", "GetStatus: the body is not JSON"},
                          Case{"GetStatus", "[1]", "GetStatus: the arguments are a JSON object"},
                          Case{"GetStatus", R"({"OrderId": "1", "Nope": 1})", "no parameter named \"Nope\""},
                          Case{"GetStatus", R"({"OrderId": "1", "orderid": "2"})", "parameter 1 (OrderId) is given twice"},
                          Case{"GetPositionInfo", R"({"Field": "x"})", "GetPositionInfo: parameter 1 (Ticker) is missing"},
                          Case{"GetStatus", "\"\xff\"", "GetStatus: the body is not JSON"}}) {
        std::vector<AutomationValue> args;
        std::string error;
        EXPECT_FALSE(ArgumentsFromJson(method(c.method), c.body, args, error)) << c.body;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Reading methods need Read, order changes need Trade, and connection or account control needs
// Admin. The loop checks that no method in the table asks for Alert.
TEST(GatewayJsonTest, ScopesOfTheMethods) {
    EXPECT_EQ(MethodScope(method("GetStatus")), TokenScope::Read);
    EXPECT_EQ(MethodScope(method("IsConnected")), TokenScope::Read);
    EXPECT_EQ(MethodScope(method("PlaceOrder")), TokenScope::Trade);
    EXPECT_EQ(MethodScope(method("CloseAllOpenPositions")), TokenScope::Trade);
    EXPECT_EQ(MethodScope(method("Reconnect")), TokenScope::Admin);
    EXPECT_EQ(MethodScope(method("Sleep")), TokenScope::Admin);
    EXPECT_EQ(MethodScope(method("SetInfoAccount")), TokenScope::Admin);
    for (const auto& m : AutomationMethods())
        EXPECT_NE(MethodScope(m), TokenScope::Alert) << m.name;
}

// A successful call writes only "result", whether the value is text, null or a number. A failure
// writes an "error" object holding the message and a dotted error name. InvalidArgs maps to HTTP
// 400.
TEST(GatewayJsonTest, OutcomesAndEvents) {
    EXPECT_EQ(OutcomeJson(CallOutcome{CallOutcome::Status::Ok, AutomationResult::ofText("7"), ""}), R"({"result":"7"})");
    EXPECT_EQ(OutcomeJson(CallOutcome{CallOutcome::Status::Ok, AutomationResult::none(), ""}), R"({"result":null})");
    EXPECT_EQ(OutcomeJson(CallOutcome{CallOutcome::Status::Ok, AutomationResult::ofVariantNumber(1.5), ""}),
              R"({"result":1.5})");
    EXPECT_EQ(OutcomeJson(CallOutcome{CallOutcome::Status::Busy, {}, "PlaceOrder: busy"}),
              R"({"error":{"message":"PlaceOrder: busy","name":"Ordrelay.Error.Busy"}})");
    EXPECT_EQ(HttpStatusOf(CallOutcome::Status::InvalidArgs), 400);

    // An event's own fields sit at the top level next to "seq" and "signal". A byte that is not
    // UTF-8 in text is replaced by U+FFFD, so parsing never throws.
    GatewayEvent e{42, OrderReport{"7", "Filled", 100, 0, 101.25, "bad \xff byte"}};
    const auto j = nlohmann::json::parse(EventJson(e));
    EXPECT_EQ(j["seq"], 42);
    EXPECT_EQ(j["signal"], "OrderChanged");
    EXPECT_EQ(j["Filled"], 100);
    EXPECT_EQ(j["LastError"], "bad \xEF\xBF\xBD byte") << "text that is not UTF-8 is replaced, not fatal";
    const auto g = nlohmann::json::parse(EventJson(GatewayEvent{43, GuardReport{true, "by hand"}}));
    EXPECT_EQ(g["signal"], "GuardChanged");
    EXPECT_EQ(g["Halted"], true);
}

TEST(GatewayJsonTest, AnotherRunsNumbersAreAnsweredWithAReset) {
    // The current run is "00ab" and the last sequence number handed out is 50.
    const EventsPosition now{"00ab", 50};
    // EventJson writes "run" only when a run id is passed to it.
    EXPECT_EQ(nlohmann::json::parse(EventJson(GatewayEvent{7, GuardReport{}}, now.run))["run"], "00ab");
    EXPECT_FALSE(nlohmann::json::parse(EventJson(GatewayEvent{7, GuardReport{}})).contains("run"));

    struct Case { std::uint64_t since; const char* run; bool replayed; };
    // An empty ReplayRefusal means the replay goes ahead. That needs since to be at most 50, and
    // the run to be empty or "00ab". For example, 12 with "ffff" is refused because it counts in
    // another run, and 51 is refused even with no run.
    for (const Case& c : {Case{0, "", true}, Case{50, "", true}, Case{50, "00ab", true}, Case{12, "00ab", true},
                          Case{51, "", false},       // more than this run ever numbered
                          Case{12, "ffff", false},   // a number of another run
                          Case{0, "ffff", false}, Case{51, "00ab", false}})
        EXPECT_EQ(ReplayRefusal(c.since, c.run, now).empty(), c.replayed) << c.since << " " << c.run;
    // A position with no run of its own refuses nothing, whatever since and run say.
    EXPECT_EQ(ReplayRefusal(51, "ffff", EventsPosition{}), "") << "no run said: replayed as asked";

    // The reset event gives the current seq and run so the client can resume from them, and its
    // Reason is the refusal text.
    const auto reset = nlohmann::json::parse(ResetJson(now, ReplayRefusal(12, "ffff", now)));
    EXPECT_EQ(reset["signal"], "Reset");
    EXPECT_EQ(reset["seq"], 50);
    EXPECT_EQ(reset["run"], "00ab");
    EXPECT_NE(reset["Reason"].get<std::string>().find("started again"), std::string::npos);
}

TEST(GatewayJsonTest, OpenApiInDocsIsTheGeneratedOne) {
    const auto doc = nlohmann::json::parse(OpenApiDocument());
    // The paths are one per automation method plus two more.
    EXPECT_EQ(doc["paths"].size(), AutomationMethods().size() + 2);
    EXPECT_EQ(doc["paths"]["/v1/call/PlaceOrder"]["post"]["x-scope"], "trade");
    std::ifstream in(std::string(ORDRELAY_SOURCE_DIR) + "/docs/openapi.json");
    std::stringstream s;
    s << in.rdbuf();
    // Compares byte for byte with the file in the source tree. The failure message gives the
    // command that writes the file again.
    EXPECT_TRUE(s.str() == OpenApiDocument()) << "write it again: build/gateway_test_server --openapi > docs/openapi.json";
}

}  // namespace
}  // namespace ordrelay
