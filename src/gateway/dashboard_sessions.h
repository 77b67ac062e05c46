// The dashboard's sign-ins: a gateway token exchanged once for a session id
// that the browser keeps in an HttpOnly cookie. Only a SHA-256 of each id is
// kept here; a session is bound to the token it was made with (revoking the
// token ends it) and lasts 12 hours. Each has its own CSRF token, which every
// action must carry. No sockets, no clock of its own: network thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/token_store.h"

namespace ordrelay {

struct DashboardSession {
    std::string key;  // hex SHA-256 of the session id: what everything else names it by
    TokenEntry token;
    std::string csrf;
    std::chrono::steady_clock::time_point expires;
};

class DashboardSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours LIFETIME{12};
    // More than this and the oldest goes: sign-ins cannot fill the memory.
    static constexpr std::size_t MAX_SESSIONS = 512;

    struct Created {
        std::string id;  // for the cookie; never kept here
        const DashboardSession* session = nullptr;
    };
    // A new session for `token` (never an alert token: the caller checks).
    Created create(const TokenEntry& token, Clock::time_point now);
    // The session whose id this is, while it lasts; null otherwise.
    const DashboardSession* find(std::string_view id, Clock::time_point now);
    // The session under a key, while it lasts.
    bool alive(const std::string& key, Clock::time_point now) const;
    // Signs out; false when there was no such session.
    bool end(std::string_view id);
    // Ends the sessions of tokens no longer in `tokens` (revoked, or made
    // again under the same name) and those expired.
    void prune(const TokenStore& tokens, Clock::time_point now);
    std::size_t size() const { return sessions_.size(); }

    // The CSRF token presented matches the session's (constant time).
    static bool CsrfMatches(const DashboardSession& session, std::string_view presented);
    static std::string KeyOf(std::string_view id);

private:
    std::map<std::string, DashboardSession> sessions_;  // by key
};

// 32 random bytes as 64 hex digits (OpenSSL's generator); empty when it fails.
std::string RandomHex32();

}  // namespace ordrelay
