// The dashboard the gateway serves at "/": its files, the sign-in that
// trades a gateway token for a session cookie, the state it reads, the
// story of one order and the operator's buttons. Free of Beast: a session
// hands it a WebRequest and sends the Reply it gets back; work for the
// program's thread goes through the core's hop. Network thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "gateway/dashboard_sessions.h"
#include "gateway/gateway_backend.h"
#include "gateway/gateway_limits.h"
#include "gateway/gateway_reply.h"
#include "gateway/token_store.h"

namespace ordrelay {

// What the dashboard reads of a request.
struct WebRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;
    std::string query;
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> fetchSite;  // Sec-Fetch-Site
    std::string cookie;
    std::string csrf;         // X-CSRF-Token
    std::string ifNoneMatch;
    std::string body;
    std::string peer;    // the client's address (a trusted proxy's client where one forwarded it)
    bool https = false;  // the browser's side: our TLS, or the trusted proxy's X-Forwarded-Proto
};

class Dashboard {
public:
    using Respond = std::function<void(const Reply&)>;
    // Runs `work` on the program's thread; the closure it returns makes the
    // reply back on the network thread.
    using Hop = std::function<void(std::function<std::function<Reply()>()> work, Respond done)>;
    // Starts `work` on the program's thread; it answers later through the
    // Finish it is given, from any thread, and `done` gets the reply back on
    // the network thread.
    using Finish = std::function<void(Reply)>;
    using HopLater = std::function<void(std::function<void(Finish)> work, Respond done)>;
    // A request came with a good session: its connection is authenticated
    // and bound to the session (and ends with it).
    using Bind = std::function<void(const TokenEntry& token, const std::string& sessionKey)>;
    // Every connection of a session that ended (signed out) closes.
    using EndSession = std::function<void(const std::string& sessionKey)>;

    Dashboard(GatewayBackend& backend, TokenStore& tokens, RateLimiter& rate, Hop hop, HopLater hopLater,
              EndSession end);

    // The paths it answers: "/", "/dash/..." and "/v1/dash/...".
    static bool Serves(std::string_view path);
    void handle(const WebRequest& req, Respond respond, const Bind& bind);

    // The WebSocket of events opened by the page: its session and token, or
    // the refusal (no session, another Origin, too many calls).
    std::variant<std::pair<TokenEntry, std::string>, Reply> eventsSession(const WebRequest& req);

    // Ends expired sessions and those of revoked tokens.
    void prune(DashboardSessions::Clock::time_point now) { sessions_.prune(tokens_, now); }
    bool alive(const std::string& key) const { return sessions_.alive(key, DashboardSessions::Clock::now()); }

private:
    void file(const WebRequest& req, std::string_view name, const Respond& respond);
    void signIn(const WebRequest& req, const Respond& respond);
    // The request's session, or the reply that refuses it.
    std::variant<const DashboardSession*, Reply> session(const WebRequest& req, TokenScope needed,
                                                         const std::string& what);
    void action(const WebRequest& req, std::string_view name, const DashboardSession& s, const Respond& respond);

    GatewayBackend& backend_;
    TokenStore& tokens_;
    RateLimiter& rate_;
    Hop hop_;
    HopLater hopLater_;
    EndSession end_;
    DashboardSessions sessions_;
    SignInThrottle throttle_;
};

// The state as the page reads it (JSON).
std::string DashboardStateJson(const DashboardState& state);

}  // namespace ordrelay
