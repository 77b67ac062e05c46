// The gateway's counting limits, free of sockets and clocks of their own:
// calls per second per token, and how many connections a listener holds
// (in all, per peer address, and not yet authenticated).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace ordrelay {

// A token bucket per name: `perSecond` calls a second, and a burst of as
// many again.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimiter(double perSecond) : perSecond_(perSecond) {}

    // Zero when the call may go (and is counted); otherwise how long until
    // one may, in whole seconds, at least 1 (for Retry-After).
    int take(const std::string& name, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point last;
    };
    double perSecond_;
    std::map<std::string, Bucket> buckets_;
};

class ConnectionLimits {
public:
    enum class Verdict { Admitted, Full, PeerFull, UnauthenticatedFull };

    ConnectionLimits(std::size_t total, std::size_t perPeer, std::size_t unauthenticated)
        : total_(total), perPeer_(perPeer), unauthenticated_(unauthenticated) {}

    // A new connection starts unauthenticated. `exemptPeer` (a trusted
    // proxy, whose connections carry many clients) skips the per-peer bound.
    Verdict admit(const std::string& peer, bool exemptPeer = false);
    // Its first good token; counted once.
    void authenticated();
    void release(const std::string& peer, bool wasAuthenticated);

    std::size_t open() const { return open_; }
    std::size_t unauthenticatedOpen() const { return unauthOpen_; }

private:
    std::size_t total_, perPeer_, unauthenticated_;
    std::size_t open_ = 0, unauthOpen_ = 0;
    std::map<std::string, std::size_t> perPeerOpen_;
};

}  // namespace ordrelay

namespace ordrelay {

// Failed dashboard sign-ins per address: after FAILURES within WINDOW, the
// address waits until the oldest of them is WINDOW old.
class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FAILURES = 5;
    static constexpr std::chrono::seconds WINDOW{60};

    // Zero when a sign-in may be tried; otherwise whole seconds to wait (at least 1).
    int wait(const std::string& peer, Clock::time_point now);
    void failed(const std::string& peer, Clock::time_point now);

private:
    std::map<std::string, std::vector<Clock::time_point>> failures_;
};

}  // namespace ordrelay
