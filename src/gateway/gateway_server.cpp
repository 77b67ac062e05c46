// The one translation unit with Beast and Asio in it: listeners, HTTP and
// WebSocket sessions, TLS, timers, and the hops to and from the program's
// thread. What a request means is decided with the Beast-free parts
// (tokens, limits, JSON, alerts).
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

#include "automation/automation_methods.h"
#include "gateway/alert_key_store.h"
#include "gateway/alert_request.h"
#include "gateway/alert_runner.h"
#include "gateway/gateway.h"
#include "gateway/gateway_json.h"
#include "gateway/gateway_limits.h"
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

namespace {

constexpr std::size_t MAX_REPLAY = 10000;
constexpr std::size_t MAX_CALL_KEYS = 10000;
constexpr auto CALL_KEY_AGE = std::chrono::hours(24);
constexpr std::size_t MAX_DRAIN = 8 * 1024 * 1024;

std::string hexDigest(std::string_view data) {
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

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// What a request gets back, before Beast sees it.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;
};

Reply errorReply(int status, std::string_view name, std::string_view message) {
    Reply r;
    r.status = status;
    r.body = ErrorJson(name, message);
    return r;
}

enum class ListenerKind { Api, Alert };

std::string secondsText(std::chrono::milliseconds ms) {
    const auto n = ms.count();
    return std::to_string(n / 1000) + (n % 1000 ? "." + std::to_string(n % 1000 / 100) : "") + " s";
}

}  // namespace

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
    std::optional<TokenEntry> token;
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
          runner(b) {}

    GatewayBackend& backend;
    GatewayConfig config;
    Gateway::Log log;
    TokenStore tokens;       // network thread
    AlertKeyStore alertKeys; // network thread
    RateLimiter rate;        // network thread
    std::mutex limitsMutex;
    ConnectionLimits apiLimits, alertLimits;
    AlertRunner runner;      // program thread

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
    }
    void watchTokens() {
        watch->expires_after(std::chrono::milliseconds(500));
        watch->async_wait([this](beast::error_code ec) {
            if (ec) return;
            checkTokens(false);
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

    // Runs work on the program's thread and its answer back here.
    template <class Work, class Done>
    void hop(Work work, Done done) {
        auto self = shared_from_this();
        backend.post([self, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            net::post(self->ioc, [result = std::move(result), done = std::move(done)]() mutable { done(result); });
        });
    }

    void call(const Request& req, std::string_view methodName, const std::string& peer,
              std::function<void(const Reply&)> respond, SessionBase& session, ListenerKind kind);
    void alert(const Request& req, const std::string& peer, std::function<void(const Reply&)> respond,
               SessionBase& session, ListenerKind kind);
    void markAuthenticated(SessionBase& session, const TokenEntry& entry, ListenerKind kind);

    // --- the event hub: publish on the program's thread ---
    void publish(const GatewayEvent& event) {
        auto text = std::make_shared<const std::string>(EventJson(event));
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
    void subscribe(const std::shared_ptr<Subscriber>& s, std::optional<std::uint64_t> since) {
        std::lock_guard lock(hubMutex);
        if (since) {
            auto events = backend.eventsSince(*since, MAX_REPLAY);
            std::lock_guard sl(s->mutex);
            for (const auto& e : events) {
                s->queue.push_back(std::make_shared<const std::string>(EventJson(e)));
                s->lastSequence = e.sequence;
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

namespace {

// --- the WebSocket of events ---
template <class Stream>
class EventSession : public SessionBase, public std::enable_shared_from_this<EventSession<Stream>> {
public:
    EventSession(GatewayCore& g, Stream&& stream, std::optional<std::uint64_t> since, ListenerKind kind,
                 std::string peer, bool authenticatedSlot)
        : g_(g), ws_(std::move(stream)), since_(since), kind_(kind), peer_(std::move(peer)),
          authenticated_(authenticatedSlot) {}
    ~EventSession() override {
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).release(peer_, authenticated_);
    }

    void start(Request req) {
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(g_.config.limits.idleTime);
        ws_.set_option(timeouts);
        ws_.read_message_max(4096);
        ws_.text(true);
        req_ = std::move(req);
        // Subscribed before the handshake's answer goes out: whatever the
        // client causes once it sees the socket open comes after, on the
        // program's thread, and reaches it.
        sub_ = std::make_shared<Subscriber>();
        std::weak_ptr<EventSession> weak = this->shared_from_this();
        net::io_context& ioc = g_.ioc;
        sub_->wake = [weak, &ioc] {
            net::post(ioc, [weak] {
                if (auto s = weak.lock()) s->flush();
            });
        };
        auto impl = g_.shared_from_this();
        auto sub = sub_;
        auto since = since_;
        g_.backend.post([impl, sub, since] { impl->subscribe(sub, since); });
        ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->accepted(ec); });
    }

    void abort() override {
        if (closed_) return;
        closed_ = true;
        if (sub_) {
            std::lock_guard sl(sub_->mutex);
            sub_->gone = true;
        }
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void accepted(beast::error_code ec) {
        if (ec) return finish();
        accepted_ = true;
        read();
        flush();
    }

    void read() {
        ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->in_.consume(self->in_.size());  // clients have nothing to say here
            self->read();
        });
    }

    void finish() {
        abort();
        if (sub_) {
            auto impl = g_.shared_from_this();
            auto sub = sub_;
            g_.backend.post([impl, sub] { impl->unsubscribe(sub); });
        }
    }

    void flush() {
        if (closed_ || !accepted_) return;
        bool overflow;
        {
            std::lock_guard sl(sub_->mutex);
            sub_->flushPosted = false;
            overflow = sub_->overflow;
            if (!overflow && !writing_ && !sub_->queue.empty()) {
                current_ = sub_->queue.front();
                sub_->queue.pop_front();
            }
        }
        if (overflow) {
            // It stopped reading (a write of ours is stuck on it): nobody waits for it.
            g_.say("Gateway: an event reader at " + peer_ + " fell " +
                   std::to_string(g_.config.limits.eventBacklogBytes / 1024) + " KiB behind and was closed");
            return finish();
        }
        if (writing_ || !current_) return;
        writing_ = true;
        ws_.async_write(net::buffer(*current_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            {
                std::lock_guard sl(self->sub_->mutex);
                const std::size_t n = self->current_->size();
                self->sub_->liveBytes = self->sub_->liveBytes > n ? self->sub_->liveBytes - n : 0;
            }
            self->current_.reset();
            if (ec) return self->finish();
            self->flush();
        });
    }

    GatewayCore& g_;
    websocket::stream<Stream> ws_;
    std::optional<std::uint64_t> since_;
    ListenerKind kind_;
    std::string peer_;
    bool authenticated_;
    Request req_;
    beast::flat_buffer in_;
    std::shared_ptr<Subscriber> sub_;
    std::shared_ptr<const std::string> current_;
    bool writing_ = false;
    bool accepted_ = false;
    bool closed_ = false;
};

// --- HTTP ---
template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(GatewayCore& g, Stream&& stream, ListenerKind kind, std::string peer)
        : g_(g), stream_(std::move(stream)), kind_(kind), peer_(std::move(peer)), requestTimer_(stream_.get_executor()) {}
    ~HttpSession() override {
        if (handedOver_) return;
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).release(peer_, authenticated_);
    }

    void run() {
        g_.sessions.push_back(this->shared_from_this());
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(stream_).expires_after(g_.config.limits.requestTime);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return self->abort();
                self->readRequest();
            });
        } else {
            readRequest();
        }
    }

    void abort() override {
        if (closed_) return;
        closed_ = true;
        requestTimer_.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).close();
    }

    void authenticated(const TokenEntry& entry) {
        token = entry;
        if (authenticated_) return;
        authenticated_ = true;
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).authenticated();
    }

private:
    void readRequest() {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(g_.config.limits.headerBytes));
        parser_->body_limit(g_.config.limits.bodyBytes);
        started_ = false;
        timedOut_ = false;
        requestTimer_.cancel();
        readSome();
    }

    // The request's clock starts at its first byte. Its own timer, not the
    // stream's expiry: that closes the socket, and a 408 is still owed.
    void startRequest() {
        started_ = true;
        deadline_ = SteadyClock::now() + g_.config.limits.requestTime;
        requestTimer_.expires_at(deadline_);
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        requestTimer_.async_wait([weak](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->timedOut_ = true;
            beast::get_lowest_layer(self->stream_).socket().cancel(ec);
        });
    }

    void readSome() {
        auto& lowest = beast::get_lowest_layer(stream_);
        if (!started_ && buffer_.size() == 0) {
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                // Idle until a first byte shows; from then on the request's own clock runs.
                lowest.expires_never();
                requestTimer_.expires_after(g_.config.limits.idleTime);
                std::weak_ptr<HttpSession> weak = this->shared_from_this();
                requestTimer_.async_wait([weak](beast::error_code ec) {
                    auto self = weak.lock();
                    if (!ec && self) self->abort();
                });
                lowest.socket().async_wait(tcp::socket::wait_read,
                                           [self = this->shared_from_this()](beast::error_code ec) {
                                               self->requestTimer_.cancel();
                                               if (ec || self->closed_) return self->abort();
                                               self->startRequest();
                                               self->readSome();
                                           });
                return;
            }
            // Under TLS the engine may hold bytes the socket no longer shows.
            lowest.expires_after(g_.config.limits.idleTime);
        } else {
            if (!started_) startRequest();
            lowest.expires_at(deadline_ + std::chrono::seconds(5));
        }
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->onRead(ec, n);
                              });
    }

    void onRead(beast::error_code ec, std::size_t n) {
        if (closed_) return;
        if (n > 0 && !started_) startRequest();
        if (ec == http::error::need_more) ec = {};
        if (timedOut_ || (ec == beast::error::timeout && started_))
            return refuse(408, ERROR_TIMEOUT,
                          "the request was not complete within " + secondsText(g_.config.limits.requestTime));
        if (ec) {
            if (ec == http::error::header_limit)
                return refuse(431, ERROR_TOO_LARGE,
                              "the request's headers are over " + std::to_string(g_.config.limits.headerBytes) + " bytes");
            if (ec == http::error::body_limit)
                return refuse(413, ERROR_TOO_LARGE,
                              "the request's body is over " + std::to_string(g_.config.limits.bodyBytes) + " bytes");
            if (ec == beast::error::timeout) return abort();  // idle: nothing to answer
            if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
                ec == net::error::operation_aborted || ec.category() == net::error::get_ssl_category() ||
                ec == ssl::error::stream_truncated)
                return abort();
            if (!started_ && buffer_.size() == 0 && !parser_->got_some()) return abort();
            return refuse(400, ERROR_BAD_REQUEST, "not an HTTP/1.1 request: " + ec.message());
        }
        if (!parser_->is_done()) return readSome();
        requestTimer_.cancel();
        handle(parser_->release());
    }

    void refuse(int status, const char* name, const std::string& message) {
        Reply r = errorReply(status, name, message);
        r.close = true;
        draining_ = true;
        write(r, 11, false);
    }

    void handle(Request req) {
        beast::get_lowest_layer(stream_).expires_after(g_.config.limits.requestTime);
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive();
        auto self = this->shared_from_this();
        auto respond = [self, version, keepAlive](const Reply& r) { self->write(r, version, keepAlive); };

        if (path == "/v1/alert") {
            if (req.method() != http::verb::post) return respond(methodNotAllowed("POST"));
            return g_.alert(req, peer_, respond, *this, kind_);
        }
        if (kind_ == ListenerKind::Alert)
            return respond(errorReply(404, ERROR_NOT_FOUND, "this listener serves /v1/alert alone"));
        if (path.rfind("/v1/call/", 0) == 0) {
            if (req.method() != http::verb::post) return respond(methodNotAllowed("POST"));
            return g_.call(req, std::string_view(path).substr(9), peer_, respond, *this, kind_);
        }
        if (path == "/v1/openapi.json") {
            if (req.method() != http::verb::get) return respond(methodNotAllowed("GET"));
            Reply r;
            r.body = OpenApiDocument();
            return respond(r);
        }
        if (path == "/v1/events") return events(std::move(req), query, respond);
        respond(errorReply(404, ERROR_NOT_FOUND, "no such resource: " + path.substr(0, 80)));
    }

    static Reply methodNotAllowed(const char* allowed) {
        Reply r = errorReply(405, ERROR_BAD_REQUEST, std::string("use ") + allowed + " here");
        r.headers.emplace_back("Allow", allowed);
        return r;
    }

    void events(Request req, const std::string& query, const std::function<void(const Reply&)>& respond) {
        if (req.method() != http::verb::get) return respond(methodNotAllowed("GET"));
        if (!websocket::is_upgrade(req))
            return respond(errorReply(426, ERROR_BAD_REQUEST, "/v1/events is a WebSocket: send Upgrade: websocket"));
        auto who = g_.bearer(req, TokenScope::Read, "/v1/events");
        if (auto* refused = std::get_if<Reply>(&who)) return respond(*refused);
        const TokenEntry entry = std::get<TokenEntry>(who);
        // A browser says where its page came from: only our own pages may listen.
        if (const auto origin = req.find(http::field::origin); origin != req.end()) {
            const std::string host(req[http::field::host]);
            const std::string_view o = origin->value();
            if (host.empty() || (o != "http://" + host && o != "https://" + host))
                return respond(errorReply(403, ERROR_FORBIDDEN, "Origin " + std::string(o.substr(0, 80)) +
                                                                    " may not listen to events here"));
        }
        std::optional<std::uint64_t> since;
        for (std::size_t at = 0; at <= query.size();) {
            auto amp = query.find('&', at);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(at, amp - at);
            if (pair.rfind("since=", 0) == 0) {
                const std::string v = pair.substr(6);
                if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
                    return respond(errorReply(400, ERROR_BAD_REQUEST, "since= is a sequence number"));
                since = std::stoull(v);
            }
            at = amp + 1;
        }
        if (auto refused = g_.limited(entry.name)) return respond(*refused);
        authenticated(entry);
        // The connection becomes the WebSocket's, with its place in the limits.
        handedOver_ = true;
        closed_ = true;
        auto ws = std::make_shared<EventSession<Stream>>(g_, std::move(stream_), since, kind_, peer_, authenticated_);
        ws->token = entry;
        g_.sessions.push_back(ws);
        ws->start(std::move(req));
    }

    void write(const Reply& r, unsigned version, bool keepAlive) {
        if (closed_) return;
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
        res->set(http::field::content_type, "application/json");
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        for (const auto& [k, v] : r.headers) res->set(k, v);
        res->body() = r.body;
        res->keep_alive(keepAlive && !r.close);
        res->prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(g_.config.limits.requestTime);
        http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return self->abort();
            if (!res->keep_alive()) return self->drainAndClose();
            self->readRequest();
        });
    }

    // After a refusal the client may still be sending (a 5 MB body): stop
    // our side and read a little more, so its TCP stack does not turn our
    // answer into a reset before it is read.
    void drainAndClose() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!draining_) return abort();
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        drainSome();
    }
    void drainSome() {
        auto& sock = beast::get_lowest_layer(stream_);
        sock.async_read_some(net::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > MAX_DRAIN) return self->abort();
            self->drainSome();
        });
    }

    GatewayCore& g_;
    Stream stream_;
    ListenerKind kind_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    net::steady_timer requestTimer_;
    bool started_ = false;
    bool timedOut_ = false;
    SteadyClock::time_point deadline_;
    bool authenticated_ = false;
    bool closed_ = false;
    bool handedOver_ = false;
    bool draining_ = false;
    std::size_t drained_ = 0;
    std::array<char, 16384> drain_{};
};

void markSession(SessionBase& session, const TokenEntry& entry) {
    if (auto* plain = dynamic_cast<HttpSession<beast::tcp_stream>*>(&session)) return plain->authenticated(entry);
    if (auto* secure = dynamic_cast<HttpSession<beast::ssl_stream<beast::tcp_stream>>*>(&session))
        return secure->authenticated(entry);
}

}  // namespace

void GatewayCore::markAuthenticated(SessionBase& session, const TokenEntry& entry, ListenerKind) {
    markSession(session, entry);
}

void GatewayCore::call(const Request& req, std::string_view methodName, const std::string& peer,
                         std::function<void(const Reply&)> respond, SessionBase& session, ListenerKind kind) {
    const MethodSpec* method = FindAutomationMethod(methodName);
    const std::string what = method ? method->name : std::string(methodName.substr(0, 80));
    auto who = bearer(req, method ? MethodScope(*method) : TokenScope::Read, what);
    if (auto* refused = std::get_if<Reply>(&who)) return respond(*refused);
    const TokenEntry entry = std::get<TokenEntry>(who);
    markAuthenticated(session, entry, kind);
    if (!method)
        return respond(errorReply(404, "org.freedesktop.DBus.Error.UnknownMethod",
                                  "No method \"" + what + "\" in interface " + AUTOMATION_INTERFACE));
    if (auto refused = limited(entry.name)) return respond(*refused);

    std::vector<AutomationValue> args;
    std::string error;
    if (!ArgumentsFromJson(*method, req.body(), args, error)) return respond(errorReply(400, INVALID_ARGS_ERROR, error));

    GatewayCaller caller{entry.name, clientAddress(peer, req)};
    std::string keyId;
    if (const auto k = req.find("Idempotency-Key"); k != req.end() && IsOrderMethod(*method)) {
        const std::string key(k->value());
        if (key.empty() || key.size() > MAX_ALERT_KEY)
            return respond(errorReply(400, ERROR_BAD_REQUEST, "Idempotency-Key is 1 to 128 characters"));
        keyId = entry.name + '\n' + key;
        const std::string digest = hexDigest(std::string(method->name) + '\n' + req.body());
        auto it = callKeys.find(keyId);
        if (it != callKeys.end()) {
            if (it->second.digest != digest)
                return respond(errorReply(409, ERROR_CONFLICT,
                                          "Idempotency-Key " + key.substr(0, 40) + " came before with another call"));
            if (it->second.done) return respond(it->second.reply);
            it->second.waiters.push_back(std::move(respond));
            return;
        }
        forgetOldCallKeys();
        CallKey& fresh = callKeys[keyId];
        fresh.digest = digest;
        fresh.created = SteadyClock::now();
    }
    const std::string name = method->name;
    hop(
        [self = shared_from_this(), name, args = std::move(args), caller]() {
            try {
                return self->backend.call(name, args, caller);
            } catch (const std::exception& e) {
                CallOutcome failed;
                failed.status = CallOutcome::Status::InvalidArgs;
                failed.error = name + ": " + e.what();
                return failed;
            }
        },
        [self = shared_from_this(), keyId, respond = std::move(respond)](const CallOutcome& outcome) mutable {
            Reply r;
            r.status = HttpStatusOf(outcome.status);
            r.body = OutcomeJson(outcome);
            if (outcome.status == CallOutcome::Status::Busy) r.headers.emplace_back("Retry-After", "1");
            respond(r);
            if (keyId.empty()) return;
            auto it = self->callKeys.find(keyId);
            if (it == self->callKeys.end()) return;
            auto waiters = std::move(it->second.waiters);
            if (outcome.status == CallOutcome::Status::Busy) {
                // Nothing was done: a retry may do it.
                self->callKeys.erase(it);
            } else {
                it->second.done = true;
                it->second.reply = r;
            }
            for (auto& w : waiters) w(r);
        });
}

void GatewayCore::alert(const Request& req, const std::string& peer, std::function<void(const Reply&)> respond,
                          SessionBase& session, ListenerKind kind) {
    const auto started = SteadyClock::now();
    AlertRequest a;
    std::string error;
    if (!ParseAlert(req.body(), a, error)) return respond(errorReply(400, ERROR_BAD_REQUEST, error));
    if (a.token.empty()) return respond(errorReply(401, ERROR_UNAUTHORIZED, "the alert's \"token\" is missing"));
    tokens.reloadIfChanged();
    const auto entry = tokens.find(a.token);
    a.token.clear();  // never kept past here
    if (!entry) return respond(errorReply(401, ERROR_UNAUTHORIZED, "the token is not known or was revoked"));
    if (entry->scope != TokenScope::Alert)
        return respond(errorReply(403, ERROR_FORBIDDEN,
                                  "token " + entry->name + " is a " + ScopeName(entry->scope) +
                                      " token; /v1/alert takes alert tokens only"));
    markAuthenticated(session, *entry, kind);
    if (auto refused = limited(entry->name)) return respond(*refused);

    GatewayCaller caller{entry->name, clientAddress(peer, req)};
    const std::string reason = CheckAlert(a, config.alertSymbols, std::chrono::system_clock::now(),
                                          config.limits.alertClockSkew);
    auto journal = [self = shared_from_this()](AlertRecord record) {
        self->backend.post([self, record = std::move(record)] { self->backend.alertDecided(record); });
    };
    if (!reason.empty()) {
        journal(AlertRecord{caller.tokenName, caller.peerAddress, a.key, false, reason});
        return respond(errorReply(400, ERROR_BAD_REQUEST, reason));
    }

    // One answer per request: the result, or "accepted" when the deadline comes first.
    struct Once {
        std::function<void(const Reply&)> respond;
        bool sent = false;
        void operator()(const Reply& r) {
            if (sent) return;
            sent = true;
            respond(r);
        }
    };
    auto once = std::make_shared<Once>(Once{std::move(respond), false});
    auto timer = std::make_shared<net::steady_timer>(ioc);
    timer->expires_at(started + config.limits.alertAnswer);
    timer->async_wait([once, timer](beast::error_code ec) {
        if (ec) return;
        Reply r;
        r.status = 202;
        r.body = AlertAcceptedJson("accepted; still on its way (a retry with the same key gets the result)");
        (*once)(r);
    });
    auto answer = [once, timer](const Reply& r) {
        timer->cancel();
        (*once)(r);
    };

    const std::string keyId = entry->name + '\n' + a.key;
    AlertKeyStore::Entry existing;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    switch (alertKeys.reserve(entry->name, a.key, hexDigest(req.body()), now, existing, &error)) {
        case AlertKeyStore::Reserve::Failed:
            // Not accepted: nothing was sent, and the sender should try again.
            say("Gateway: the alert key table cannot be written: " + error);
            return answer(errorReply(503, ERROR_UNAVAILABLE, "the alert cannot be recorded now; nothing was sent"));
        case AlertKeyStore::Reserve::Exists: {
            if (existing.bodyDigest != hexDigest(req.body()))
                return answer(errorReply(409, ERROR_CONFLICT,
                                         "key " + a.key + " came before with another body; nothing was sent"));
            if (existing.done) {
                Reply r;
                r.status = existing.status;
                r.body = existing.answer;
                return answer(r);
            }
            auto flight = alertsInFlight.find(keyId);
            if (flight != alertsInFlight.end()) {
                flight->second.push_back(answer);  // the retry waits for the first one's answer
                return;
            }
            Reply r;
            r.status = 202;
            r.body = AlertAcceptedJson("the first alert with this key was accepted before a restart; nothing is sent again");
            return answer(r);
        }
        case AlertKeyStore::Reserve::Reserved: break;
    }
    alertsInFlight[keyId].push_back(answer);
    hop(
        [self = shared_from_this(), a, caller]() {
            AlertOutcome out;
            try {
                out = self->runner.run(a, caller);
            } catch (const std::exception& e) {
                out.status = 400;
                out.body = ErrorJson(ERROR_BAD_REQUEST, e.what());
                out.detail = e.what();
            }
            self->backend.alertDecided(AlertRecord{caller.tokenName, caller.peerAddress, a.key,
                                                   !out.busy && out.status < 300, out.detail});
            return out;
        },
        [self = shared_from_this(), keyId, tokenName = entry->name, key = a.key](const AlertOutcome& out) {
            Reply r;
            r.status = out.status;
            r.body = out.body;
            if (out.busy) {
                r.headers.emplace_back("Retry-After", "1");
                self->alertKeys.release(tokenName, key);
            } else {
                self->alertKeys.complete(tokenName, key, out.status, out.body);
            }
            auto waiters = std::move(self->alertsInFlight[keyId]);
            self->alertsInFlight.erase(keyId);
            for (auto& w : waiters) w(r);
        });
}

// --- listeners ---
namespace {

void accept(GatewayCore& g, tcp::acceptor& acceptor, ListenerKind kind) {
    acceptor.async_accept(net::make_strand(g.ioc), [&g, &acceptor, kind](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            beast::error_code pe;
            const auto remote = socket.remote_endpoint(pe);
            const std::string peer = pe ? std::string("?") : remote.address().to_string();
            ConnectionLimits::Verdict verdict;
            {
                std::lock_guard lock(g.limitsMutex);
                verdict = g.limitsOf(kind).admit(peer, !g.config.trustedProxy.empty() && peer == g.config.trustedProxy);
            }
            if (verdict != ConnectionLimits::Verdict::Admitted) {
                // Told in plain HTTP where it can be read; a TLS client just sees the close.
                if (!g.tls) {
                    static const std::string busy =
                        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
                        "Content-Type: application/json\r\nContent-Length: 84\r\n\r\n"
                        "{\"error\":{\"name\":\"Ordrelay.Error.Unavailable\",\"message\":\"too many connections\"}}\n";
                    socket.non_blocking(true, pe);
                    socket.write_some(net::buffer(busy), pe);
                }
                socket.shutdown(tcp::socket::shutdown_both, pe);
                socket.close(pe);
            } else if (g.tls) {
                std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                    g, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *g.tls), kind, peer)
                    ->run();
            } else {
                std::make_shared<HttpSession<beast::tcp_stream>>(g, beast::tcp_stream(std::move(socket)), kind, peer)
                    ->run();
            }
        }
        accept(g, acceptor, kind);
    });
}

}  // namespace

Gateway::Gateway(GatewayBackend& backend, GatewayConfig config, Log log)
    : impl_(std::make_shared<GatewayCore>(backend, std::move(config), std::move(log))) {}

Gateway::~Gateway() { stop(); }

bool Gateway::start(std::string* error) {
    GatewayCore& g = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        g.say(why);
        g.acceptors.clear();
        return false;
    };
    if (g.running) return true;
    if (const std::string why = CheckGatewayConfig(g.config); !why.empty()) return fail(why);
    if (g.config.listen.empty() && g.config.alertListen.empty()) return fail("Gateway: no Listen= or AlertListen= set");
    std::string why;
    if (!g.tokens.load(&why)) return fail("Gateway: the token file " + why + "; the gateway is not started");
    if (!g.alertKeys.open(g.config.alertKeyFile.empty() ? DefaultAlertKeyPath() : g.config.alertKeyFile,
                          static_cast<std::int64_t>(std::time(nullptr)), &why))
        return fail("Gateway: the alert key file " + why + "; the gateway is not started");
    if (!g.config.certificate.empty()) {
        try {
            g.tls.emplace(ssl::context::tls_server);
            g.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
            g.tls->use_certificate_chain_file(g.config.certificate);
            g.tls->use_private_key_file(g.config.key, ssl::context::pem);
        } catch (const std::exception& e) {
            g.tls.reset();
            return fail("Gateway: the certificate or key cannot be used (" + std::string(e.what()) +
                        "); the gateway is not started");
        }
    }
    for (auto [text, kind] : {std::pair{&g.config.listen, ListenerKind::Api}, std::pair{&g.config.alertListen, ListenerKind::Alert}}) {
        if (text->empty()) continue;
        const auto endpoint = ParseEndpoint(*text, nullptr);
        beast::error_code ec;
        auto acceptor = std::make_unique<tcp::acceptor>(g.ioc);
        const tcp::endpoint ep(net::ip::make_address(endpoint->host, ec), endpoint->port);
        if (!ec) acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) return fail("Gateway: cannot listen on " + *text + " (" + ec.message() + "); the gateway is not started");
        (kind == ListenerKind::Api ? g.apiPortBound : g.alertPortBound) = acceptor->local_endpoint().port();
        accept(g, *acceptor, kind);
        g.acceptors.push_back(std::move(acceptor));
    }
    g.watch.emplace(g.ioc);
    g.watchTokens();
    g.running = true;
    g.thread = std::thread([&g] {
        for (;;) {
            try {
                g.ioc.run();
                return;
            } catch (const std::exception& e) {
                g.say(std::string("Gateway: ") + e.what());
            }
        }
    });
    if (!g.config.listen.empty())
        g.say("Gateway: listening on " + g.config.listen + (g.tls ? " (TLS)" : "") + " for calls and events");
    if (!g.config.alertListen.empty())
        g.say("Gateway: listening on " + g.config.alertListen + (g.tls ? " (TLS)" : "") + " for alerts");
    return true;
}

void Gateway::stop() {
    GatewayCore& g = *impl_;
    if (!g.running.exchange(false)) return;
    net::post(g.ioc, [&g] {
        for (auto& a : g.acceptors) {
            beast::error_code ec;
            a->close(ec);
        }
        if (g.watch) g.watch->cancel();
        for (auto& w : g.sessions)
            if (auto s = w.lock()) s->abort();
        g.ioc.stop();
    });
    if (g.thread.joinable()) g.thread.join();
    std::lock_guard lock(g.hubMutex);
    g.subscribers.clear();
}

unsigned short Gateway::apiPort() const { return impl_->apiPortBound; }
unsigned short Gateway::alertPort() const { return impl_->alertPortBound; }

void Gateway::publish(const GatewayEvent& event) { impl_->publish(event); }

void Gateway::tokensChanged() {
    auto impl = impl_;
    net::post(impl->ioc, [impl] { impl->checkTokens(true); });
}

}  // namespace ordrelay
