/*
 * Counts and refuses without sockets or clocks of its own: every call is given the time to judge
 * by. RateLimiter refills one token bucket per name from the time passed since that name's last
 * call. ConnectionLimits keeps running totals that admit raises and that authenticated and release
 * lower. SignInThrottle keeps at most FAILURES recent failure times per peer and derives a wait
 * from the oldest of them.
 */
#include "gateway/gateway_limits.h"

#include <algorithm>
#include <cmath>

namespace ordrelay {

int RateLimiter::take(const std::string& name, Clock::time_point now) {
    // The burst is twice the rate and never below 1. At perSecond 0.5 the bucket holds 1 token; at
    // 3 it holds 6.
    const double burst = std::max(1.0, perSecond_ * 2);
    auto [it, fresh] = buckets_.try_emplace(name);
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        // The refill is capped at the burst, and a clock reading earlier than the last adds
        // nothing. Example: at rate 2, 0.3 tokens and 0.5 s passed give 1.3, so the call goes and
        // 0.3 is left.
        b.tokens = std::min(burst, b.tokens + std::max(0.0, elapsed) * perSecond_);
    }
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return 0;
    }
    // A rate of zero or less never refills, so the answer is a fixed 60 seconds.
    if (perSecond_ <= 0) return 60;
    // This is the time to one whole token, rounded up. With 0.4 tokens at rate 0.5, (1 - 0.4) /
    // 0.5 = 1.2, which gives 2.
    return std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / perSecond_)));
}

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string& peer, bool exemptPeer) {
    if (open_ >= total_) return Verdict::Full;
    if (unauthOpen_ >= unauthenticated_) return Verdict::UnauthenticatedFull;
    std::size_t& mine = perPeerOpen_[peer];
    if (!exemptPeer && mine >= perPeer_) {
        // operator[] has just inserted a zero count. Mine can be 0 here only when perPeer_ is 0,
        // and erasing it leaves no entry for a peer that was never admitted.
        if (mine == 0) perPeerOpen_.erase(peer);
        return Verdict::PeerFull;
    }
    ++mine;
    ++open_;
    ++unauthOpen_;
    return Verdict::Admitted;
}

void ConnectionLimits::authenticated() {
    // The guard keeps the counter from wrapping below zero.
    if (unauthOpen_ > 0) --unauthOpen_;
}

void ConnectionLimits::release(const std::string& peer, bool wasAuthenticated) {
    if (open_ > 0) --open_;
    // Only a connection that never authenticated still holds an unauthenticated slot.
    if (!wasAuthenticated && unauthOpen_ > 0) --unauthOpen_;
    auto it = perPeerOpen_.find(peer);
    // The peer's entry goes when its last connection closes, so the map holds only peers with open
    // connections.
    if (it != perPeerOpen_.end() && --it->second == 0) perPeerOpen_.erase(it);
}

}  // namespace ordrelay

namespace ordrelay {

int SignInThrottle::wait(const std::string& peer, Clock::time_point now) {
    auto it = failures_.find(peer);
    if (it == failures_.end()) return 0;
    auto& times = it->second;
    // Failures WINDOW old or older no longer count.
    std::erase_if(times, [&](Clock::time_point t) { return now - t >= WINDOW; });
    if (times.empty()) {
        failures_.erase(it);
        return 0;
    }
    if (static_cast<int>(times.size()) < FAILURES) return 0;
    // This is the time until the oldest counted failure reaches WINDOW, rounded up to whole
    // seconds.
    const auto left = std::chrono::ceil<std::chrono::seconds>(times.front() + WINDOW - now).count();
    return left < 1 ? 1 : static_cast<int>(left);
}

void SignInThrottle::failed(const std::string& peer, Clock::time_point now) {
    // Bounded: a flood of addresses forgets the quietest first.
    if (failures_.size() > 4096 && !failures_.count(peer)) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            std::erase_if(it->second, [&](Clock::time_point t) { return now - t >= WINDOW; });
            // Addresses with no failures left in WINDOW are dropped first.
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
        // If none had expired, the entry with the smallest address in key order goes.
        if (failures_.size() > 4096) failures_.erase(failures_.begin());
    }
    auto& times = failures_[peer];
    times.push_back(now);
    // Only the FAILURES newest times are kept, so front() is always the oldest of those.
    if (times.size() > static_cast<std::size_t>(FAILURES)) times.erase(times.begin());
}

}  // namespace ordrelay
