// The HTTP and WebSocket sessions, written once for any stream; each
// stream type is compiled in a file of its own (gateway_session_tcp.cpp,
// gateway_session_tls.cpp).
#pragma once

#include "gateway/gateway_core.h"

namespace ordrelay::gateway_sessions {

// --- the WebSocket of events ---
template <class Stream>
class EventSession : public SessionBase, public std::enable_shared_from_this<EventSession<Stream>> {
public:
    // authenticatedSlot says whether the connection's limits slot was already counted as
    // authenticated. It goes to release so the unauthenticated count drops only for a
    // never-authenticated connection.
    EventSession(GatewayCore& g, Stream&& stream, std::optional<std::uint64_t> since, std::string run,
                 ListenerKind kind, std::string peer, bool authenticatedSlot)
        : g_(g), ws_(std::move(stream)), since_(since), run_(std::move(run)), kind_(kind), peer_(std::move(peer)),
          authenticated_(authenticatedSlot) {}
    // This destructor gives back the limits slot the HTTP session handed over, and the core's hold
    // on it.
    ~EventSession() override {
        g_.release(*this);
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).release(peer_, authenticated_);
    }

    void start(Request req) {
        // The stream's own expiry is switched off; the WebSocket idle timeout, set from idleTime,
        // takes its place.
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(g_.config.limits.idleTime);
        ws_.set_option(timeouts);
        // Clients send nothing that matters here, so inbound messages are capped at 4096 bytes.
        ws_.read_message_max(4096);
        ws_.text(true);
        req_ = std::move(req);
        // Subscribed before the handshake's answer goes out: whatever the
        // client causes once it sees the socket open comes after, on the
        // program's thread, and reaches it.
        sub_ = std::make_shared<Subscriber>();
        std::weak_ptr<EventSession> weak = this->shared_from_this();
        net::io_context& ioc = g_.ioc;
        // wake holds only a weak pointer, so a queued wake never keeps a closed session alive; it
        // posts flush to the network thread.
        sub_->wake = [weak, &ioc] {
            net::post(ioc, [weak] {
                if (auto s = weak.lock()) s->flush();
            });
        };
        auto impl = g_.shared_from_this();
        auto sub = sub_;
        auto since = since_;
        // Subscribing runs on the backend's side with since and run, so the client can ask to
        // replay from a sequence number.
        g_.backend.post([impl, sub, since, run = run_] { impl->subscribe(sub, since, run); });
        ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->accepted(ec); });
    }

    // Safe to call more than once. Gone is set under the subscriber's mutex, the same lock flush
    // and the write handler take.
    void abort() override {
        if (closed_) return;
        closed_ = true;
        g_.release(*this);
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
        // A failed handshake closes and unsubscribes.
        if (ec) return finish();
        accepted_ = true;
        read();
        // Events queued while the handshake ran go out now; flush ignored them until accepted_ was
        // set.
        flush();
    }

    void read() {
        ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->finish();
            // Whatever the client sends is discarded; reading only keeps pings and close frames
            // handled.
            self->in_.consume(self->in_.size());  // clients have nothing to say here
            self->read();
        });
    }

    // abort alone, as stop uses it, does not unsubscribe; stop clears the subscribers itself.
    // finish also posts the unsubscribe to the backend.
    void finish() {
        abort();
        if (sub_) {
            auto impl = g_.shared_from_this();
            auto sub = sub_;
            g_.backend.post([impl, sub] { impl->unsubscribe(sub); });
        }
    }

    void flush() {
        // Before the handshake's answer, events stay queued; accepted calls flush.
        if (closed_ || !accepted_) return;
        bool overflow;
        {
            std::lock_guard sl(sub_->mutex);
            sub_->flushPosted = false;
            overflow = sub_->overflow;
            // One event is taken at a time, and only while no write is in flight.
            if (!overflow && !writing_ && !sub_->queue.empty()) {
                current_ = sub_->queue.front();
                sub_->queue.pop_front();
            }
        }
        // An overflowed subscriber is closed rather than written to.
        if (overflow) {
            // It stopped reading (a write of ours is stuck on it): nobody waits for it.
            g_.say("Gateway: an event reader at " + peer_ + " fell " +
                   std::to_string(g_.config.limits.eventBacklogBytes / 1024) + " KiB behind and was closed");
            return finish();
        }
        // An ongoing write calls flush again when it completes, so this return loses nothing.
        if (writing_ || !current_) return;
        writing_ = true;
        ws_.async_write(net::buffer(*current_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            {
                std::lock_guard sl(self->sub_->mutex);
                const std::size_t n = self->current_->size();
                // The written size comes off liveBytes, never below zero.
                self->sub_->liveBytes = self->sub_->liveBytes > n ? self->sub_->liveBytes - n : 0;
            }
            self->current_.reset();
            // On a write error the session ends; otherwise the next queued event goes.
            if (ec) return self->finish();
            self->flush();
        });
    }

    GatewayCore& g_;
    websocket::stream<Stream> ws_;
    std::optional<std::uint64_t> since_;
    std::string run_;
    ListenerKind kind_;
    std::string peer_;
    bool authenticated_;
    Request req_;
    beast::flat_buffer in_;
    std::shared_ptr<Subscriber> sub_;
    // The event text is held until its write completes, since async_write reads from it.
    std::shared_ptr<const std::string> current_;
    bool writing_ = false;
    bool accepted_ = false;
    bool closed_ = false;
};

// --- HTTP ---
template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
    // The dashboard and the events check are told whether this connection is TLS.
    static constexpr bool IS_TLS = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;

public:
    HttpSession(GatewayCore& g, Stream&& stream, ListenerKind kind, std::string peer)
        : g_(g), stream_(std::move(stream)), kind_(kind), peer_(std::move(peer)), requestTimer_(stream_.get_executor()) {
        // Each connection takes the next number from the core's counter, and an events socket
        // keeps it.
        connection = g_.nextConnection++;
    }
    // After a handover, the EventSession owns the limits slot and releases it, so it is not
    // released twice.
    ~HttpSession() override {
        g_.release(*this);
        if (handedOver_) return;
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).release(peer_, authenticated_);
    }

    void run() {
        // The session goes on the core's list, which stop walks to abort every open connection.
        g_.sessions.push_back(this->shared_from_this());
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            // The TLS handshake must finish within requestTime.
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
        g_.release(*this);
        requestTimer_.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).close();
    }

    // The token is replaced on every call, but the limits count the connection as authenticated
    // only once.
    void authenticated(const TokenEntry& entry) override {
        token = entry;
        if (authenticated_) return;
        authenticated_ = true;
        std::lock_guard lock(g_.limitsMutex);
        g_.limitsOf(kind_).authenticated();
    }

private:
    void readRequest() {
        if (closed_) return;
        // A fresh parser per request carries the configured header and body limits.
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
        // The deadline also sets the stream's expiry, plus 5 s (see readSome). The timer therefore
        // fires first and a 408 can still be written.
        deadline_ = SteadyClock::now() + g_.config.limits.requestTime;
        requestTimer_.expires_at(deadline_);
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        requestTimer_.async_wait([weak](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->timedOut_ = true;
            // Cancelling the socket makes the pending read end with operation_aborted. timedOut_
            // then turns that into a 408 in onRead.
            beast::get_lowest_layer(self->stream_).socket().cancel(ec);
        });
    }

    void readSome() {
        auto& lowest = beast::get_lowest_layer(stream_);
        // Nothing of a request is here yet, so the connection is idle.
        if (!started_ && buffer_.size() == 0) {
            // Plain TCP waits for readability without reading. The request clock starts only when
            // a byte is there to read.
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                // Idle until a first byte shows; from then on the request's own clock runs.
                lowest.expires_never();
                requestTimer_.expires_after(g_.config.limits.idleTime);
                std::weak_ptr<HttpSession> weak = this->shared_from_this();
                requestTimer_.async_wait([weak](beast::error_code ec) {
                    auto self = weak.lock();
                    // Idle too long: closed with no answer.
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
            // The stream's expiry is a backstop 5 s after the request deadline.
            lowest.expires_at(deadline_ + std::chrono::seconds(5));
        }
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->onRead(ec, n);
                              });
    }

    void onRead(beast::error_code ec, std::size_t n) {
        if (closed_) return;
        // The first bytes seen from a read also start the request clock.
        if (n > 0 && !started_) startRequest();
        // need_more only means the parser wants more bytes; it is no error.
        if (ec == http::error::need_more) ec = {};
        // Either our timer fired or the stream expired mid-request; both owe a 408.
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
            // A stream expiry before any byte is only idleness and gets no answer.
            if (ec == beast::error::timeout) return abort();  // idle: nothing to answer
            // A closed, reset or TLS-broken connection cannot be answered, so it is just closed.
            if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
                ec == net::error::operation_aborted || ec.category() == net::error::get_ssl_category() ||
                ec == ssl::error::stream_truncated)
                return abort();
            // A connection that sent nothing parseable at all is closed silently rather than given
            // a 400.
            if (!started_ && buffer_.size() == 0 && !parser_->got_some()) return abort();
            return refuse(400, ERROR_BAD_REQUEST, "not an HTTP/1.1 request: " + ec.message());
        }
        // The message is incomplete, so read more under the same deadline.
        if (!parser_->is_done()) return readSome();
        requestTimer_.cancel();
        handle(parser_->release());
    }

    // A refusal always closes, is written as HTTP/1.1, and drains what the client still sends.
    void refuse(int status, const char* name, const std::string& message) {
        Reply r = errorReply(status, name, message);
        r.close = true;
        draining_ = true;
        write(r, 11, false);
    }

    void handle(Request req) {
        // Handling and answering this request together get requestTime.
        beast::get_lowest_layer(stream_).expires_after(g_.config.limits.requestTime);
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive();
        auto self = this->shared_from_this();
        // respond holds the session alive until the answer is written, which may be long after
        // handle returns.
        auto respond = [self, version, keepAlive](const Reply& r) { self->write(r, version, keepAlive); };

        // /v1/alert is served on both listeners; the alert listener serves nothing else.
        if (path == "/v1/alert") {
            if (req.method() != http::verb::post) return respond(methodNotAllowed("POST"));
            return g_.alert(req, peer_, respond, *this, kind_);
        }
        if (kind_ == ListenerKind::Alert)
            return respond(errorReply(404, ERROR_NOT_FOUND, "this listener serves /v1/alert alone"));
        if (path.rfind("/v1/call/", 0) == 0) {
            if (req.method() != http::verb::post) return respond(methodNotAllowed("POST"));
            // substr(9) strips "/v1/call/" and leaves the method name.
            return g_.call(req, std::string_view(path).substr(9), peer_, respond, *this, kind_);
        }
        if (path == "/v1/openapi.json") {
            if (req.method() != http::verb::get) return respond(methodNotAllowed("GET"));
            Reply r;
            r.body = OpenApiDocument();
            return respond(r);
        }
        if (path == "/v1/events") return events(std::move(req), query, respond);
        if (Dashboard::Serves(path)) return g_.web(req, path, query, peer_, IS_TLS, respond, *this);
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
        auto who = g_.eventsCaller(req, peer_, IS_TLS);
        if (auto* refused = std::get_if<Reply>(&who)) return respond(*refused);
        const TokenEntry entry = std::get<0>(who).first;
        const std::string dashKey = std::get<0>(who).second;
        // A browser says where its page came from: only our own pages may listen.
        if (const auto origin = req.find(http::field::origin); origin != req.end()) {
            const std::string host(req[http::field::host]);
            const std::string_view o = origin->value();
            if (host.empty() || (o != "http://" + host && o != "https://" + host))
                return respond(errorReply(403, ERROR_FORBIDDEN, "Origin " + std::string(o.substr(0, 80)) +
                                                                    " may not listen to events here"));
        }
        std::optional<std::uint64_t> since;
        std::string run;
        // The query is split on &. Unknown pairs are ignored, and a repeated since= or run= keeps
        // the last.
        for (std::size_t at = 0; at <= query.size();) {
            auto amp = query.find('&', at);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(at, amp - at);
            if (pair.rfind("since=", 0) == 0) {
                const std::string v = pair.substr(6);
                // At most 19 digits, so stoull cannot overflow: 9999999999999999999 is below 2^64
                // (about 1.8e19).
                if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
                    return respond(errorReply(400, ERROR_BAD_REQUEST, "since= is a sequence number"));
                since = std::stoull(v);
            } else if (pair.rfind("run=", 0) == 0) {
                run = pair.substr(4);
                // run= must be 1 to 64 lowercase hex digits.
                if (run.empty() || run.size() > 64 || run.find_first_not_of("0123456789abcdef") != std::string::npos)
                    return respond(errorReply(400, ERROR_BAD_REQUEST, "run= is the \"run\" of an event"));
            }
            at = amp + 1;
        }
        if (auto refused = g_.limited(entry.name)) return respond(*refused);
        // Marked authenticated before the handover, so the slot the EventSession inherits is
        // counted as authenticated.
        authenticated(entry);
        // The connection becomes the WebSocket's, with its place in the
        // limits and its hold on the automation object: a client watching
        // events holds it, as the dashboard's page does, until it closes.
        handedOver_ = true;
        // closed_ makes this session's write and abort do nothing from now on; the stream is moved
        // out below.
        closed_ = true;
        auto ws = std::make_shared<EventSession<Stream>>(g_, std::move(stream_), since, run, kind_, peer_,
                                                         authenticated_);
        ws->token = entry;
        ws->dashKey = dashKey;
        ws->connection = connection;
        // The hold on the automation object moves to the WebSocket, which this session then gives
        // up.
        ws->holding = std::exchange(holding, false);
        g_.hold(*ws);
        // The WebSocket goes on the core's list, so stop can abort it too.
        g_.sessions.push_back(ws);
        ws->start(std::move(req));
    }

    void write(const Reply& r, unsigned version, bool keepAlive) {
        if (closed_) return;
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
        res->set(http::field::content_type, "application/json");
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        // Reply headers are set after the defaults, so a Reply's own Content-Type replaces
        // application/json.
        for (const auto& [k, v] : r.headers) res->set(k, v);
        res->body() = r.body;
        // The connection stays open only if the client asked for keep-alive and the reply does not
        // close.
        res->keep_alive(keepAlive && !r.close);
        res->prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(g_.config.limits.requestTime);
        http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return self->abort();
            // Without keep-alive the connection drains or closes; otherwise it waits for the next
            // request.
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
        // Only a refusal drains; any other close happens at once after our side shuts.
        if (!draining_) return abort();
        // Draining is bounded by 2 s.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        drainSome();
    }
    void drainSome() {
        auto& sock = beast::get_lowest_layer(stream_);
        sock.async_read_some(net::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            // Draining stops at an error or EOF, or after MAX_DRAIN bytes.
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
    // This 16 KiB scratch buffer only receives bytes that are thrown away.
    std::array<char, 16384> drain_{};
};

}  // namespace ordrelay::gateway_sessions
