/*
 * Parses and checks the gateway's listen settings. ParseEndpoint splits ADDRESS:PORT or
 * [ADDRESS]:PORT into a numeric host and a port, and IsLoopbackAddress tells whether a host stays
 * on this machine. CheckGatewayConfig uses both to refuse listeners off loopback without TLS, and
 * it also refuses a trusted proxy that is not a numeric address. DefaultAlertKeyPath finds the
 * alert key database's location from the environment.
 */
#include "gateway/gateway_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace ordrelay {

std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string* error) {
    // Sets `error` to the input, cut to 80 characters, followed by the reason.
    auto fail = [&](const std::string& why) -> std::optional<Endpoint> {
        if (error) *error = "\"" + text.substr(0, 80) + "\" " + why;
        return std::nullopt;
    };
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // Brackets hold IPv6 addresses: "[::1]:8787" gives host "::1" and port "8787". A ']' that
        // is not followed by ':' fails.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("is not [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Without brackets exactly one ':' is allowed, so an unbracketed IPv6 address such as
        // "::1:80" is refused.
        if (colon == std::string::npos || text.find(':') != colon) return fail("is not ADDRESS:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host == "localhost") host = "127.0.0.1";
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1)
        return fail("does not name a numeric address");
    // A limit of five digits keeps strtol in range. "0" passes and asks for any free port.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return fail("has no port number");
    const long p = std::strtol(port.c_str(), nullptr, 10);
    if (p > 65535) return fail("has a port number over 65535");
    return Endpoint{host, static_cast<unsigned short>(p)};
}

bool IsLoopbackAddress(const std::string& host) {
    unsigned char buf[16];
    // Any IPv4 address whose first byte is 127 counts as loopback.
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
        static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(buf, loop6, 16) == 0) return true;
        // An IPv6 address counts when it equals loop6, or when its first 12 bytes equal mapped and
        // its next byte is 127.
        return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
    }
    return false;
}

std::string CheckGatewayConfig(const GatewayConfig& config) {
    const bool tls = !config.certificate.empty() && !config.key.empty();
    // TLS is on only when both Certificate and Key are set. Setting one without the other is
    // refused.
    if (config.certificate.empty() != config.key.empty())
        return "Gateway: Certificate= and Key= go together; the gateway is not started";
    for (const auto& [name, value] : {std::pair{"Listen", &config.listen}, std::pair{"AlertListen", &config.alertListen}}) {
        if (value->empty()) continue;
        std::string why;
        const auto endpoint = ParseEndpoint(*value, &why);
        if (!endpoint) return std::string("Gateway: ") + name + "=" + why + "; the gateway is not started";
        if (!tls && !IsLoopbackAddress(endpoint->host))
            return std::string("Gateway: ") + name + "=" + *value +
                   " is not a loopback address and needs Certificate= and Key= (TLS); the gateway is not started";
    }
    if (!config.trustedProxy.empty()) {
        unsigned char buf[16];
        if (inet_pton(AF_INET, config.trustedProxy.c_str(), buf) != 1 &&
            inet_pton(AF_INET6, config.trustedProxy.c_str(), buf) != 1)
            return "Gateway: TrustedProxy=" + config.trustedProxy.substr(0, 80) +
                   " is not a numeric address; the gateway is not started";
    }
    return {};
}

std::string DefaultAlertKeyPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // XDG_DATA_HOME is used only when it is an absolute path. Otherwise the base is HOME followed
    // by /.local/share.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/Ordrelay/alert-keys.sqlite3";
}

}  // namespace ordrelay
