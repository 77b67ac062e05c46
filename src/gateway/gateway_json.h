// The gateway's JSON: a call's arguments by name into the method table's
// order, a call's outcome and error objects, the events as JSON lines, the
// scope each method needs. No JSON library in this header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_methods.h"
#include "automation/automation_value.h"
#include "gateway/gateway_backend.h"
#include "gateway/token_store.h"

namespace ordrelay {

// Read for methods that only read, trade for the order methods, admin for
// the rest (reconnect, the account and list settings, Sleep, which holds
// the program's thread).
TokenScope MethodScope(const MethodSpec& method);
// The order methods, where an Idempotency-Key makes a retry answer the first result.
bool IsOrderMethod(const MethodSpec& method);

// The JSON object of arguments by name (letter case ignored) into the
// table's order: a missing optional one is left out, `null` is the null
// value, and arrays and objects arrive as Unconvertible so the method's own
// conversion names them. False with an error text in the D-Bus front's words.
bool ArgumentsFromJson(const MethodSpec& method, std::string_view body, std::vector<AutomationValue>& args,
                       std::string& error);

// The D-Bus error name of an outcome that failed.
const char* ErrorNameOf(CallOutcome::Status status);
// The HTTP status for it.
int HttpStatusOf(CallOutcome::Status status);

// {"result": ...} or {"error": {"name": ..., "message": ...}}.
std::string OutcomeJson(const CallOutcome& outcome);
std::string ErrorJson(std::string_view name, std::string_view message);

// {"seq": N, "signal": "OrderChanged", "OrderId": ..., ...}, the signal's
// arguments under their names.
// An event; with "run" (the numbering's run) when `run` is set.
std::string EventJson(const GatewayEvent& event, std::string_view run = {});
// Why a client asking for the events after `since` of the numbering `run`
// (empty when it does not say) cannot be served by a replay: the numbers are
// another run's (the program started again). Empty when they are this run's,
// or the backend does not say its run.
std::string ReplayRefusal(std::uint64_t since, std::string_view run, const EventsPosition& now);
// What such a client is sent instead of the replay: {"signal": "Reset", "run",
// "seq" (the last number of this run), "Reason"}; it reads the state again.
std::string ResetJson(const EventsPosition& now, std::string_view reason);

// {"result": {"accepted": true, "detail": ...}}: an alert taken, its outcome not yet known.
std::string AlertAcceptedJson(std::string_view detail);

// The OpenAPI 3 document of the gateway, built from the method table.
std::string OpenApiDocument();

// Gateway error names beyond the D-Bus front's.
inline constexpr const char* ERROR_UNAUTHORIZED = "Ordrelay.Error.Unauthorized";
inline constexpr const char* ERROR_FORBIDDEN = "Ordrelay.Error.Forbidden";
inline constexpr const char* ERROR_TOO_MANY = "Ordrelay.Error.TooManyRequests";
inline constexpr const char* ERROR_BAD_REQUEST = "Ordrelay.Error.BadRequest";
inline constexpr const char* ERROR_NOT_FOUND = "Ordrelay.Error.NotFound";
inline constexpr const char* ERROR_CONFLICT = "Ordrelay.Error.Conflict";
inline constexpr const char* ERROR_TOO_LARGE = "Ordrelay.Error.TooLarge";
inline constexpr const char* ERROR_TIMEOUT = "Ordrelay.Error.Timeout";
inline constexpr const char* ERROR_UNAVAILABLE = "Ordrelay.Error.Unavailable";
inline constexpr const char* INVALID_ARGS_ERROR = "org.freedesktop.DBus.Error.InvalidArgs";

}  // namespace ordrelay
