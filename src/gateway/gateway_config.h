// How the gateway listens and what it allows, read from `[Gateway]` and
// `[AlertSymbols]` by the composition and handed over as a plain struct.
// CheckGatewayConfig says why a configuration must not start: any address
// other than loopback without a certificate and a key.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordrelay {

struct GatewayLimits {
    std::size_t headerBytes = 8 * 1024;
    std::size_t bodyBytes = 64 * 1024;
    std::chrono::milliseconds requestTime{30000};  // from a request's first byte to its last
    std::chrono::milliseconds idleTime{60000};     // a kept-alive connection with no request
    std::size_t connections = 64;                  // per listener
    std::size_t connectionsPerPeer = 8;
    std::size_t unauthenticated = 16;              // connections that have not yet shown a good token
    double callsPerSecond = 20;                    // per token; as many again may come at once
    std::size_t eventBacklogBytes = 1024 * 1024;   // a WebSocket reader this far behind is closed
    std::chrono::milliseconds alertAnswer{2500};   // an alert is answered by then, done or not
    std::chrono::seconds alertClockSkew{60};
};

struct GatewayConfig {
    std::string listen;       // "127.0.0.1:8787"; empty: no API listener
    std::string alertListen;  // for /v1/alert alone; empty: none
    std::string certificate;  // PEM files; both or neither
    std::string key;
    std::string trustedProxy;  // the one address whose X-Forwarded-For/-Proto are believed
    std::map<std::string, std::string> alertSymbols;  // chart symbol -> ticker
    std::string tokenFile;     // empty: TokenStore::DefaultPath()
    std::string alertKeyFile;  // empty: $XDG_DATA_HOME/Ordrelay/alert-keys.sqlite3
    GatewayLimits limits;
    // Entries that were set wrong and what was used instead, for the log.
    std::vector<std::string> settingProblems;
};

struct Endpoint {
    std::string host;  // numeric address, IPv6 without brackets
    unsigned short port = 0;
};

// "127.0.0.1:8787", "[::1]:8787", "localhost:8787" (as 127.0.0.1); port 0
// asks for any free port. Null with `error` set otherwise.
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string* error);
bool IsLoopbackAddress(const std::string& host);

// Empty when the configuration may start; otherwise why not, as the log
// should say it.
std::string CheckGatewayConfig(const GatewayConfig& config);

std::string DefaultAlertKeyPath();

}  // namespace ordrelay
