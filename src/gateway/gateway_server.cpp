// The gateway's calls and alerts on the network thread, its listeners, and
// starting and stopping it. The sessions that carry the requests are in
// gateway_sessions.h. What a request means is decided with the Beast-free
// parts (tokens, limits, JSON, alerts).
#include "gateway/gateway_core.h"
#include "gateway/dashboard_rules.h"

#include "desk/wall_clock.h"

namespace ordrelay {

// Calls and alerts come through here once a token is accepted, before their rate limit is checked.
void GatewayCore::markAuthenticated(SessionBase& session, const TokenEntry& entry, ListenerKind) {
    session.authenticated(entry);
}

namespace {

std::optional<std::string> header(const Request& req, std::string_view name) {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    // Each header value is cut to 1024 bytes, so every field built from headers here has that
    // bound.
    return std::string(it->value().substr(0, 1024));
}

// Builds the Beast-free request the dashboard judges. Missing Host, Cookie, X-CSRF-Token and
// If-None-Match become empty strings, while Origin and Sec-Fetch-Site stay optional so their
// absence remains visible.
WebRequest toWebRequest(const GatewayCore& g, const Request& req, const std::string& path, const std::string& query,
                        const std::string& peer, bool tls) {
    WebRequest w;
    w.method = std::string(req.method_string());
    w.path = path;
    w.query = query;
    w.host = header(req, "Host").value_or("");
    w.origin = header(req, "Origin");
    w.fetchSite = header(req, "Sec-Fetch-Site");
    w.cookie = header(req, "Cookie").value_or("");
    w.csrf = header(req, "X-CSRF-Token").value_or("");
    w.ifNoneMatch = header(req, "If-None-Match").value_or("");
    w.body = req.body();
    // The address kept is the one clientAddress derives from the socket peer and the request, not
    // the raw socket peer.
    w.peer = g.clientAddress(peer, req);
    // The browser's side is HTTPS on our own TLS, or when the trusted proxy says so.
    w.https = BrowserSideIsHttps(tls, peer, g.config.trustedProxy, header(req, "X-Forwarded-Proto").value_or(""));
    return w;
}

}  // namespace

void GatewayCore::web(const Request& req, const std::string& path, const std::string& query, const std::string& peer,
                      bool tls, std::function<void(const Reply&)> respond, SessionBase& session) {
    // The dashboard calls the third function when a sign-in is accepted. The session then takes
    // the token as authenticated and keeps the dashboard key, which an events socket opened later
    // inherits.
    dashboard.handle(toWebRequest(*this, req, path, query, peer, tls), std::move(respond),
                     [&session](const TokenEntry& token, const std::string& key) {
                         session.authenticated(token);
                         session.dashKey = key;
                     });
}

std::variant<std::pair<TokenEntry, std::string>, Reply> GatewayCore::eventsCaller(const Request& req,
                                                                                  const std::string& peer, bool tls) {
    // Cookie without Authorization is a dashboard page listening. Any Authorization header, even
    // beside a cookie, takes the bearer path.
    if (req.find(http::field::authorization) == req.end() && req.find(http::field::cookie) != req.end())
        return dashboard.eventsSession(toWebRequest(*this, req, "/v1/events", "", peer, tls));
    auto who = bearer(req, TokenScope::Read, "/v1/events");
    if (auto* refused = std::get_if<Reply>(&who)) return *refused;
    // A bearer caller has no dashboard key, so the second element is empty.
    return std::pair{std::get<TokenEntry>(who), std::string()};
}

void GatewayCore::call(const Request& req, std::string_view methodName, const std::string& peer,
                         std::function<void(const Reply&)> respond, SessionBase& session, ListenerKind kind) {
    // An unknown method is still checked with a Read-scope token, so a bad token is refused before
    // the 404. Its name in messages is cut to 80 characters.
    const MethodSpec* method = FindAutomationMethod(methodName);
    const std::string what = method ? method->name : std::string(methodName.substr(0, 80));
    auto who = bearer(req, method ? MethodScope(*method) : TokenScope::Read, what);
    if (auto* refused = std::get_if<Reply>(&who)) return respond(*refused);
    const TokenEntry entry = std::get<TokenEntry>(who);
    // The order is: authenticate, hold, then 404 and the rate limit. An accepted token thus holds
    // the connection even for an unknown method or a refused rate.
    markAuthenticated(session, entry, kind);
    // From its first call its token lets through, the connection holds the
    // automation object until it closes (alerts never do: one post each).
    hold(session);
    if (!method)
        return respond(errorReply(404, "org.freedesktop.DBus.Error.UnknownMethod",
                                  "No method \"" + what + "\" in interface " + AUTOMATION_INTERFACE));
    if (auto refused = limited(entry.name)) return respond(*refused);

    std::vector<AutomationValue> args;
    std::string error;
    // The body is parsed against the method's signature before anything is sent to the backend; a
    // mismatch is a 400 with the parser's message.
    if (!ArgumentsFromJson(*method, req.body(), args, error)) return respond(errorReply(400, INVALID_ARGS_ERROR, error));

    GatewayCaller caller{entry.name, clientAddress(peer, req)};
    std::string keyId;
    // Only order methods honour Idempotency-Key; on other methods the header is ignored.
    if (const auto k = req.find("Idempotency-Key"); k != req.end() && IsOrderMethod(*method)) {
        const std::string key(k->value());
        if (key.empty() || key.size() > MAX_ALERT_KEY)
            return respond(errorReply(400, ERROR_BAD_REQUEST, "Idempotency-Key is 1 to 128 characters"));
        // The token name and the key are joined with a newline, so the same key from two tokens
        // makes two separate entries.
        keyId = entry.name + '\n' + key;
        // The digest covers the method name and the body. Reusing a key with a different method or
        // body therefore gives a 409, not a replay.
        const std::string digest = hexDigest(std::string(method->name) + '\n' + req.body());
        auto it = callKeys.find(keyId);
        if (it != callKeys.end()) {
            if (it->second.digest != digest)
                return respond(errorReply(409, ERROR_CONFLICT,
                                          "Idempotency-Key " + key.substr(0, 40) + " came before with another call"));
            // A finished call replays its stored reply. One still running gets this request added
            // as a waiter for the same outcome.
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
    // The first function makes the backend call and its outcome goes to the second, which answers.
    // Both capture shared_from_this, so the core lives until the answer is sent.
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
            // Busy gets Retry-After 1.
            if (outcome.status == CallOutcome::Status::Busy) r.headers.emplace_back("Retry-After", "1");
            respond(r);
            if (keyId.empty()) return;
            auto it = self->callKeys.find(keyId);
            if (it == self->callKeys.end()) return;
            // The waiters are moved out before the entry may be erased below.
            auto waiters = std::move(it->second.waiters);
            // Busy erases the key so a retry with the same key runs the call again; the waiters
            // still receive this Busy reply.
            if (outcome.status == CallOutcome::Status::Busy) {
                // Nothing was done: a retry may do it.
                self->callKeys.erase(it);
            } else {
                it->second.done = true;
                // A finished key keeps its reply, and later requests with that key get it from the
                // done branch above.
                it->second.reply = r;
            }
            for (auto& w : waiters) w(r);
        });
}

void GatewayCore::alert(const Request& req, const std::string& peer, std::function<void(const Reply&)> respond,
                          SessionBase& session, ListenerKind kind) {
    // Taken before parsing, so the answer deadline counts from the request's arrival here.
    const auto started = SteadyClock::now();
    AlertRequest a;
    std::string error;
    if (!ParseAlert(req.body(), a, error)) return respond(errorReply(400, ERROR_BAD_REQUEST, error));
    if (a.token.empty()) return respond(errorReply(401, ERROR_UNAUTHORIZED, "the alert's \"token\" is missing"));
    // The token file is re-read if it changed, so tokens added or revoked since start take effect
    // on this request.
    tokens.reloadIfChanged();
    const auto entry = tokens.find(a.token);
    a.token.clear();  // never kept past here
    if (!entry) return respond(errorReply(401, ERROR_UNAUTHORIZED, "the token is not known or was revoked"));
    // Only alert-scope tokens pass; a call or read token gets 403 naming its scope.
    if (entry->scope != TokenScope::Alert)
        return respond(errorReply(403, ERROR_FORBIDDEN,
                                  "token " + entry->name + " is a " + ScopeName(entry->scope) +
                                      " token; /v1/alert takes alert tokens only"));
    markAuthenticated(session, *entry, kind);
    if (auto refused = limited(entry->name)) return respond(*refused);

    GatewayCaller caller{entry->name, clientAddress(peer, req)};
    // An empty reason means the alert passed the symbol and clock-skew checks. Any other reason is
    // journalled as refused and returned as a 400.
    const std::string reason = CheckAlert(a, config.alertSymbols, std::chrono::system_clock::now(),
                                          config.limits.alertClockSkew);
    // The journal entry is posted to the backend rather than written from this thread.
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
        // Only the first answer goes out; a later one is dropped.
        void operator()(const Reply& r) {
            if (sent) return;
            sent = true;
            respond(r);
        }
    };
    // Shared by the timer, the answer function and any retries waiting on this key, so whichever
    // answers first wins.
    auto once = std::make_shared<Once>(Once{std::move(respond), false});
    auto timer = std::make_shared<net::steady_timer>(ioc);
    // Example: with alertAnswer of 5 s and a run taking 8 s, the client gets the 202 at 5 s and
    // Once drops the real result. The key store still records the result, so a retry with the key
    // gets it.
    timer->expires_at(started + config.limits.alertAnswer);
    timer->async_wait([once, timer](beast::error_code ec) {
        // A cancel from answer arrives as an error here and sends nothing.
        if (ec) return;
        Reply r;
        r.status = 202;
        r.body = AlertAcceptedJson("accepted; still on its way (a retry with the same key gets the result)");
        (*once)(r);
    });
    // Cancelling first keeps the 202 from racing a result that is already known.
    auto answer = [once, timer](const Reply& r) {
        timer->cancel();
        (*once)(r);
    };

    const std::string keyId = entry->name + '\n' + a.key;
    AlertKeyStore::Entry existing;
    // The key store is given wall-clock seconds.
    const auto now = static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(wall_clock::Now()));
    // Reserve stores the key with the body's digest, reports that it exists and fills existing, or
    // fails to write.
    switch (alertKeys.reserve(entry->name, a.key, hexDigest(req.body()), now, existing, &error)) {
        case AlertKeyStore::Reserve::Failed:
            // Not accepted: nothing was sent, and the sender should try again.
            say("Gateway: the alert key table cannot be written: " + error);
            return answer(errorReply(503, ERROR_UNAVAILABLE, "the alert cannot be recorded now; nothing was sent"));
        case AlertKeyStore::Reserve::Exists: {
            // The same key with a different body is a 409, and nothing is run.
            if (existing.bodyDigest != hexDigest(req.body()))
                return answer(errorReply(409, ERROR_CONFLICT,
                                         "key " + a.key + " came before with another body; nothing was sent"));
            // A finished key returns its stored status and body unchanged.
            if (existing.done) {
                Reply r;
                r.status = existing.status;
                r.body = existing.answer;
                return answer(r);
            }
            // A run with this key in this process already exists: the retry waits and gets the
            // same reply.
            auto flight = alertsInFlight.find(keyId);
            if (flight != alertsInFlight.end()) {
                flight->second.push_back(answer);  // the retry waits for the first one's answer
                return;
            }
            // The key is stored but unfinished, and no run in this process holds it. It is
            // answered 202 without running again.
            Reply r;
            r.status = 202;
            r.body = AlertAcceptedJson("the first alert with this key was accepted before a restart; nothing is sent again");
            return answer(r);
        }
        case AlertKeyStore::Reserve::Reserved: break;
    }
    // Registered before the run starts, so a retry that arrives while it runs finds it above.
    alertsInFlight[keyId].push_back(answer);
    hop(
        [self = shared_from_this(), a, caller]() {
            AlertOutcome out;
            try {
                // An exception becomes a 400 carrying its message, so the key is completed and
                // every waiter is answered.
                out = self->runner.run(a, caller);
            } catch (const std::exception& e) {
                out.status = 400;
                out.body = ErrorJson(ERROR_BAD_REQUEST, e.what());
                out.detail = e.what();
            }
            // Success for the journal means not busy and a status below 300.
            self->backend.alertDecided(AlertRecord{caller.tokenName, caller.peerAddress, a.key,
                                                   !out.busy && out.status < 300, out.detail});
            return out;
        },
        [self = shared_from_this(), keyId, tokenName = entry->name, key = a.key](const AlertOutcome& out) {
            Reply r;
            r.status = out.status;
            r.body = out.body;
            // Busy releases the key so a retry runs again. Any other outcome is stored, so a retry
            // gets it back.
            if (out.busy) {
                r.headers.emplace_back("Retry-After", "1");
                self->alertKeys.release(tokenName, key);
            } else {
                self->alertKeys.complete(tokenName, key, out.status, out.body);
            }
            // The waiters include the first request's own answer, and the entry is removed once
            // they are taken.
            auto waiters = std::move(self->alertsInFlight[keyId]);
            self->alertsInFlight.erase(keyId);
            for (auto& w : waiters) w(r);
        });
}

// --- listeners ---
namespace {

void accept(GatewayCore& g, tcp::acceptor& acceptor, ListenerKind kind) {
    // Each accepted socket gets its own strand.
    acceptor.async_accept(net::make_strand(g.ioc), [&g, &acceptor, kind](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor in stop gives operation_aborted; the loop ends without re-arming.
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            beast::error_code pe;
            const auto remote = socket.remote_endpoint(pe);
            // A socket whose remote end cannot be read counts as "?", and all such sockets share
            // one per-peer count.
            const std::string peer = pe ? std::string("?") : remote.address().to_string();
            ConnectionLimits::Verdict verdict;
            {
                // The limits are also changed from session destructors and authenticated(), which
                // take the same mutex.
                std::lock_guard lock(g.limitsMutex);
                // The trusted proxy is exempt from the per-peer bound only when one is configured
                // and this peer is exactly it.
                verdict = g.limitsOf(kind).admit(peer, !g.config.trustedProxy.empty() && peer == g.config.trustedProxy);
            }
            if (verdict != ConnectionLimits::Verdict::Admitted) {
                // Told in plain HTTP where it can be read; a TLS client just sees the close.
                if (!g.tls) {
                    static const std::string body =
                        "{\"error\":{\"name\":\"Ordrelay.Error.Unavailable\",\"message\":\"too many connections\"}}\n";
                    // Built once, the first time a refusal is sent.
                    static const std::string busy =
                        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
                    // One non-blocking write attempt, so a client that is not reading never holds
                    // up the accept loop.
                    socket.non_blocking(true, pe);
                    socket.write_some(net::buffer(busy), pe);
                }
                socket.shutdown(tcp::socket::shutdown_both, pe);
                socket.close(pe);
            } else {
                // Answers and events are small and each is wanted at once: no
                // waiting for an acknowledgement before the next goes.
                socket.set_option(tcp::no_delay(true), pe);
                if (g.tls)
                    StartTlsSession(g, std::move(socket), kind, peer);
                else
                    StartTcpSession(g, std::move(socket), kind, peer);
            }
        }
        // Re-armed after every accept, refused or failed ones included; only aborted stops it.
        accept(g, acceptor, kind);
    });
}

}  // namespace

Gateway::Gateway(GatewayBackend& backend, GatewayConfig config, Log log)
    : impl_(std::make_shared<GatewayCore>(backend, std::move(config), std::move(log))) {}

Gateway::~Gateway() { stop(); }

bool Gateway::start(std::string* error) {
    GatewayCore& g = *impl_;
    // A failure clears the acceptors already opened, so a partial start leaves no listener open,
    // and the reason is logged as well as returned.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        g.say(why);
        g.acceptors.clear();
        return false;
    };
    // A second start while running succeeds without reloading anything.
    if (g.running) return true;
    if (const std::string why = CheckGatewayConfig(g.config); !why.empty()) return fail(why);
    if (g.config.listen.empty() && g.config.alertListen.empty()) return fail("Gateway: no Listen= or AlertListen= set");
    std::string why;
    if (!g.tokens.load(&why)) return fail("Gateway: the token file " + why + "; the gateway is not started");
    if (!g.alertKeys.open(g.config.alertKeyFile.empty() ? DefaultAlertKeyPath() : g.config.alertKeyFile,
                          static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(wall_clock::Now())),
                          &why))
        return fail("Gateway: the alert key file " + why + "; the gateway is not started");
    if (!g.config.certificate.empty()) {
        try {
            // TLS is set up only when a certificate is configured. The key is read as PEM, and
            // SSLv2, SSLv3, TLS 1.0 and 1.1 are refused.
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
    // Two listeners at most: calls and events on Listen=, alerts on AlertListen=; an empty one is
    // skipped.
    for (auto [text, kind] : {std::pair{&g.config.listen, ListenerKind::Api}, std::pair{&g.config.alertListen, ListenerKind::Alert}}) {
        if (text->empty()) continue;
        const auto endpoint = ParseEndpoint(*text, nullptr);
        beast::error_code ec;
        auto acceptor = std::make_unique<tcp::acceptor>(g.ioc);
        // Each step runs only if the previous one left ec clear, so the first failure is the one
        // reported.
        const tcp::endpoint ep(net::ip::make_address(endpoint->host, ec), endpoint->port);
        if (!ec) acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) return fail("Gateway: cannot listen on " + *text + " (" + ec.message() + "); the gateway is not started");
        (kind == ListenerKind::Api ? g.apiPortBound : g.alertPortBound) = acceptor->local_endpoint().port();
        // Accepts are armed before the thread starts, and their handlers run once ioc.run begins.
        accept(g, *acceptor, kind);
        g.acceptors.push_back(std::move(acceptor));
    }
    g.watch.emplace(g.ioc);
    g.watchTokens();
    g.running = true;
    // A handler that throws is logged and run resumes. The loop ends only when run returns
    // normally, as it does after stop.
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
    // The exchange makes a second stop, such as the destructor's after an explicit stop, do
    // nothing.
    if (!g.running.exchange(false)) return;
    // Listeners, the token watch and sessions are closed on the network thread itself, so no
    // handler runs alongside. ioc.stop comes last, after every session is aborted.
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
    // Joining waits for the posted job and the end of run, so nothing below races the network
    // thread.
    if (g.thread.joinable()) g.thread.join();
    {
        std::lock_guard lock(g.hubMutex);
        // Subscribers are dropped under the hub mutex, which the publishing side also takes.
        g.subscribers.clear();
    }
    // Every connection is closed: none holds the automation object now, and
    // what the network thread posted about them is dropped when it comes.
    g.backend.allConnectionsReleased();
}

unsigned short Gateway::apiPort() const { return impl_->apiPortBound; }
unsigned short Gateway::alertPort() const { return impl_->alertPortBound; }

void Gateway::publish(const GatewayEvent& event) { impl_->publish(event); }

void Gateway::tokensChanged() {
    // The shared pointer is copied into the posted job, so the core outlives it even if the
    // Gateway goes first.
    auto impl = impl_;
    net::post(impl->ioc, [impl] { impl->checkTokens(true); });
}

}  // namespace ordrelay
