/*
 * Builds the dashboard's browser-facing strings and checks them, with no network code: session
 * cookie values for sign-in and sign-out, reading one cookie from a Cookie header, the page's own
 * origin and a same-origin test for requests, whether the browser's side is HTTPS, and a fixed
 * list of response security headers.
 */
#include "gateway/dashboard_rules.h"

namespace ordrelay {

std::string SessionCookie(std::string_view id, bool secure) {
    // Max-Age=43200 is 12 hours in seconds. Secure is appended only when the caller says the
    // browser's side is HTTPS.
    return std::string(SESSION_COOKIE) + "=" + std::string(id) + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

std::string ClearedSessionCookie(bool secure) {
    // Uses the same name, Path and SameSite as SessionCookie, with an empty value and Max-Age=0,
    // so the browser overwrites the stored cookie and drops it at once.
    return std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

// Splits on ';' and strips leading blanks from each pair. It matches the name exactly and trims
// trailing blanks from the value, and the first match wins. For example, "a=1; ordrelay_session=ab
// " gives "ab".
std::string CookieValue(std::string_view header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view pair = header.substr(at, end - at);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string_view value = pair.substr(eq + 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        at = end + 1;
    }
    return {};
}

std::string OwnOrigin(std::string_view host, bool https) {
    return std::string(https ? "https://" : "http://") + std::string(host);
}

std::string CrossSiteRefusal(const std::optional<std::string>& origin, const std::optional<std::string>& fetchSite,
                             std::string_view host, bool https, bool requireFetchSite) {
    if (!origin) return "the request names no Origin";
    if (host.empty() || *origin != OwnOrigin(host, https))
        return "Origin " + origin->substr(0, 80) + " is not this dashboard's";
    if (requireFetchSite && (!fetchSite || *fetchSite != "same-origin"))
        return "Sec-Fetch-Site is not same-origin";
    return {};
}

bool BrowserSideIsHttps(bool ownTls, std::string_view peer, std::string_view trustedProxy,
                        std::string_view forwardedProto) {
    if (ownTls) return true;
    if (trustedProxy.empty() || peer != trustedProxy) return false;
    while (!forwardedProto.empty() && (forwardedProto.front() == ' ' || forwardedProto.front() == '\t'))
        forwardedProto.remove_prefix(1);
    while (!forwardedProto.empty() && (forwardedProto.back() == ' ' || forwardedProto.back() == '\t'))
        forwardedProto.remove_suffix(1);
    // Only the trusted proxy's header counts, after its blanks are trimmed, and only lowercase
    // "https" matches.
    return forwardedProto == "https";
}

const std::vector<std::pair<std::string, std::string>>& PageSecurityHeaders() {
    // A function-local static, built once on the first call and shared by every caller after that.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

}  // namespace ordrelay
