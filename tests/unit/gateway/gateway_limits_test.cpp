/*
 * Checks the gateway's admission controls and endpoint parsing. A per-token rate limiter is driven
 * by explicit time points, so nothing sleeps. A connection counter applies three caps: total, per
 * peer, and connections still waiting to authenticate. Endpoint parsing decides the loopback rule
 * that CheckGatewayConfig enforces on the listen addresses.
 */
#include "gateway/gateway_limits.h"

#include <gtest/gtest.h>

#include "gateway/gateway_config.h"

namespace ordrelay {
namespace {

// At a rate of 5 the bucket holds a burst of 10 at one instant, after which take returns a wait of
// at least 1. 250 ms later, 5 a second × 0.25 s refills 1.25 tokens: one take succeeds and the
// next must wait again.
TEST(RateLimiterTest, AllowsABurstThenAsksToWaitPerToken) {
    RateLimiter limiter(5);
    const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter.take("a", t0), 0) << i;
    EXPECT_GE(limiter.take("a", t0), 1);
    EXPECT_EQ(limiter.take("b", t0), 0) << "another token has its own bucket";
    EXPECT_EQ(limiter.take("a", t0 + std::chrono::milliseconds(250)), 0) << "refills at 5 a second";
    EXPECT_GE(limiter.take("a", t0 + std::chrono::milliseconds(250)), 1);
}

TEST(ConnectionLimitsTest, TotalPerPeerAndUnauthenticated) {
    // The verdicts below show the arguments as total 5, per peer 2, unauthenticated 3. p1 is
    // refused a third slot. After p1, p1 and p2, three are waiting, so p3 is refused. Two
    // authenticated() calls free two of those waiting slots.
    ConnectionLimits limits(5, 2, 3);
    using V = ConnectionLimits::Verdict;
    EXPECT_EQ(limits.admit("p1"), V::Admitted);
    EXPECT_EQ(limits.admit("p1"), V::Admitted);
    EXPECT_EQ(limits.admit("p1"), V::PeerFull);
    EXPECT_EQ(limits.admit("p2"), V::Admitted);
    EXPECT_EQ(limits.admit("p3"), V::UnauthenticatedFull) << "three wait for a token already";
    limits.authenticated();
    limits.authenticated();
    EXPECT_EQ(limits.admit("p3"), V::Admitted);
    EXPECT_EQ(limits.admit("p4"), V::Admitted);
    EXPECT_EQ(limits.open(), 5u);
    EXPECT_EQ(limits.admit("p5"), V::Full);
    // Releasing an authenticated connection frees a total slot but no waiting slot, so p5 is now
    // refused for the unauthenticated cap. Releasing p4, still unauthenticated, frees both kinds
    // of slot.
    limits.release("p1", true);
    EXPECT_EQ(limits.admit("p5"), V::UnauthenticatedFull);
    limits.release("p4", false);
    EXPECT_EQ(limits.admit("p1"), V::Admitted);

    ConnectionLimits proxied(10, 1, 10);
    EXPECT_EQ(proxied.admit("proxy"), V::Admitted);
    EXPECT_EQ(proxied.admit("proxy"), V::PeerFull);
    // Passing true lifts the per-peer cap that refused the second connection just above.
    EXPECT_EQ(proxied.admit("proxy", true), V::Admitted) << "a trusted proxy carries many clients";
}

TEST(GatewayConfigTest, EndpointsAndTheLoopbackRule) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1:8787", true, "127.0.0.1", 8787, true},
                          Case{"localhost:0", true, "127.0.0.1", 0, true},
                          Case{"[::1]:443", true, "::1", 443, true},
                          Case{"127.9.9.9:80", true, "127.9.9.9", 80, true},
                          Case{"0.0.0.0:8787", true, "0.0.0.0", 8787, false},
                          Case{"[::ffff:127.0.0.1]:1", true, "::ffff:127.0.0.1", 1, true},
                          Case{"example.com:80", false, "", 0, false},
                          Case{"127.0.0.1", false, "", 0, false},
                          Case{"127.0.0.1:70000", false, "", 0, false},
                          Case{"::1:80", false, "", 0, false},
                          Case{"127.0.0.1:-1", false, "", 0, false}}) {
        std::string error;
        const auto e = ParseEndpoint(c.text, &error);
        ASSERT_EQ(e.has_value(), c.ok) << c.text << " " << error;
        if (!e) continue;
        EXPECT_EQ(e->host, c.host);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(IsLoopbackAddress(e->host), c.loopback) << c.text;
    }

    GatewayConfig config;
    config.listen = "127.0.0.1:8787";
    EXPECT_EQ(CheckGatewayConfig(config), "");
    // A listen address that is not loopback needs both Certificate and Key. Giving one alone fails
    // with "go together", and a host name as TrustedProxy yields an error.
    config.alertListen = "0.0.0.0:443";
    EXPECT_NE(CheckGatewayConfig(config).find("AlertListen=0.0.0.0:443 is not a loopback address and needs Certificate= and Key="),
              std::string::npos);
    config.certificate = "cert.pem";
    EXPECT_NE(CheckGatewayConfig(config).find("go together"), std::string::npos);
    config.key = "key.pem";
    EXPECT_EQ(CheckGatewayConfig(config), "");
    config.trustedProxy = "proxy.example";
    EXPECT_NE(CheckGatewayConfig(config), "");
}

}  // namespace
}  // namespace ordrelay
