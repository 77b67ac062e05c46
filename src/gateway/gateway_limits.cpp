#include "gateway/gateway_limits.h"

#include <algorithm>
#include <cmath>

namespace ordrelay {

int RateLimiter::take(const std::string& name, Clock::time_point now) {
    const double burst = std::max(1.0, perSecond_ * 2);
    auto [it, fresh] = buckets_.try_emplace(name);
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        b.tokens = std::min(burst, b.tokens + std::max(0.0, elapsed) * perSecond_);
    }
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return 0;
    }
    if (perSecond_ <= 0) return 60;
    return std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / perSecond_)));
}

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string& peer, bool exemptPeer) {
    if (open_ >= total_) return Verdict::Full;
    if (unauthOpen_ >= unauthenticated_) return Verdict::UnauthenticatedFull;
    std::size_t& mine = perPeerOpen_[peer];
    if (!exemptPeer && mine >= perPeer_) {
        if (mine == 0) perPeerOpen_.erase(peer);
        return Verdict::PeerFull;
    }
    ++mine;
    ++open_;
    ++unauthOpen_;
    return Verdict::Admitted;
}

void ConnectionLimits::authenticated() {
    if (unauthOpen_ > 0) --unauthOpen_;
}

void ConnectionLimits::release(const std::string& peer, bool wasAuthenticated) {
    if (open_ > 0) --open_;
    if (!wasAuthenticated && unauthOpen_ > 0) --unauthOpen_;
    auto it = perPeerOpen_.find(peer);
    if (it != perPeerOpen_.end() && --it->second == 0) perPeerOpen_.erase(it);
}

}  // namespace ordrelay
