/*
 * Keeps dashboard sessions in a map keyed by the hex SHA-256 of each random id, so the raw id goes
 * only to the caller for the cookie. create makes the id and a CSRF token and evicts sessions when
 * the map is full. find checks the id's form, hashes it and drops the session if it has expired.
 * alive and prune let the gateway end sessions whose time or token is gone. CsrfMatches compares
 * the presented token in constant time.
 */
#include "gateway/dashboard_sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace ordrelay {

std::string RandomHex32() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return HexOf(bytes, sizeof bytes);
}

std::string DashboardSessions::KeyOf(std::string_view id) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), d);
    return HexOf(d, sizeof d);
}

DashboardSessions::Created DashboardSessions::create(const TokenEntry& token, Clock::time_point now) {
    Created out;
    const std::string id = RandomHex32();
    const std::string csrf = RandomHex32();
    // If the random source fails, the result is an empty Created whose session pointer stays null.
    if (id.empty() || csrf.empty()) return out;
    // Every session gets the same LIFETIME, so the earliest expiry is the oldest sign-in. At 512
    // sessions one is removed, which leaves room for the new one.
    while (sessions_.size() >= MAX_SESSIONS) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.expires < oldest->second.expires) oldest = it;
        sessions_.erase(oldest);
    }
    DashboardSession s;
    s.key = KeyOf(id);
    s.token = token;
    s.csrf = csrf;
    s.expires = now + LIFETIME;
    auto [it, fresh] = sessions_.insert_or_assign(s.key, std::move(s));
    (void)fresh;
    out.id = id;
    out.session = &it->second;
    return out;
}

const DashboardSession* DashboardSessions::find(std::string_view id, Clock::time_point now) {
    // Ids are 64 hex digits; anything else is no session (and is not hashed).
    if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return nullptr;
    // Looked up by the hash of the id: the map's comparisons see only hashes.
    auto it = sessions_.find(KeyOf(id));
    if (it == sessions_.end()) return nullptr;
    // An expired session is removed here when it is looked up, not only by prune.
    if (now >= it->second.expires) {
        sessions_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool DashboardSessions::alive(const std::string& key, Clock::time_point now) const {
    auto it = sessions_.find(key);
    return it != sessions_.end() && now < it->second.expires;
}

bool DashboardSessions::end(std::string_view id) {
    // Only the length is checked before hashing. A malformed id just hashes to a key that is not
    // in the map.
    if (id.size() != 64) return false;
    return sessions_.erase(KeyOf(id)) > 0;
}

void DashboardSessions::prune(const TokenStore& tokens, Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now >= it->second.expires || !tokens.contains(it->second.token))
            it = sessions_.erase(it);
        else
            ++it;
    }
}

bool DashboardSessions::CsrfMatches(const DashboardSession& session, std::string_view presented) {
    // Tokens of different lengths, or an empty token, fail before the byte comparison.
    if (presented.size() != session.csrf.size() || presented.empty()) return false;
    return CRYPTO_memcmp(presented.data(), session.csrf.data(), presented.size()) == 0;
}

}  // namespace ordrelay
