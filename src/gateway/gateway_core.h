// The gateway's insides shared by its translation units: the state on the
// network thread (GatewayCore) and what a session needs of it. Beast and
// Asio are in here, so only the gateway's own sources include it; the
// sessions are compiled once per stream type, in files of their own, so the
// slow templates build side by side.
#pragma once

#include <openssl/sha.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "automation/automation_methods.h"
#include "gateway/alert_key_store.h"
#include "gateway/alert_request.h"
#include "gateway/alert_runner.h"
#include "gateway/gateway.h"
#include "gateway/gateway_json.h"
#include "gateway/gateway_limits.h"
#include "gateway/gateway_reply.h"
#include "gateway/dashboard.h"
#include "gateway/token_store.h"

namespace ordrelay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using SteadyClock = std::chrono::steady_clock;


inline constexpr std::size_t MAX_REPLAY = 10000;
inline constexpr std::size_t MAX_CALL_KEYS = 10000;
constexpr auto CALL_KEY_AGE = std::chrono::hours(24);
inline constexpr std::size_t MAX_DRAIN = 8 * 1024 * 1024;

inline std::string hexDigest(std::string_view data) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

enum class ListenerKind { Api, Alert };

inline std::string secondsText(std::chrono::milliseconds ms) {
    const auto n = ms.count();
    return std::to_string(n / 1000) + (n % 1000 ? "." + std::to_string(n % 1000 / 100) : "") + " s";
}


// A client of the event stream: what waits for it, filled on the program's
// thread and drained on the network thread.
struct Subscriber {
    std::mutex mutex;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t liveBytes = 0;  // of live events waiting (a replay does not count)
    std::uint64_t lastSequence = 0;
    bool overflow = false;
    bool gone = false;
    bool flushPosted = false;
    std::function<void()> wake;  // posts a flush onto the network thread
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void abort() = 0;
    // An HTTP session takes its place among the authenticated connections.
    virtual void authenticated(const TokenEntry&) {}
    std::optional<TokenEntry> token;
    std::string dashKey;  // the dashboard session it serves; it ends with that session
    // The connection's own number, its key among the holders of the
    // automation object; an event stream keeps the number of the HTTP
    // connection it was upgraded from.
    std::uint64_t connection = 0;
    bool holding = false;  // told to the backend as a holder, not yet released
};

struct GatewayCore : std::enable_shared_from_this<GatewayCore> {
    GatewayCore(GatewayBackend& b, GatewayConfig c, Gateway::Log l)
        : backend(b),
          config(std::move(c)),
          log(std::move(l)),
          tokens(config.tokenFile),
          rate(config.limits.callsPerSecond),
          apiLimits(config.limits.connections, config.limits.connectionsPerPeer, config.limits.unauthenticated),
          alertLimits(config.limits.connections, config.limits.connectionsPerPeer, config.limits.unauthenticated),
          run(b.eventsPosition().run),
          runner(b),
          dashboard(b, tokens, rate,
                    [this](std::function<std::function<Reply()>()> work, Dashboard::Respond done) {
                        hop([work = std::move(work)] { return work(); },
                            [done = std::move(done)](const std::function<Reply()>& make) { done(make()); });
                    },
                    [this](std::function<void(Dashboard::Finish)> work, Dashboard::Respond done) {
                        hopLater(std::move(work), std::move(done));
                    },
                    [this](const std::string& key) { endDashboardSession(key); }) {}

    GatewayBackend& backend;
    GatewayConfig config;
    Gateway::Log log;
    TokenStore tokens;       // network thread
    AlertKeyStore alertKeys; // network thread
    RateLimiter rate;        // network thread
    std::mutex limitsMutex;
    ConnectionLimits apiLimits, alertLimits;
    const std::string run;   // the numbering's run, in every event
    AlertRunner runner;      // program thread
    Dashboard dashboard;     // network thread

    // Order methods by Idempotency-Key, per token; network thread.
    struct CallKey {
        std::string digest;
        bool done = false;
        Reply reply;
        SteadyClock::time_point created;
        std::vector<std::function<void(const Reply&)>> waiters;
    };
    std::map<std::string, CallKey> callKeys;
    // Alerts on their way, by token name and key; network thread.
    std::map<std::string, std::vector<std::function<void(const Reply&)>>> alertsInFlight;

    std::list<std::weak_ptr<SessionBase>> sessions;  // network thread
    std::uint64_t nextConnection = 1;                 // network thread

    std::mutex hubMutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;

    std::optional<ssl::context> tls;
    unsigned short apiPortBound = 0, alertPortBound = 0;
    std::thread thread;
    std::atomic<bool> running{false};

    // Last: destroyed first, with every handler and session it holds.
    net::io_context ioc{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::optional<net::steady_timer> watch;

    void say(const std::string& line) {
        if (log) log(line);
    }

    // --- on the network thread ---
    void checkTokens(bool force) {
        if (!tokens.reloadIfChanged() && !force) return;
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto s = it->lock();
            if (!s) {
                it = sessions.erase(it);
                continue;
            }
            if (s->token && !tokens.contains(*s->token)) s->abort();
            ++it;
        }
        checkDashboardSessions();
    }
    // Sessions of the dashboard that ended (signed out, expired, token
    // revoked) take their connections with them.
    void checkDashboardSessions() {
        dashboard.prune(SteadyClock::now());
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto s = it->lock();
            if (!s) {
                it = sessions.erase(it);
                continue;
            }
            if (!s->dashKey.empty() && !dashboard.alive(s->dashKey)) s->abort();
            ++it;
        }
    }
    void endDashboardSession(const std::string& key) {
        for (auto& w : sessions)
            if (auto s = w.lock(); s && s->dashKey == key) s->abort();
    }
    void watchTokens() {
        watch->expires_after(std::chrono::milliseconds(500));
        watch->async_wait([this](beast::error_code ec) {
            if (ec) return;
            checkTokens(false);
            checkDashboardSessions();
            watchTokens();
        });
    }
    void forgetOldCallKeys() {
        const auto now = SteadyClock::now();
        for (auto it = callKeys.begin(); it != callKeys.end();) {
            if (it->second.done && (now - it->second.created > CALL_KEY_AGE || callKeys.size() > MAX_CALL_KEYS))
                it = callKeys.erase(it);
            else
                ++it;
        }
    }

    ConnectionLimits& limitsOf(ListenerKind kind) { return kind == ListenerKind::Api ? apiLimits : alertLimits; }

    // The address a request comes from: a trusted proxy's client, else the peer.
    std::string clientAddress(const std::string& peer, const Request& req) const {
        if (config.trustedProxy.empty() || peer != config.trustedProxy) return peer;
        const auto it = req.find("X-Forwarded-For");
        if (it == req.end()) return peer;
        const std::string_view all = it->value();
        const auto comma = all.rfind(',');
        const std::string last = trim(comma == std::string_view::npos ? all : all.substr(comma + 1));
        return last.empty() ? peer : last.substr(0, 64);
    }

    // Authorization: Bearer; the entry, or the reply that refuses.
    std::variant<TokenEntry, Reply> bearer(const Request& req, TokenScope needed, const std::string& what) {
        const auto it = req.find(http::field::authorization);
        if (it == req.end()) {
            Reply r = errorReply(401, ERROR_UNAUTHORIZED, "a token is needed: Authorization: Bearer <token>");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        const std::string_view value = it->value();
        if (value.size() < 7 || !(value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) {
            Reply r = errorReply(401, ERROR_UNAUTHORIZED, "the Authorization header is not \"Bearer <token>\"");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        tokens.reloadIfChanged();
        const auto entry = tokens.find(trim(value.substr(7)));
        if (!entry) {
            Reply r = errorReply(401, ERROR_UNAUTHORIZED, "the token is not known or was revoked");
            r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return r;
        }
        if (entry->scope == TokenScope::Alert)
            return errorReply(403, ERROR_FORBIDDEN,
                              "token " + entry->name + " is an alert token: it is good for /v1/alert only");
        if (!ScopeAllows(entry->scope, needed))
            return errorReply(403, ERROR_FORBIDDEN,
                              what + " needs a " + ScopeName(needed) + " token; " + entry->name + " is " +
                                  ScopeName(entry->scope));
        return *entry;
    }

    std::optional<Reply> limited(const std::string& tokenName) {
        const int wait = rate.take(tokenName, SteadyClock::now());
        if (wait == 0) return std::nullopt;
        Reply r = errorReply(429, ERROR_TOO_MANY,
                             "too many calls for token " + tokenName + "; call again in " + std::to_string(wait) + " s");
        r.headers.emplace_back("Retry-After", std::to_string(wait));
        return r;
    }

    // --- holders of the automation object; network thread ---
    // Through the same queue as the calls, so the program's thread sees a
    // connection hold before its call runs and let go after everything it
    // posted. What comes after a stop is dropped: the stop released them all.
    void hold(SessionBase& s) {
        if (s.holding) return;
        s.holding = true;
        backend.post([self = shared_from_this(), id = s.connection] {
            if (self->running) self->backend.connectionHolds(id);
        });
    }
    void release(SessionBase& s) {
        if (!s.holding) return;
        s.holding = false;
        // From a session's destructor once stopped, the backend may be going.
        if (!running) return;
        backend.post([self = shared_from_this(), id = s.connection] {
            if (self->running) self->backend.connectionReleased(id);
        });
    }

    // Runs work on the program's thread and its answer back here.
    template <class Work, class Done>
    void hop(Work work, Done done) {
        auto self = shared_from_this();
        backend.post([self, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            net::post(self->ioc, [result = std::move(result), done = std::move(done)]() mutable { done(result); });
        });
    }

    // Starts work on the program's thread; it finishes later from any
    // thread, and the reply comes back here.
    void hopLater(std::function<void(Dashboard::Finish)> work, Dashboard::Respond done) {
        auto self = shared_from_this();
        backend.post([self, work = std::move(work), done = std::move(done)] {
            work([self, done](Reply reply) {
                net::post(self->ioc, [reply = std::move(reply), done] { done(reply); });
            });
        });
    }

    void call(const Request& req, std::string_view methodName, const std::string& peer,
              std::function<void(const Reply&)> respond, SessionBase& session, ListenerKind kind);
    void alert(const Request& req, const std::string& peer, std::function<void(const Reply&)> respond,
               SessionBase& session, ListenerKind kind);
    void markAuthenticated(SessionBase& session, const TokenEntry& entry, ListenerKind kind);
    // The dashboard's files and calls; `tls` when the connection is ours over TLS.
    void web(const Request& req, const std::string& path, const std::string& query, const std::string& peer, bool tls,
             std::function<void(const Reply&)> respond, SessionBase& session);
    // Who opens the event stream: a Bearer token, or the dashboard's session cookie from its own page.
    std::variant<std::pair<TokenEntry, std::string>, Reply> eventsCaller(const Request& req, const std::string& peer,
                                                                         bool tls);

    // --- the event hub: publish on the program's thread ---
    void publish(const GatewayEvent& event) {
        auto text = std::make_shared<const std::string>(EventJson(event, run));
        std::lock_guard lock(hubMutex);
        for (auto& s : subscribers) {
            std::lock_guard sl(s->mutex);
            if (s->gone || s->overflow || event.sequence <= s->lastSequence) continue;
            s->queue.push_back(text);
            s->lastSequence = event.sequence;
            s->liveBytes += text->size();
            if (s->liveBytes > config.limits.eventBacklogBytes) s->overflow = true;
            if (!s->flushPosted && s->wake) {
                s->flushPosted = true;
                s->wake();
            }
        }
    }
    // `since` and `run` as the client asked (`run` empty: not said).
    void subscribe(const std::shared_ptr<Subscriber>& s, std::optional<std::uint64_t> since, const std::string& run) {
        std::lock_guard lock(hubMutex);
        if (since) {
            // Another run's numbers: a Reset, then what comes next, never a
            // replay of this run's events under numbers that meant others.
            const EventsPosition now = backend.eventsPosition();
            if (const std::string why = ReplayRefusal(*since, run, now); !why.empty()) {
                std::lock_guard sl(s->mutex);
                s->queue.push_back(std::make_shared<const std::string>(ResetJson(now, why)));
                s->lastSequence = now.last;
            } else {
                auto events = backend.eventsSince(*since, MAX_REPLAY);
                std::lock_guard sl(s->mutex);
                for (const auto& e : events) {
                    s->queue.push_back(std::make_shared<const std::string>(EventJson(e, this->run)));
                    s->lastSequence = e.sequence;
                }
            }
        }
        subscribers.push_back(s);
        std::lock_guard sl(s->mutex);
        if (!s->queue.empty() && !s->flushPosted && s->wake) {
            s->flushPosted = true;
            s->wake();
        }
    }
    void unsubscribe(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard lock(hubMutex);
        std::erase(subscribers, s);
    }
};

// A connection accepted: its HTTP session, over plain TCP or TLS.
void StartTcpSession(GatewayCore& g, tcp::socket socket, ListenerKind kind, std::string peer);
void StartTlsSession(GatewayCore& g, tcp::socket socket, ListenerKind kind, std::string peer);

}  // namespace ordrelay
