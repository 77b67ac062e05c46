/*
 * Serves the dashboard: embedded page files at "/" and "/dash/", and a JSON API under "/v1/dash/".
 * handle wraps the responder so every reply it sends carries the page headers. It then routes:
 * signin trades a token for a session cookie, and every other API call first resolves the cookie's
 * session and checks its scope, binds the connection to it and, for POST, requires a same-site
 * request and the session's CSRF token. After the per-token rate limit, state, order and the
 * actions do their backend work through hop_ or hopLater_ on the program's thread, and their
 * replies are built back on the network thread.
 */
#include "gateway/dashboard.h"

#include <nlohmann/json.hpp>

#include "automation/automation_methods.h"
#include "gateway/dashboard_rules.h"
#include "gateway/gateway_json.h"
#include "gateway/web_assets.h"

namespace ordrelay {

using json = nlohmann::json;

namespace {

// Its length is cut from the path to leave the resource name, so "/v1/dash/state" gives "state".
constexpr std::string_view API = "/v1/dash/";

Reply withPageHeaders(Reply r) {
    for (const auto& h : PageSecurityHeaders()) r.headers.push_back(h);
    return r;
}

// Compact JSON body; invalid UTF-8 in strings is replaced instead of making dump throw.
Reply jsonReply(const json& j, int status = 200) {
    Reply r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// Scans '&'-separated pairs and returns the first whose name matches exactly, raw with no
// percent-decoding, or empty when absent. Example: in "tables=orders&log=1", "log" gives "1", and
// a pair "tablesx=1" never matches "tables" because the next character must be '='.
std::string queryValue(std::string_view query, std::string_view name) {
    for (std::size_t at = 0; at <= query.size();) {
        auto amp = query.find('&', at);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(at, amp - at);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        at = amp + 1;
    }
    return {};
}

// A 405 answer, with the Allow header naming the methods this resource takes.
Reply methodNotAllowed(const char* allowed) {
    Reply r = errorReply(405, ERROR_BAD_REQUEST, std::string("use ") + allowed + " here");
    r.headers.emplace_back("Allow", allowed);
    return r;
}

}  // namespace

// A table that is not full also sends its ids, and each netLiquidation entry becomes a two-element
// array of the pair's members.
std::string DashboardStateJson(const DashboardState& s) {
    json j;
    j["seq"] = s.sequence;
    j["connection"] = {{"state", s.connectionState}, {"text", s.connectionText},      {"target", s.target},
                       {"since", s.sinceMs},         {"reconnectsToday", s.reconnectsToday},
                       {"lastMessage", s.lastMessageMs}, {"paper", s.paper}};
    j["guard"] = {{"halted", s.guard.halted}, {"reason", s.guard.reason}};
    j["pacing"] = {{"waiting", s.requestsWaiting}, {"drainMs", s.drainMs}};
    json tables = json::object();
    for (const auto& [name, t] : s.tables) {
        tables[name] = {{"columns", t.columns}, {"rows", t.rows}, {"full", t.full}};
        if (!t.full) tables[name]["ids"] = t.ids;
    }
    j["tableVersion"] = s.tableVersion;
    j["tables"] = std::move(tables);
    json counts = json::object();
    for (const auto& [name, n] : s.rowCounts) counts[name] = n;
    j["rowCounts"] = std::move(counts);
    json log = json::array();
    for (const auto& l : s.log)
        log.push_back({{"time", l.timeMs}, {"code", l.code}, {"text", l.text}, {"highlighted", l.highlighted}});
    j["log"] = std::move(log);
    json alerts = json::array();
    for (const auto& a : s.alerts)
        alerts.push_back({{"time", a.timeMs},
                          {"token", a.alert.tokenName},
                          {"peer", a.alert.peerAddress},
                          {"key", a.alert.key},
                          {"accepted", a.alert.accepted},
                          {"detail", a.alert.detail}});
    j["alerts"] = std::move(alerts);
    json net = json::array();
    for (const auto& [t, v] : s.netLiquidation) net.push_back({t, v});
    j["netLiquidation"] = std::move(net);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Dashboard::Dashboard(GatewayBackend& backend, TokenStore& tokens, RateLimiter& rate, Hop hop, HopLater hopLater,
                     EndSession end)
    : backend_(backend),
      tokens_(tokens),
      rate_(rate),
      hop_(std::move(hop)),
      hopLater_(std::move(hopLater)),
      end_(std::move(end)) {}

// Only prefixes are tested, so an unknown name under them still reaches handle and is answered
// with a 404.
bool Dashboard::Serves(std::string_view path) {
    return path == "/" || path.starts_with("/dash/") || path.starts_with(API);
}

void Dashboard::handle(const WebRequest& req, Respond outer, const Bind& bind) {
    // Every answer of the dashboard carries the page's protections.
    Respond respond = [outer = std::move(outer)](const Reply& r) { outer(withPageHeaders(r)); };
    if (req.path == "/") return file(req, "index.html", respond);
    // substr(6) drops "/dash/", so "/dash/a/b" looks up "a/b".
    if (req.path.starts_with("/dash/")) return file(req, std::string_view(req.path).substr(6), respond);

    const std::string_view what = std::string_view(req.path).substr(API.size());
    if (what == "signin") {
        if (req.method != "POST") return respond(methodNotAllowed("POST"));
        return signIn(req, respond);
    }
    const bool post = req.method == "POST";
    if (!post && req.method != "GET") return respond(methodNotAllowed("GET, POST"));

    // Read is the default; the three operator actions need Admin and the two order actions need
    // Trade. The scope is checked before anything else about the call.
    TokenScope needed = TokenScope::Read;
    if (what == "action/PANIC" || what == "action/Halt" || what == "action/Resume") needed = TokenScope::Admin;
    else if (what == "action/Cancel" || what == "action/Transmit") needed = TokenScope::Trade;
    // The resource name is cut to 40 characters for the refusal message.
    auto found = session(req, needed, std::string(what.substr(0, 40)));
    if (auto* refused = std::get_if<Reply>(&found)) return respond(*refused);
    const DashboardSession& s = *std::get<const DashboardSession*>(found);
    // The connection is bound as soon as the session is good, before the POST checks below.
    bind(s.token, s.key);

    if (post) {
        // Every change comes from our own page, with the session's CSRF token.
        if (const std::string why = CrossSiteRefusal(req.origin, req.fetchSite, req.host, req.https, true); !why.empty())
            return respond(errorReply(403, ERROR_FORBIDDEN, why + "; nothing was done"));
        // Both POST checks refuse before anything is done, so a refused POST changes nothing.
        if (!DashboardSessions::CsrfMatches(s, req.csrf))
            return respond(errorReply(403, ERROR_FORBIDDEN, "the CSRF token is missing or wrong; nothing was done"));
    }
    // session and signout are answered before the rate limit, so the page can read its CSRF token
    // and sign out even when the token's calls are used up.
    if (what == "session") {
        if (post) return respond(methodNotAllowed("GET"));
        return respond(jsonReply({{"name", s.token.name}, {"scope", ScopeName(s.token.scope)}, {"csrf", s.csrf}}));
    }
    if (what == "signout") {
        if (!post) return respond(methodNotAllowed("POST"));
        // s points into sessions_, which end changes, so the key and token are copied before it.
        const std::string key = s.key;
        const TokenEntry token = s.token;
        sessions_.end(CookieValue(req.cookie, SESSION_COOKIE));
        // This connection answers and then closes; the session's others close now.
        bind(token, std::string());
        // end_ closes the session's other connections. This one, re-bound with an empty key just
        // above, is marked close and closes after sending the cleared cookie.
        end_(key);
        Reply r = jsonReply({{"result", nullptr}});
        r.headers.emplace_back("Set-Cookie", ClearedSessionCookie(req.https));
        r.close = true;
        return respond(r);
    }
    // A nonzero result is the wait in seconds, sent back as Retry-After.
    if (auto refused = rate_.take(s.token.name, RateLimiter::Clock::now()); refused != 0) {
        Reply r = errorReply(429, ERROR_TOO_MANY, "too many calls for token " + s.token.name);
        r.headers.emplace_back("Retry-After", std::to_string(refused));
        return respond(r);
    }
    if (what == "state") {
        if (post) return respond(methodNotAllowed("GET"));
        std::vector<std::string> tables;
        const std::string list = queryValue(req.query, "tables");
        // Only these four names are taken, and the list is wrapped in commas so whole names match:
        // "orders,account" becomes ",orders,account," and yields orders and account, while "order"
        // yields nothing.
        for (const char* name : {"orders", "executions", "portfolio", "account"})
            if (("," + list + ",").find(std::string(",") + name + ",") != std::string::npos) tables.emplace_back(name);
        const bool withLog = queryValue(req.query, "log") == "1";
        const std::string after = queryValue(req.query, "after");
        std::uint64_t version = 0;
        if (!after.empty()) {
            // At most 19 digits keeps the value below 2^64, so stoull cannot throw. An absent or
            // empty after= leaves version 0.
            if (after.size() > 19 || after.find_first_not_of("0123456789") != std::string::npos)
                return respond(errorReply(400, ERROR_BAD_REQUEST, "after= is a table version"));
            version = std::stoull(after);
        }
        // The work runs on the program's thread and only copies the state out. The shared_ptr lets
        // the copyable reply closure carry it back and turn it into JSON on the network thread.
        return hop_(
            [this, tables, withLog, version] {
                auto state = std::make_shared<DashboardState>(backend_.dashboardState(tables, withLog, version));
                return std::function<Reply()>([state] {
                    Reply r;
                    r.body = DashboardStateJson(*state);
                    return r;
                });
            },
            respond);
    }
    if (what == "order") {
        if (post) return respond(methodNotAllowed("GET"));
        const std::string id = queryValue(req.query, "id");
        // Nine digits at most always fit in an int, so stoi cannot throw.
        if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos)
            return respond(errorReply(400, ERROR_BAD_REQUEST, "id= is an order id"));
        const int orderId = std::stoi(id);
        // The journal answers through a callback, so this uses hopLater_: finish may be called
        // from any thread. A busy journal gives a 503 with Retry-After 1.
        return hopLater_(
            [this, orderId](const Finish& finish) {
                backend_.orderStory(orderId, [finish, orderId](const OrderStory& story) {
                    if (story.busy) {
                        Reply r = errorReply(503, ERROR_UNAVAILABLE, "the journal is busy; ask again in a moment");
                        r.headers.emplace_back("Retry-After", "1");
                        return finish(r);
                    }
                    finish(jsonReply({{"orderId", orderId}, {"lines", story.lines}}));
                });
            },
            respond);
    }
    if (what.starts_with("action/")) {
        if (!post) return respond(methodNotAllowed("POST"));
        return action(req, what.substr(7), s, respond);
    }
    respond(errorReply(404, ERROR_NOT_FOUND, "no such resource: " + req.path.substr(0, 80)));
}

// The ETag is compared exactly with If-None-Match. A match gets a 304 with the headers and no
// body.
void Dashboard::file(const WebRequest& req, std::string_view name, const Respond& respond) {
    if (req.method != "GET") return respond(methodNotAllowed("GET"));
    const WebAsset* asset = FindWebAsset(name);
    if (!asset) return respond(errorReply(404, ERROR_NOT_FOUND, "no such file"));
    Reply r;
    r.headers.emplace_back("Content-Type", std::string(asset->contentType));
    r.headers.emplace_back("ETag", std::string(asset->etag));
    // Asked again each time, answered 304 while it is the same build.
    r.headers.emplace_back("Cache-Control", "no-cache");
    if (req.ifNoneMatch == asset->etag) {
        r.status = 304;
        return respond(r);
    }
    r.body = std::string(asset->body);
    respond(r);
}

// Checks run in order: same-site request, the peer's failed sign-in wait, the body, the token and
// its scope, then the token's rate. Only refusals through refuse count as failed sign-ins, so a
// cross-site or rate-limited attempt does not.
void Dashboard::signIn(const WebRequest& req, const Respond& respond) {
    const auto now = DashboardSessions::Clock::now();
    if (const std::string why = CrossSiteRefusal(req.origin, req.fetchSite, req.host, req.https, true); !why.empty())
        return respond(errorReply(403, ERROR_FORBIDDEN, why));
    if (const int wait = throttle_.wait(req.peer, now); wait > 0) {
        Reply r = errorReply(429, ERROR_TOO_MANY,
                             "too many failed sign-ins from " + req.peer + "; try again in " + std::to_string(wait) + " s");
        r.headers.emplace_back("Retry-After", std::to_string(wait));
        return respond(r);
    }
    // Counts the failure against the peer and reports it to the backend on the program's thread,
    // with nothing waiting on that reply, then answers 401.
    auto refuse = [&](const std::string& why) {
        throttle_.failed(req.peer, now);
        const std::string peer = req.peer;
        hop_(
            [this, peer, why] {
                backend_.signInRefused(peer, why);
                return std::function<Reply()>([] { return Reply{}; });
            },
            [](const Reply&) {});
        respond(errorReply(401, ERROR_UNAUTHORIZED, why));
    };
    // Non-throwing parse: bad JSON gives a discarded value instead of an exception.
    const json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("token") || !j["token"].is_string())
        return refuse("the sign-in is {\"token\": \"...\"}");
    tokens_.reloadIfChanged();
    const auto entry = tokens_.find(j["token"].get<std::string>());
    if (!entry) return refuse("the token is not known or was revoked");
    if (entry->scope == TokenScope::Alert)
        return refuse("token " + entry->name + " is an alert token: it cannot sign in to the dashboard");
    // Each sign-in makes a session: they count among the token's calls.
    if (const int wait = rate_.take(entry->name, RateLimiter::Clock::now()); wait != 0) {
        Reply r = errorReply(429, ERROR_TOO_MANY, "too many calls for token " + entry->name);
        r.headers.emplace_back("Retry-After", std::to_string(wait));
        return respond(r);
    }
    const auto created = sessions_.create(*entry, now);
    // The cookie carries the new session id, and the answer carries the session's CSRF token,
    // which the page sends back on each POST.
    if (!created.session) return respond(errorReply(503, ERROR_UNAVAILABLE, "no session could be made"));
    Reply r = jsonReply({{"name", entry->name}, {"scope", ScopeName(entry->scope)}, {"csrf", created.session->csrf}});
    r.headers.emplace_back("Set-Cookie", SessionCookie(created.id, req.https));
    respond(r);
}

// A session whose token is no longer in the store is ended here, so a revoked token loses its
// session on its next request. A cookie that finds no session gets 401, and a weaker scope gets
// 403.
std::variant<const DashboardSession*, Reply> Dashboard::session(const WebRequest& req, TokenScope needed,
                                                                const std::string& what) {
    const std::string id = CookieValue(req.cookie, SESSION_COOKIE);
    const DashboardSession* s = id.empty() ? nullptr : sessions_.find(id, DashboardSessions::Clock::now());
    if (s && !tokens_.contains(s->token)) {
        sessions_.end(id);
        s = nullptr;
    }
    if (!s) return errorReply(401, ERROR_UNAUTHORIZED, "sign in first: no session, or it ended");
    if (!ScopeAllows(s->token.scope, needed))
        return errorReply(403, ERROR_FORBIDDEN, what + " needs a " + std::string(ScopeName(needed)) + " token; " +
                                                    s->token.name + " is " + ScopeName(s->token.scope));
    return s;
}

void Dashboard::action(const WebRequest& req, std::string_view name, const DashboardSession& s,
                       const Respond& respond) {
    // An empty body counts as {}, so a button may post nothing; any other body must be a JSON
    // object.
    const json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return respond(errorReply(400, ERROR_BAD_REQUEST, "the body is a JSON object"));
    GatewayCaller caller{s.token.name, req.peer};
    auto answer = [](const CallOutcome& outcome) {
        Reply r;
        r.status = HttpStatusOf(outcome.status);
        r.body = OutcomeJson(outcome);
        return r;
    };
    // Cancel and Transmit run the automation methods CancelOrder and Transmit. Their arguments are
    // read from the raw body by that method's spec.
    if (name == "Cancel" || name == "Transmit") {
        const MethodSpec* method = FindAutomationMethod(name == "Cancel" ? "CancelOrder" : "Transmit");
        std::vector<AutomationValue> args;
        std::string error;
        if (!ArgumentsFromJson(*method, req.body, args, error)) return respond(errorReply(400, INVALID_ARGS_ERROR, error));
        const std::string methodName = method->name;
        return hop_(
            [this, methodName, args, caller, answer] {
                const CallOutcome outcome = backend_.call(methodName, args, caller);
                return std::function<Reply()>([outcome, answer] { return answer(outcome); });
            },
            respond);
    }
    if (name == "PANIC" || name == "Halt" || name == "Resume") {
        std::string reason;
        if (name == "PANIC") {
            // The page asks the operator to type it; a request without it does nothing.
            if (!j.contains("Confirm") || !j["Confirm"].is_string() || j["Confirm"].get<std::string>() != "PANIC")
                return respond(errorReply(400, ERROR_BAD_REQUEST, "PANIC needs {\"Confirm\": \"PANIC\"}; nothing was done"));
        }
        // Only Halt takes a Reason, cut to 200 characters; a missing or non-string Reason leaves
        // it empty.
        if (name == "Halt" && j.contains("Reason") && j["Reason"].is_string())
            reason = j["Reason"].get<std::string>().substr(0, 200);
        // name is a view into the request path, so it is copied to a string before the closure
        // carries it to the program's thread.
        const std::string action(name);
        return hop_(
            [this, action, reason, caller, answer] {
                const CallOutcome outcome = backend_.operatorAction(action, reason, caller);
                return std::function<Reply()>([outcome, answer] { return answer(outcome); });
            },
            respond);
    }
    respond(errorReply(404, ERROR_NOT_FOUND, "no such action"));
}

// Does the same session lookup at Read scope for the events WebSocket, after its own cross-site
// check. It returns the token and session key for the caller to bind.
std::variant<std::pair<TokenEntry, std::string>, Reply> Dashboard::eventsSession(const WebRequest& req) {
    if (const std::string why = CrossSiteRefusal(req.origin, req.fetchSite, req.host, req.https, false); !why.empty())
        return errorReply(403, ERROR_FORBIDDEN, why + ": it may not listen to events here");
    auto found = session(req, TokenScope::Read, "/v1/events");
    if (auto* refused = std::get_if<Reply>(&found)) return *refused;
    const DashboardSession& s = *std::get<const DashboardSession*>(found);
    return std::pair{s.token, s.key};
}

}  // namespace ordrelay
