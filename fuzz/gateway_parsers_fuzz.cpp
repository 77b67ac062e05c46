// The gateway's parsers on untrusted bytes: a call's JSON arguments for
// every method, a chart alert's body and its checks, listen addresses,
// alert times and the dashboard's cookie and origin checks. Each must answer (accept or say why), never crash or hang;
// what it accepts must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/alert_request.h"
#include "gateway/dashboard_rules.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_json.h"

namespace {

using namespace ordrelay;

// Traps at once on a broken property, printing nothing; the text only names the property where it
// is checked.
void check(bool ok, const char* what) {
    if (!ok) {
        __builtin_trap();
    }
    (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the parser, and the rest of the input is the text it reads.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto& methods = AutomationMethods();
    // Values 0 to 2 of data[0] % 4 pick their own case, and 3 splits on the next bit: data[0] = 3
    // gives 3 (the default, alert times), and data[0] = 7 gives 4 (the browser headers).
    switch (data[0] % 4 == 3 ? 3 + (data[0] / 4) % 2 : data[0] % 4) {
        case 0: {
            // Case 0 needs data[0] to be a multiple of 4, so its higher bits choose the method:
            // data[0] = 8 gives index 2 modulo the method count.
            const MethodSpec& m = methods[(data[0] / 4) % methods.size()];
            std::vector<AutomationValue> args;
            std::string error;
            if (ArgumentsFromJson(m, text, args, error)) {
                check(args.size() <= m.params.size(), "no more arguments than parameters");
                check(args.size() >= m.requiredCount(), "every required argument");
            } else {
                // rfind at position 0 holds only when the error begins with the method's name.
                check(error.rfind(m.name, 0) == 0, "an error names the method");
            }
            break;
        }
        case 1: {
            AlertRequest alert;
            std::string error;
            if (ParseAlert(text, alert, error)) {
                // The alert is checked against the clock's current time, with a single known chart
                // symbol.
                static const std::map<std::string, std::string> symbols{{"ES1!", "ES-GLOBEX-FUT-USD-202703"}};
                const std::string reason = CheckAlert(alert, symbols, std::chrono::system_clock::now(),
                                                      std::chrono::seconds(60));
                if (reason.empty()) {
                    check(!alert.key.empty() && !alert.instrument.empty(), "an accepted alert has a key and instrument");
                    check(alert.action != "buy" || alert.quantity > 0, "a buy has a quantity");
                }
            } else {
                check(!error.empty(), "a refusal says why");
            }
            break;
        }
        case 2: {
            std::string error;
            // The loopback test runs only on an address the parser accepted, and the config check
            // takes the same text as its listen setting.
            if (const auto e = ParseEndpoint(std::string(text), &error)) (void)IsLoopbackAddress(e->host);
            GatewayConfig config;
            config.listen = std::string(text);
            (void)CheckGatewayConfig(config);
            break;
        }
        case 4: {
            // A browser's Cookie, Origin and X-Forwarded-Proto headers.
            const std::string value = CookieValue(text, SESSION_COOKIE);
            // An empty value passes the second test, since any text contains the empty string.
            check(value.find(';') == std::string::npos && text.find(value) != std::string_view::npos,
                  "a cookie's value is a piece of the header");
            const std::string host = "127.0.0.1:8787";
            // An empty refusal means the request may act.
            if (CrossSiteRefusal(std::string(text), std::string("same-origin"), host, false, true).empty())
                check(text == "http://" + host, "only the page's own origin acts");
            (void)BrowserSideIsHttps(false, "127.0.0.1", "127.0.0.1", text);
            break;
        }
        default: {
            std::int64_t seconds = 0;
            (void)ParseAlertTime(text, seconds);
            break;
        }
    }
    return 0;
}
