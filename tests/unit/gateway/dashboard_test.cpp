/*
 * Checks the browser dashboard layer by layer. DashboardSessions hands out 64-character ids and
 * keeps only their hash, together with a CSRF token and the token entry that signed in. It drops
 * sessions on expiry, sign-out, a token change or overflow. Free functions build and read the
 * session cookie, decide whether the browser side is HTTPS, and refuse cross-site requests.
 * SignInThrottle holds back an address after repeated failed sign-ins. The Dashboard handler joins
 * these over a TokenStore and a GatewayBackend, so an action must pass origin, session, CSRF and
 * scope checks before the backend sees it.
 */
#include "gateway/dashboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/dashboard_rules.h"
#include "gateway/dashboard_sessions.h"

namespace ordrelay {
namespace {

using Clock = DashboardSessions::Clock;
// A fixed point on the session clock makes every expiry and wait in these tests exact.
const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1000);

// Builds a token entry without a store; the seed fills every byte of the digest.
TokenEntry entry(const std::string& name, TokenScope scope, unsigned char seed) {
    TokenEntry e;
    e.name = name;
    e.scope = scope;
    e.digest.fill(seed);
    return e;
}

TEST(DashboardSessionsTest, ASessionIsFoundByItsIdOnlyWhileItLasts) {
    DashboardSessions sessions;
    const auto made = sessions.create(entry("desk", TokenScope::Trade, 1), T0);
    // The id is 64 characters long. The session stores KeyOf(id) rather than the id, and its CSRF
    // token differs from both.
    ASSERT_EQ(made.id.size(), 64u);
    ASSERT_NE(made.session, nullptr);
    // Only the hash of the id is kept.
    EXPECT_EQ(made.session->key, DashboardSessions::KeyOf(made.id));
    EXPECT_NE(made.session->key, made.id);
    EXPECT_NE(made.session->csrf, made.id);

    // Eleven hours in, the session is still found. At T0 + LIFETIME it is not, and that failed
    // find also removes it, leaving the store empty.
    const DashboardSession* found = sessions.find(made.id, T0 + std::chrono::hours(11));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->token.name, "desk");
    EXPECT_TRUE(sessions.alive(found->key, T0));
    EXPECT_EQ(sessions.find(made.id, T0 + DashboardSessions::LIFETIME), nullptr) << "12 hours and it is over";
    EXPECT_EQ(sessions.size(), 0u);

    const auto other = sessions.create(entry("desk", TokenScope::Trade, 1), T0);
    // Ids that are empty, one character short, one too long or not hex all find nothing, even
    // while a valid session exists.
    for (const std::string& bad : {std::string(), other.id.substr(1), other.id + "0", std::string(64, 'g'),
                                  std::string(64, '0')})
        EXPECT_EQ(sessions.find(bad, T0), nullptr) << bad;
    // end returns true only for a live session, so a second sign-out with the same id returns
    // false.
    EXPECT_TRUE(sessions.end(other.id));
    EXPECT_EQ(sessions.find(other.id, T0), nullptr) << "signed out";
    EXPECT_FALSE(sessions.end(other.id));
}

TEST(DashboardSessionsTest, RevokingOrRemakingTheTokenEndsItsSessions) {
    // A directory named after the process keeps this test's token file apart from other runs.
    const auto dir = std::filesystem::temp_directory_path() / ("dash-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    TokenStore tokens((dir / "tokens").string());
    ASSERT_TRUE(tokens.add("kept", TokenScope::Read, nullptr));
    ASSERT_TRUE(tokens.add("gone", TokenScope::Admin, nullptr));
    DashboardSessions sessions;
    const auto kept = sessions.create(tokens.entries()[0], T0);
    const auto gone = sessions.create(tokens.entries()[1], T0);
    // Revoking gone and adding it again gives a new secret under the same name. prune then drops
    // the session made with the old entry and keeps the session whose token still stands.
    ASSERT_TRUE(tokens.revoke("gone", nullptr));
    ASSERT_TRUE(tokens.add("gone", TokenScope::Admin, nullptr));  // the same name, another token
    sessions.prune(tokens, T0);
    EXPECT_NE(sessions.find(kept.id, T0), nullptr);
    EXPECT_EQ(sessions.find(gone.id, T0), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(DashboardSessionsTest, SignInsCannotGrowTheStoreWithoutBound) {
    DashboardSessions sessions;
    const auto first = sessions.create(entry("a", TokenScope::Read, 1), T0);
    // Creating MAX_SESSIONS more, each a second later, makes MAX_SESSIONS + 1 in all, so one must
    // go, and the earliest is the one removed.
    for (std::size_t i = 0; i < DashboardSessions::MAX_SESSIONS; ++i)
        sessions.create(entry("a", TokenScope::Read, 1), T0 + std::chrono::seconds(1 + i));
    EXPECT_EQ(sessions.size(), DashboardSessions::MAX_SESSIONS);
    EXPECT_EQ(sessions.find(first.id, T0), nullptr) << "the oldest went first";
}

TEST(DashboardRulesTest, CsrfTokenMustMatchExactly) {
    DashboardSessions sessions;
    const auto made = sessions.create(entry("a", TokenScope::Admin, 1), T0);
    const std::string csrf = made.session->csrf;
    EXPECT_TRUE(DashboardSessions::CsrfMatches(*made.session, csrf));
    // Flipping only the last character leaves the length and the prefix intact, so only a full
    // comparison refuses it.
    std::string flipped = csrf;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // An empty, shortened, lengthened or altered token is refused, and so is the session id
    // itself.
    for (const std::string& bad : {std::string(), flipped, csrf.substr(1), csrf + "0", made.id})
        EXPECT_FALSE(DashboardSessions::CsrfMatches(*made.session, bad)) << bad;
}

TEST(DashboardRulesTest, TheCookieIsHttpOnlyStrictTwelveHoursAndSecureOverHttps) {
    // Max-Age 43200 is 12 × 3600 seconds. Secure is appended only when the browser side is HTTPS,
    // and clearing the cookie sends an empty value with Max-Age 0.
    EXPECT_EQ(SessionCookie("abc", false), "ordrelay_session=abc; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
    EXPECT_EQ(SessionCookie("abc", true),
              "ordrelay_session=abc; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict; Secure");
    EXPECT_EQ(ClearedSessionCookie(true), "ordrelay_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");

    struct Case { const char* header; const char* value; };
    // CookieValue matches the name exactly among the ;-separated pairs, with or without a space
    // after the semicolon, and drops trailing space. A longer name that contains it, or the bare
    // name without =, yields empty.
    for (const Case& c : {Case{"ordrelay_session=abc", "abc"}, Case{"a=1; ordrelay_session=abc; b=2", "abc"},
                          Case{"a=1;ordrelay_session=abc ", "abc"}, Case{"xordrelay_session=abc", ""},
                          Case{"ordrelay_session_x=abc", ""}, Case{"", ""}, Case{"ordrelay_session", ""}})
        EXPECT_EQ(CookieValue(c.header, SESSION_COOKIE), c.value) << c.header;

    struct Side { bool tls; const char* peer; const char* proxy; const char* proto; bool https; };
    // A TLS connection counts as HTTPS on its own. Otherwise the forwarded protocol, trimmed, must
    // be https and the peer must equal the configured proxy, so an empty proxy setting or any
    // other peer means plain HTTP.
    for (const Side& s : {Side{true, "10.0.0.9", "", "", true}, Side{false, "127.0.0.1", "127.0.0.1", "https", true},
                          Side{false, "127.0.0.1", "127.0.0.1", " https ", true},
                          Side{false, "127.0.0.1", "127.0.0.1", "http", false},
                          Side{false, "10.0.0.9", "127.0.0.1", "https", false},  // only the trusted proxy is believed
                          Side{false, "127.0.0.1", "", "https", false}})
        EXPECT_EQ(BrowserSideIsHttps(s.tls, s.peer, s.proxy, s.proto), s.https) << s.peer << " " << s.proto;
}

TEST(DashboardRulesTest, OnlyThePagesOwnOriginMayAct) {
    using O = std::optional<std::string>;
    struct Case { O origin; O site; const char* host; bool https; bool needSite; bool ok; };
    // The origin must be the scheme implied by https plus the Host, exactly. When needSite is set,
    // the fetch site must be same-origin, and an absent site is allowed only when needSite is
    // false. A literal null origin, no origin, an empty host, or an origin that merely begins with
    // the host are all refused.
    const Case cases[] = {
        {"http://127.0.0.1:8787", "same-origin", "127.0.0.1:8787", false, true, true},
        {"https://desk.example", "same-origin", "desk.example", true, true, true},
        {"http://desk.example", "same-origin", "desk.example", true, true, false},  // scheme downgraded
        {"http://127.0.0.1:8787", "same-site", "127.0.0.1:8787", false, true, false},
        {"http://127.0.0.1:8787", std::nullopt, "127.0.0.1:8787", false, true, false},
        {"http://127.0.0.1:8787", std::nullopt, "127.0.0.1:8787", false, false, true},  // a WebSocket's handshake
        {"http://evil.example", "same-origin", "127.0.0.1:8787", false, true, false},
        {"null", "same-origin", "127.0.0.1:8787", false, true, false},
        {std::nullopt, "same-origin", "127.0.0.1:8787", false, true, false},
        {"http://127.0.0.1:8787", "same-origin", "", false, true, false},
        {"http://127.0.0.1:8787.evil.example", "same-origin", "127.0.0.1:8787", false, true, false},
    };
    // An empty refusal text means the request may act.
    for (const Case& c : cases)
        EXPECT_EQ(CrossSiteRefusal(c.origin, c.site, c.host, c.https, c.needSite).empty(), c.ok)
            << c.origin.value_or("(none)") << " " << c.site.value_or("(none)") << " " << c.host;
}

TEST(DashboardRulesTest, FailedSignInsFromOneAddressWaitAMinute) {
    SignInThrottle throttle;
    // The failures come a second apart and nothing is held back before each one, so the hold
    // begins only once FAILURES is reached.
    for (int i = 0; i < SignInThrottle::FAILURES; ++i) {
        ASSERT_EQ(throttle.wait("p", T0), 0) << i;
        throttle.failed("p", T0 + std::chrono::seconds(i));
    }
    // The hold runs 60 s from the first failure at T0. At T0 + 5 s, 55 s remain; at T0 + 60 s,
    // none do.
    EXPECT_EQ(throttle.wait("p", T0 + std::chrono::seconds(5)), 55);
    EXPECT_EQ(throttle.wait("q", T0), 0) << "another address is not held back";
    EXPECT_EQ(throttle.wait("p", T0 + std::chrono::seconds(60)), 0) << "the first failure is a minute old";
}

// The handler with a backend that counts what reaches it and a hop that runs at once.
class CountingBackend final : public GatewayBackend {
public:
    // Each backend entry point records what reached it as "name by token", so a test can assert
    // both that a refusal let nothing through and who acted.
    CallOutcome call(std::string_view method, const std::vector<AutomationValue>&, const GatewayCaller& c) override {
        calls.push_back(std::string(method) + " by " + c.tokenName);
        CallOutcome out;
        out.result = AutomationResult::ofBool(true);
        return out;
    }
    CallOutcome operatorAction(std::string_view action, const std::string&, const GatewayCaller& c) override {
        calls.push_back(std::string(action) + " by " + c.tokenName);
        return CallOutcome{};
    }
    void signInRefused(const std::string& peer, const std::string&) override { refused.push_back(peer); }
    std::vector<GatewayEvent> eventsSince(std::uint64_t, std::size_t) override { return {}; }
    // Posted work runs on the calling thread, so its effects are done before handle returns.
    void post(std::function<void()> work) override { work(); }
    // Each story read is held until the test answers it, as a reader thread would later.
    void orderStory(int orderId, std::function<void(OrderStory)> answer) override {
        stories.emplace_back(orderId, std::move(answer));
    }
    std::vector<std::string> calls, refused;
    std::vector<std::pair<int, std::function<void(OrderStory)>>> stories;
};

class DashboardHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("dash-handler-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        tokens_.emplace((dir_ / "tokens").string());
        // One token per scope is added, and the plain secret returned by add is kept for signing
        // in later.
        for (auto [name, scope] : {std::pair{"read", TokenScope::Read}, std::pair{"admin", TokenScope::Admin},
                                   std::pair{"alert", TokenScope::Alert}})
            secret_[name] = *tokens_->add(name, scope, nullptr);
        // Both runners call their work at once and pass the result to done. The last callback
        // records each ended session key so that sign-out can be checked.
        dash_.emplace(backend_, *tokens_, rate_,
                      [](std::function<std::function<Reply()>()> work, Dashboard::Respond done) { done(work()()); },
                      [](std::function<void(Dashboard::Finish)> work, Dashboard::Respond done) { work(done); },
                      [this](const std::string& key) { ended_.push_back(key); });
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The defaults describe a same-origin browser call from loopback to the host the origin names,
    // so each test changes only the field it means to break.
    WebRequest request(const std::string& method, const std::string& path, const std::string& body = {}) {
        WebRequest r;
        r.method = method;
        r.path = path;
        r.host = "127.0.0.1:8787";
        r.origin = "http://127.0.0.1:8787";
        r.fetchSite = "same-origin";
        r.body = body;
        r.peer = "127.0.0.1";
        return r;
    }
    Reply send(const WebRequest& r) {
        Reply out;
        // If the handler has not answered by the time handle returns, as with a held story read,
        // send returns a default Reply.
        dash_->handle(r, [&](const Reply& reply) { out = reply; }, [](const TokenEntry&, const std::string&) {});
        return out;
    }
    static std::string header(const Reply& r, const std::string& name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return {};
    }
    // Signs in; the cookie header and the CSRF token.
    std::pair<std::string, std::string> signIn(const std::string& name, bool https = false) {
        WebRequest r = request("POST", "/v1/dash/signin", "{\"token\": \"" + secret_[name] + "\"}");
        r.https = https;
        if (https) r.origin = "https://127.0.0.1:8787";
        const Reply reply = send(r);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::string cookie = header(reply, "Set-Cookie");
        const auto csrf = reply.body.find("\"csrf\":\"");
        // The cookie is cut at the first semicolon to its name=value pair. The CSRF token is the
        // 64 characters after the 8-character "csrf":" prefix in the JSON body.
        return {cookie.substr(0, cookie.find(';')), reply.body.substr(csrf + 8, 64)};
    }

    CountingBackend backend_;
    RateLimiter rate_{100};
    std::filesystem::path dir_;
    std::optional<TokenStore> tokens_;
    std::map<std::string, std::string> secret_;
    std::optional<Dashboard> dash_;
    std::vector<std::string> ended_;
};

TEST_F(DashboardHandlerTest, AnActionNeedsTheSessionItsCsrfTokenAndItsScope) {
    const auto [adminCookie, adminCsrf] = signIn("admin");
    const auto [readCookie, readCsrf] = signIn("read");
    auto halt = [&](const std::string& cookie, const std::string& csrf) {
        WebRequest r = request("POST", "/v1/dash/action/Halt", "{}");
        r.cookie = cookie;
        r.csrf = csrf;
        return r;
    };
    // Each request breaks one condition. No cookie gives 401. A missing or foreign CSRF token,
    // read scope, or a foreign origin gives 403. None of them reaches the backend.
    EXPECT_EQ(send(halt("", adminCsrf)).status, 401);
    EXPECT_EQ(send(halt(adminCookie, "")).status, 403);
    EXPECT_EQ(send(halt(adminCookie, readCsrf)).status, 403) << "another session's token";
    EXPECT_EQ(send(halt(readCookie, readCsrf)).status, 403) << "read scope";
    WebRequest elsewhere = halt(adminCookie, adminCsrf);
    elsewhere.origin = "http://evil.example";
    EXPECT_EQ(send(elsewhere).status, 403);
    EXPECT_TRUE(backend_.calls.empty());

    // Only the complete set of checks reaches the backend, once, as Halt by admin. The reply
    // forbids framing and carries no CORS allow header.
    const Reply done = send(halt(adminCookie, adminCsrf));
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(backend_.calls, std::vector<std::string>{"Halt by admin"});
    EXPECT_EQ(header(done, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(done, "Access-Control-Allow-Origin"), "");
}

TEST_F(DashboardHandlerTest, AnOrdersStoryIsAnsweredWhenTheJournalsReadEnds) {
    const auto [cookie, csrf] = signIn("read");
    // An init capture is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    auto story = [&, cookie = cookie](std::optional<Reply>& out) {
        WebRequest r = request("GET", "/v1/dash/order");
        r.query = "id=42";
        r.cookie = cookie;
        dash_->handle(r, [&out](const Reply& reply) { out = reply; }, [](const TokenEntry&, const std::string&) {});
    };
    std::optional<Reply> read, busy;
    story(read);
    // The backend holds the read, so handle returns without a reply. Answering the held callback
    // then produces the 200 body with the lines and the order id.
    EXPECT_FALSE(read) << "no answer before the read ends";
    ASSERT_EQ(backend_.stories.size(), 1u);
    EXPECT_EQ(backend_.stories[0].first, 42);
    backend_.stories[0].second(OrderStory{false, {"placed", "filled"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, R"({"lines":["placed","filled"],"orderId":42})");

    story(busy);
    // A busy answer becomes 503 with Retry-After 1 rather than an empty story.
    backend_.stories.back().second(OrderStory{true, {}});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(header(*busy, "Retry-After"), "1");
}

TEST_F(DashboardHandlerTest, SignInTakesNoAlertTokenAndSetsSecureOverHttps) {
    // An admin sign-in over HTTPS succeeds. The read token then gets a Secure cookie over HTTPS
    // and one without Secure over plain HTTP.
    EXPECT_NE(signIn("admin", true).first, "");
    WebRequest r = request("POST", "/v1/dash/signin", "{\"token\": \"" + secret_["read"] + "\"}");
    r.https = true;
    r.origin = "https://127.0.0.1:8787";
    EXPECT_NE(header(send(r), "Set-Cookie").find("; Secure"), std::string::npos);
    r.https = false;
    r.origin = "http://127.0.0.1:8787";
    EXPECT_EQ(header(send(r), "Set-Cookie").find("Secure"), std::string::npos);

    // An alert-scope token cannot open a session: it gets 401 and no cookie, the peer is reported
    // to the backend, and the secret is not echoed in the body.
    const Reply alert = send(request("POST", "/v1/dash/signin", "{\"token\": \"" + secret_["alert"] + "\"}"));
    EXPECT_EQ(alert.status, 401);
    EXPECT_EQ(header(alert, "Set-Cookie"), "");
    EXPECT_EQ(backend_.refused, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(alert.body.find(secret_["alert"]), std::string::npos);
}

TEST_F(DashboardHandlerTest, SigningOutEndsTheSessionAndItsConnections) {
    const auto [cookie, csrf] = signIn("read");
    WebRequest state = request("GET", "/v1/dash/session");
    state.cookie = cookie;
    EXPECT_EQ(send(state).status, 200);
    WebRequest out = request("POST", "/v1/dash/signout", "{}");
    out.cookie = cookie;
    out.csrf = csrf;
    EXPECT_EQ(send(out).status, 200);
    // Sign-out ends exactly one session through the callback, and the same cookie gets 401
    // afterwards.
    EXPECT_EQ(ended_.size(), 1u);
    EXPECT_EQ(send(state).status, 401);
}

TEST_F(DashboardHandlerTest, TheFilesAreServedWithTheirTypesAndEtags) {
    // The page is HTML whose CSP limits scripts to its own origin, with no inline script. Sending
    // its ETag back gives 304.
    const Reply page = send(request("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(header(page, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "no inline script";
    WebRequest again = request("GET", "/");
    again.ifNoneMatch = header(page, "ETag");
    EXPECT_EQ(send(again).status, 304);
    // Scripts under /dash/ get the JavaScript type, a path that climbs out with .. gets 404, and
    // the state API without a session gets 401.
    EXPECT_EQ(header(send(request("GET", "/dash/dashboard.js")), "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(send(request("GET", "/dash/../tokens")).status, 404);
    EXPECT_EQ(send(request("GET", "/v1/dash/state")).status, 401);
}

}  // namespace
}  // namespace ordrelay
