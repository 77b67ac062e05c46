/*
 * Text helpers of the control interface: two decoders that turn the byte notations of raw and
 * rawhex into bytes, a tokenizer that peels words off a command line, and the command reference.
 * Both decoders clear out first and append as they go. They stop at the first malformed input with
 * a reason in error, so out may hold a partial result when they return false.
 */
#include "twsim/control.h"

#include <cctype>

namespace twsim {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Both decoders test for -1 with < 0. They also use it as the value when a digit would lie
    // past the end of the text.
    return -1;
}

}  // namespace

bool decodeEscaped(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Advancing here consumes the escape letter, so a backslash as the last character is an
        // error rather than a literal.
        if (++i >= text.size()) {
            error = "lone backslash at the end";
            return false;
        }
        switch (text[i]) {
            // The NUL byte stays in out, because std::string holds embedded zeros.
            case '0': out += '\0'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                // Each digit is bounds-checked on its own, so a truncated "\x4" at the end fails
                // instead of reading past the text.
                const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    error = "\\x needs two hex digits";
                    return false;
                }
                out += static_cast<char>(hi * 16 + lo);
                // This moves i onto the second digit so that the loop's ++i passes it. For
                // example, "\x4F" appends 4*16+15 = 79.
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + text[i];
                return false;
        }
    }
    return true;
}

bool decodeHex(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        // Blanks may sit only between pairs. "4 1" fails because the blank is read as the low
        // digit, and an odd count of digits fails on the last one. Empty or all-blank text gives
        // an empty out and true.
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            error = "expected pairs of hex digits";
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// With rest "  error all 5 text", this returns "error" and leaves "all 5 text". The remainder
// keeps its inner blanks, so a caller can take it whole as one argument. An empty or all-blank
// rest yields "" and becomes empty itself.
std::string nextWord(std::string& rest) {
    std::size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    std::size_t e = b;
    while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
    std::string word = rest.substr(b, e - b);
    std::size_t n = e;
    while (n < rest.size() && std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
    rest.erase(0, n);
    return word;
}

const std::vector<std::string>& controlHelp() {
    // Built once, on the first call, and returned by reference for the rest of the program. main
    // also prints these lines under --help.
    static const std::vector<std::string> lines = {
        "Control commands (one per line, on standard input or the --control-port connection).",
        "Every command answers with zero or more data lines and then one last line:",
        "\"ok\" or \"error: <reason>\". TARGET is a client id or \"all\" (\"all\" also",
        "covers connections still in the handshake).",
        "  help                         this text",
        "  clients                      lines \"client <conn> <clientId|-> <ready|handshake> <serverVersion>\"",
        "  book                         the order book, fills and positions (format below)",
        "  drop TARGET                  close the client's connection at once",
        "  refuse on|off                on: stop listening (new connections are refused);",
        "                               off: listen again on the same port",
        "  error TARGET ID CODE TEXT    send an error message (id, code, text up to the line's end)",
        "  raw TARGET BYTES             send bytes; escapes \\0 \\n \\r \\t \\\\ \\xHH",
        "  rawhex TARGET HEX            send bytes given as hex pairs (blanks ignored)",
        "  split TARGET                 write the next message (or raw bytes) one byte per write",
        "  stall TARGET MS              neither read from nor write to the client for MS ms",
        "  price SYMBOL PRICE           set a symbol's price; orders that cross fill",
        "  walk on|off                  resume or pause the random walk of all prices",
        "  version V                    announce server version V to connections made from now on",
        "  ibreset SECONDS [--data-lost]  IB's servers away for SECONDS: 1100 now, reports of fills",
        "                               held back, then sent and 1102 (1101 with --data-lost); a",
        "                               running one ends SECONDS from now instead (0: at once)",
        "  compete SECONDS              a competing session: 1100 until it ends, then 1102",
        "  restart SECONDS              TWS restarts: every socket and the port closed for SECONDS;",
        "                               orders, fills and ids kept, untransmitted orders lost",
        "  relogin SECONDS              the same, for a fresh login (meant to be hours)",
        "  portreset                    1300 to every client, then its connection closed",
        "  calendar                     the simulated day and time (with --day-seconds)",
        "  quit                         end the simulator",
        "book lines (blank-separated; an empty value is \"-\", blanks inside values are \"_\"):",
        "  order <clientId> <orderId> <status> <filled> <remaining> <action> <totalQty> <type> <symbol>",
        "        <account> <avgFillPrice> <permId>        status: Inactive|PreSubmitted|Submitted|Filled|Cancelled",
        "  terms <clientId> <orderId> <tif> <goodTillDate> <goodAfterTime>",
        "  prices <clientId> <orderId> <lmtPrice> <auxPrice>",
        "  exec <execId> <clientId> <orderId> <BOT|SLD> <shares> <price> <symbol> <account>",
        "  position <account> <symbol> <secType> <quantity> <avgCost>",
        "Orders come sorted by client id and order id, fills in the order they happened,",
        "positions by account and symbol.",
    };
    return lines;
}

}  // namespace twsim
