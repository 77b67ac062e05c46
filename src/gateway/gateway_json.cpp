/*
 * Turns the gateway's HTTP traffic into and out of JSON. A request body's named arguments become
 * the positional values the method table expects, and a call's outcome becomes a result or error
 * object with a D-Bus error name and an HTTP status. Each gateway event becomes one JSON line
 * tagged with its sequence number. The same method table drives MethodScope, ArgumentsFromJson and
 * OpenApiDocument, so the published schema and the parser share one rule: only Variant parameters
 * may be left out. The replay helpers compare a client's remembered position with the backend's
 * current run and last number to choose between a replay and a Reset event.
 */
#include "gateway/gateway_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/ascii_case.h"

namespace ordrelay {

using nlohmann::json;

namespace {

// Exact, case-sensitive comparison against each listed name; true on the first match, false for an
// empty list.
bool named(const MethodSpec& m, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::string_view(m.name) == n) return true;
    return false;
}

// Builds the error prefix for one parameter with a one-based position, e.g. index 0 of a method
// Foo whose first parameter is Bar gives "Foo: parameter 1 (Bar)".
std::string label(const MethodSpec& m, std::size_t index) {
    return std::string(m.name) + ": parameter " + std::to_string(index + 1) + " (" + m.params[index].name + ")";
}

// Maps one JSON value to the automation variant without checking it against the parameter's type;
// arrays and objects become Unconvertible with a phrase the method's own conversion can name in
// its error.
AutomationValue valueOf(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return std::monostate{};
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::number_integer: return j.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // Unsigned values too large for int64 fall back to double and lose precision:
            // 9223372036854775808 (int64 max plus one) becomes a double rather than wrapping to a
            // negative number.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<double>(u);
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: return j.get<double>();
        case json::value_t::string: return j.get<std::string>();
        case json::value_t::array: return Unconvertible{"an array"};
        // Reached by objects; the other remaining library types are not produced by parsing JSON
        // text.
        default: return Unconvertible{"an object"};
    }
}

// Picks the field the kind says is set; a Variant result is text unless variantIsNumber marks it
// as a number held in real.
json resultJson(const AutomationResult& r) {
    switch (r.kind) {
        case ResultKind::None: return nullptr;
        case ResultKind::Text: return r.text;
        case ResultKind::Bool: return r.flag;
        case ResultKind::Long: return r.number;
        case ResultKind::Variant:
            if (!r.variantIsNumber) return r.text;
            // JSON has no NaN or infinity, so such a number is answered as null instead.
            if (!std::isfinite(r.real)) return nullptr;
            return r.real;
    }
    // Reached only for a kind value outside the enumerators.
    return nullptr;
}

// Text from the program (a log line, an error) may hold bytes that are not
// UTF-8; JSON must not.
std::string dumpSafe(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Variant has no single JSON type; schemaOf builds its oneOf before ever calling this, so the
// empty string is not emitted.
const char* jsonType(ParamType t) {
    switch (t) {
        case ParamType::Text: return "string";
        case ParamType::Long: return "integer";
        case ParamType::Double: return "number";
        case ParamType::Bool: return "boolean";
        case ParamType::Variant: return "";
    }
    return "";
}

// Long is published as int32 and Text as nullable, while Variant accepts string, number, boolean
// or null, matching what valueOf passes through.
json schemaOf(ParamType t) {
    if (t == ParamType::Variant)
        return json{{"oneOf", json::array({json{{"type", "string"}}, json{{"type", "number"}}, json{{"type", "boolean"}}})},
                    {"nullable", true}};
    if (t == ParamType::Long) return json{{"type", "integer"}, {"format", "int32"}};
    if (t == ParamType::Text) return json{{"type", "string"}, {"nullable", true}};
    return json{{"type", jsonType(t)}};
}

json schemaOf(ResultKind k) {
    switch (k) {
        // No result: the 200 body's result is always null, expressed as an enum holding only null.
        case ResultKind::None: return json{{"nullable", true}, {"enum", json::array({nullptr})}};
        case ResultKind::Text: return json{{"type", "string"}};
        case ResultKind::Bool: return json{{"type", "boolean"}};
        case ResultKind::Long: return json{{"type", "integer"}, {"format", "int32"}};
        case ResultKind::Variant:
            // Boolean is absent because resultJson writes a Variant only as text, a number or
            // null.
            return json{{"oneOf", json::array({json{{"type", "string"}}, json{{"type", "number"}}})}};
    }
    return json::object();
}

}  // namespace

// Anything neither on the read list nor an order method falls to Admin, so a method added to the
// table needs Admin until it is listed here.
TokenScope MethodScope(const MethodSpec& m) {
    if (named(m, {"GetStatus", "IsOrderPending", "GetPositionSize", "IsConnected", "GetLastError", "GetAccountValue",
                  "GetPositionInfo", "GetPositionList", "GetPendingList", "GetExecList", "GetExecInfo", "GetGuard"}))
        return TokenScope::Read;
    if (IsOrderMethod(m)) return TokenScope::Trade;
    return TokenScope::Admin;
}

// These methods get Trade scope and, in the OpenAPI document, the Idempotency-Key header.
bool IsOrderMethod(const MethodSpec& m) {
    return named(m, {"PlaceOrder", "ModifyOrder", "CancelOrder", "CancelAllPendingOrders", "CloseAllOpenPositions",
                     "Transmit"});
}

bool ArgumentsFromJson(const MethodSpec& m, std::string_view body, std::vector<AutomationValue>& args,
                       std::string& error) {
    args.clear();
    json j;
    // A body that is empty or only whitespace counts as {}, so a method whose parameters are all
    // Variant can be called with no body.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        j = json::object();
    } else {
        // Parses without exceptions; a failure yields a discarded value, checked next.
        j = json::parse(body, nullptr, false);
        if (j.is_discarded()) {
            error = std::string(m.name) + ": the body is not JSON";
            return false;
        }
    }
    if (!j.is_object()) {
        error = std::string(m.name) + ": the arguments are a JSON object of names and values";
        return false;
    }
    // Arguments are collected by table position; given records which are set, so one name sent
    // twice in different letter cases, like "qty" and "QTY", is caught.
    std::vector<AutomationValue> byIndex(m.params.size());
    std::vector<bool> given(m.params.size(), false);
    for (const auto& [name, value] : j.items()) {
        std::size_t index = m.params.size();
        for (std::size_t i = 0; i < m.params.size(); ++i)
            if (equalsIgnoreCase(name, m.params[i].name)) index = i;
        if (index == m.params.size()) {
            // The unknown name is cut to 40 characters to bound the error text.
            error = std::string(m.name) + ": no parameter named \"" + name.substr(0, 40) + "\"";
            return false;
        }
        if (given[index]) {
            error = label(m, index) + " is given twice";
            return false;
        }
        given[index] = true;
        byIndex[index] = valueOf(value);
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        // Only Variant parameters are optional; any other absent one fails, and the error names
        // the first missing one by position.
        if (!given[i] && m.params[i].type != ParamType::Variant) {
            error = label(m, i) + " is missing (" + std::to_string(m.requiredCount()) + " required)";
            return false;
        }
        // count ends as one past the highest given position.
        if (given[i]) count = i + 1;
    }
    // Trailing unset optionals are dropped, but gaps before a given one stay default-constructed.
    // With parameters A, B, C, where B and C are Variant, a body giving A and C yields count 3,
    // and B is passed unset. The list is never shorter than requiredCount().
    byIndex.resize(std::max(count, m.requiredCount()));
    args = std::move(byIndex);
    return true;
}

// Ok has no error name, so callers use this only for failures.
const char* ErrorNameOf(CallOutcome::Status status) {
    switch (status) {
        case CallOutcome::Status::Ok: return "";
        case CallOutcome::Status::InvalidArgs: return INVALID_ARGS_ERROR;
        case CallOutcome::Status::UnknownMethod: return "org.freedesktop.DBus.Error.UnknownMethod";
        case CallOutcome::Status::Busy: return "Ordrelay.Error.Busy";
        case CallOutcome::Status::Refused: return "Ordrelay.Error.Refused";
        case CallOutcome::Status::Halted: return "Ordrelay.Error.Halted";
    }
    // Generic D-Bus failure for any status outside the enumerators.
    return "org.freedesktop.DBus.Error.Failed";
}

int HttpStatusOf(CallOutcome::Status status) {
    switch (status) {
        case CallOutcome::Status::Ok: return 200;
        case CallOutcome::Status::InvalidArgs: return 400;
        case CallOutcome::Status::UnknownMethod: return 404;
        // 503 fits Busy because nothing was done and a retry may succeed, as the OpenAPI text
        // tells clients.
        case CallOutcome::Status::Busy: return 503;
        // The guard said no: the request was understood and will not be done as it stands.
        case CallOutcome::Status::Refused: return 422;
        // 423 keeps a halt distinct from a guard refusal for clients that only see the status
        // code.
        case CallOutcome::Status::Halted: return 423;
    }
    return 500;
}

std::string OutcomeJson(const CallOutcome& outcome) {
    // Success wraps the result under "result"; failure pairs the status's D-Bus name with the
    // outcome's error text.
    if (outcome.ok()) return dumpSafe(json{{"result", resultJson(outcome.result)}});
    return ErrorJson(ErrorNameOf(outcome.status), outcome.error);
}

std::string ErrorJson(std::string_view name, std::string_view message) {
    // Built through dumpSafe, so message bytes that are not UTF-8 are replaced instead of making
    // the dump throw.
    return dumpSafe(json{{"error", {{"name", name}, {"message", message}}}});
}

std::string AlertAcceptedJson(std::string_view detail) {
    // Uses the same "result" envelope as a successful call, so clients read one shape.
    return dumpSafe(json{{"result", {{"accepted", true}, {"detail", detail}}}});
}

std::string EventJson(const GatewayEvent& event, std::string_view run) {
    json j;
    // seq is written for every event kind; run is added only when the caller passes one.
    j["seq"] = event.sequence;
    if (!run.empty()) j["run"] = run;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, OrderReport>) {
                j["signal"] = "OrderChanged";
                j["OrderId"] = e.orderId;
                j["Status"] = e.status;
                j["Filled"] = e.filled;
                j["Remaining"] = e.remaining;
                j["AvgFillPrice"] = e.avgFillPrice;
                j["LastError"] = e.lastError;
            } else if constexpr (std::is_same_v<T, ExecutionReport>) {
                j["signal"] = "ExecutionAdded";
                j["OrderId"] = e.orderId;
                j["ExecId"] = e.execId;
                j["Side"] = e.side;
                j["Shares"] = e.shares;
                j["Price"] = e.price;
                j["Time"] = e.time;
            } else if constexpr (std::is_same_v<T, ConnectionReport>) {
                j["signal"] = "ConnectionChanged";
                j["State"] = e.state;
                j["Text"] = e.text;
            } else if constexpr (std::is_same_v<T, LogReport>) {
                j["signal"] = "Message";
                j["Id"] = e.id;
                j["Code"] = e.code;
                j["Text"] = e.text;
                j["Highlighted"] = e.highlighted;
            } else {
                j["signal"] = "GuardChanged";
                j["Halted"] = e.halted;
                j["Reason"] = e.reason;
            }
        },
        event.what);
    return dumpSafe(j);
}

std::string ReplayRefusal(std::uint64_t since, std::string_view run, const EventsPosition& now) {
    if (now.run.empty()) return {};  // a backend that does not say its run: replayed as asked
    // A client naming another run is refused; the run is cut to 64 characters, the length the
    // OpenAPI pattern allows.
    if (!run.empty() && run != now.run)
        return "the events of run " + std::string(run.substr(0, 64)) + " are gone: the program started again";
    // A since beyond this run's last number shows the numbering restarted: since 120 with now.last
    // 80 is refused, while since equal to last is a caught-up position and is served.
    if (since > now.last)
        return "event " + std::to_string(since) + " was never numbered in this run: the program started again";
    return {};
}

std::string ResetJson(const EventsPosition& now, std::string_view reason) {
    // seq carries this run's last number so the client can resume from it after reading the state
    // again.
    return dumpSafe(json{{"signal", "Reset"}, {"seq", now.last}, {"run", now.run}, {"Reason", reason}});
}

std::string OpenApiDocument() {
    json paths = json::object();
    const json errorSchema = {{"$ref", "#/components/schemas/Error"}};
    // Each table method becomes POST /v1/call/<name>.
    for (const auto& m : AutomationMethods()) {
        json props = json::object();
        json required = json::array();
        for (const auto& p : m.params) {
            props[p.name] = schemaOf(p.type);
            // Same optional rule as ArgumentsFromJson: only Variant parameters are left out of
            // required.
            if (p.type != ParamType::Variant) required.push_back(p.name);
        }
        // additionalProperties false mirrors the parser's unknown-name error, though the schema's
        // property names match exactly while parsing ignores case.
        json body = {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
        // required is omitted when empty, as a required array must have at least one entry in
        // OpenAPI 3.0 schemas.
        if (!required.empty()) body["required"] = required;
        // requestBody is marked optional because an empty body is read as an empty object.
        json op = {
            {"operationId", m.name},
            {"summary", std::string(m.name) + ", as on D-Bus"},
            {"x-scope", ScopeName(MethodScope(m))},
            {"security", json::array({json{{"bearer", json::array()}}})},
            {"requestBody", {{"required", false}, {"content", {{"application/json", {{"schema", body}}}}}}},
            {"responses",
             {{"200",
               {{"description", "The result"},
                {"content",
                 {{"application/json",
                   {{"schema",
                     {{"type", "object"}, {"properties", {{"result", schemaOf(m.result)}}}, {"required", {"result"}}}}}}}}}},
              {"400", {{"description", "org.freedesktop.DBus.Error.InvalidArgs"}, {"content", {{"application/json", {{"schema", errorSchema}}}}}}},
              {"401", {{"description", "No token, or one not known"}}},
              {"403", {{"description", "The token's scope does not allow this method"}}},
              {"429", {{"description", "Too many calls for this token; see Retry-After"}}},
              {"503", {{"description", "Ordrelay.Error.Busy: nothing was done; call again"}}}}}};
        // Only order methods advertise the Idempotency-Key header, capped at 128 characters.
        if (IsOrderMethod(m))
            op["parameters"] = json::array({json{{"name", "Idempotency-Key"},
                                                 {"in", "header"},
                                                 {"required", false},
                                                 {"description", "A retry with the same key answers the first result"},
                                                 {"schema", {{"type", "string"}, {"maxLength", 128}}}}});
        paths[std::string("/v1/call/") + m.name] = {{"post", op}};
    }
    // The events endpoint is a WebSocket upgrade, so its only response is 101; the run pattern
    // matches the 64-character cap used in ReplayRefusal.
    paths["/v1/events"] = {
        {"get",
         {{"summary", "WebSocket of OrderChanged, ExecutionAdded, ConnectionChanged, Message and GuardChanged"},
          {"security", json::array({json{{"bearer", json::array()}}})},
          {"parameters", json::array({json{{"name", "since"},
                                           {"in", "query"},
                                           {"required", false},
                                           {"schema", {{"type", "integer"}, {"minimum", 0}}}},
                                      json{{"name", "run"},
                                           {"in", "query"},
                                           {"required", false},
                                           {"description", "the run of the events' numbers (each event's \"run\"); "
                                                           "another run's is answered with a Reset event"},
                                           {"schema", {{"type", "string"}, {"pattern", "^[0-9a-f]{1,64}$"}}}}})},
          {"responses", {{"101", {{"description", "Switching to the WebSocket protocol"}}}}}}}};
    // The alert carries its token in the body rather than using the bearer scheme, so this path
    // has no security entry.
    paths["/v1/alert"] = {
        {"post",
         {{"summary", "A chart alert (webhook); the alert token is in the body"},
          {"requestBody",
           {{"required", true},
            {"content",
             {{"application/json",
               {{"schema",
                 {{"type", "object"},
                  {"required", {"token", "key", "time", "action", "ticker"}},
                  {"properties",
                   {{"token", {{"type", "string"}}},
                    {"key", {{"type", "string"}, {"maxLength", 128}}},
                    {"time", {{"type", "string"}, {"description", "ISO 8601 UTC, or seconds since 1970"}}},
                    {"action", {{"type", "string"}, {"enum", {"buy", "sell", "close", "cancel", "flatten"}}}},
                    {"ticker", {{"type", "string"}}},
                    {"quantity", {{"type", "integer"}, {"minimum", 1}}},
                    {"type", {{"type", "string"}, {"enum", {"MKT", "LMT", "STP", "STP LMT"}}}},
                    {"limit", {{"type", "number"}}},
                    {"stop", {{"type", "number"}}},
                    {"tif", {{"type", "string"}}}}}}}}}}}}},
          {"responses",
           {{"200", {{"description", "Done, or the answer of the first alert with this key"}}},
            {"202", {{"description", "Accepted; still on its way"}}},
            {"400", {{"description", "Refused, with the reason"}}},
            {"401", {{"description", "No alert token"}}},
            {"409", {{"description", "This key came before with another body"}}}}}}}};
    json errorObject = {{"type", "object"},
                        {"properties", {{"name", {{"type", "string"}}}, {"message", {{"type", "string"}}}}}};
    json components;
    components["securitySchemes"]["bearer"] = {{"type", "http"}, {"scheme", "bearer"}};
    // The shared error envelope, referenced by each call's 400 response, in the shape ErrorJson
    // writes.
    components["schemas"]["Error"] = {{"type", "object"}, {"properties", {{"error", errorObject}}}};
    json doc;
    doc["openapi"] = "3.0.3";
    doc["info"] = {{"title", "Ordrelay gateway"}, {"version", "1"}};
    doc["paths"] = paths;
    doc["components"] = components;
    // Indented by two spaces and ended with a newline, unlike the single-line JSON of calls and
    // events.
    return doc.dump(2) + "\n";
}

}  // namespace ordrelay
