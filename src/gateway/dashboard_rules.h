// The browser-facing rules of the dashboard, free of sockets: the session
// cookie's attributes, reading a cookie, whether an action comes from the
// page's own origin, and the headers every dashboard answer carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordrelay {

inline constexpr const char* SESSION_COOKIE = "ordrelay_session";
inline constexpr const char* CSRF_HEADER = "X-CSRF-Token";

// The Set-Cookie value for a new session: HttpOnly, SameSite=Strict, 12 h,
// Secure whenever the browser's side is HTTPS.
std::string SessionCookie(std::string_view id, bool secure);
// The Set-Cookie value that removes it (signing out).
std::string ClearedSessionCookie(bool secure);
// The value of cookie `name` in a Cookie header; empty when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

// "http://host:port" or "https://...": the origin of the page the browser
// was given, as the Host header and the scheme of its side say.
std::string OwnOrigin(std::string_view host, bool https);

// Empty when a browser's request comes from our own page; otherwise why
// not. `fetchSite` is required for actions (Sec-Fetch-Site: same-origin);
// a WebSocket's handshake is judged by its Origin alone.
std::string CrossSiteRefusal(const std::optional<std::string>& origin, const std::optional<std::string>& fetchSite,
                             std::string_view host, bool https, bool requireFetchSite);

// Whether the browser's side of a request is HTTPS: our own TLS, or the
// trusted proxy (and it alone) saying X-Forwarded-Proto: https.
bool BrowserSideIsHttps(bool ownTls, std::string_view peer, std::string_view trustedProxy,
                        std::string_view forwardedProto);

// Content-Security-Policy (own scripts and styles only, nothing inline, no
// frames), X-Frame-Options: DENY and the like.
const std::vector<std::pair<std::string, std::string>>& PageSecurityHeaders();

}  // namespace ordrelay
