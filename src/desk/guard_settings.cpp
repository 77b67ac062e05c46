/*
 * Turns the [Guard] section into GuardSettings plus a list of error lines. ParseGuardSettingsText
 * splits the text into Name=Value entries and records each line without "=" as an error. It then
 * hands the entries to ParseGuardSettings, which sends each trimmed name to one Reader method.
 * Reader only holds a reference to the result, so every method's errors land in one list, in entry
 * order. A bad or "off" value leaves its field as it was, and a later entry of the same name
 * overwrites an earlier one.
 */
#include "desk/guard_settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "desk/guard_types.h"
#include "desk/ticker.h"
#include "protocol/ascii_case.h"

namespace ordrelay {

namespace {

// Strips only spaces, tabs and carriage returns, so a "\r" from CRLF line endings never reaches
// the number parsers; any other whitespace is kept and makes the value fail to parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// ASCII-only: bytes outside a-z pass unchanged.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Callers return before parsing when this holds, so an empty or "off" (any case) value leaves the
// optional as it was.
bool isOff(std::string_view v) { return v.empty() || equalsIgnoreCase(v, "off"); }

// Whole text must be the number: "50,000" or "1e400" is refused, not half read.
std::optional<double> toDouble(std::string_view v) {
    double d = 0.0;
    // from_chars ignores the locale, so only a full stop is a decimal point. Overflow shows up in
    // ec; isfinite also rejects "inf" and "nan", which from_chars accepts.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc{} || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<long long> toInt(std::string_view v) {
    long long n = 0;
    // from_chars takes no leading '+', so "+5" is an error, as is "5 " with inner trailing text.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// Each method reads one value into a GuardSettings field or appends an error naming the entry, the
// value and what was expected.
class Reader {
public:
    explicit Reader(GuardSettingsResult& r) : r_(r) {}

    void error(const std::string& name, std::string_view value, const std::string& expected) {
        r_.errors.push_back("[Guard] " + name + "=" + std::string(value) + ": " + expected);
    }

    // A whole number from `least` up.
    void count(const std::string& name, std::string_view v, std::optional<int>& out, int least = 1) {
        if (isOff(v)) return;
        const auto n = toInt(v);
        // The number is parsed as long long so that a value such as 3000000000 is reported here
        // instead of wrapping in the cast below.
        if (!n || *n < least || *n > std::numeric_limits<int>::max()) {
            error(name, v, "expected a whole number of " + std::to_string(least) +
                               " or more (leave it empty to turn the rule off)");
            return;
        }
        out = static_cast<int>(*n);
    }

    // A number above 0, with a full stop for decimals and no grouping.
    void amount(const std::string& name, std::string_view v, std::optional<double>& out) {
        if (isOff(v)) return;
        const auto d = toDouble(v);
        if (!d || *d <= 0.0) {
            error(name, v, "expected a number above 0 such as 50000 or 2.5, without grouping "
                           "(leave it empty to turn the rule off)");
            return;
        }
        out = *d;
    }

    void flag(const std::string& name, std::string_view v, bool& out) {
        // Unlike count and amount, an empty value here sets the flag to false instead of leaving
        // it alone.
        if (v.empty() || v == "0" || equalsIgnoreCase(v, "false") || equalsIgnoreCase(v, "off")) {
            out = false;
        } else if (v == "1" || equalsIgnoreCase(v, "true") || equalsIgnoreCase(v, "on")) {
            out = true;
        } else {
            error(name, v, "expected 1 or 0");
        }
    }

    // "1000", "1000, ESZ0-GLOBEX-FUT:5", "IBM:200": a limit for every
    // instrument and limits of single instruments.
    void positions(const std::string& name, std::string_view v, GuardSettings& s) {
        if (isOff(v)) return;
        std::size_t start = 0;
        // "<=" lets the text after the last comma be read. For "1000, IBM:200," the items are
        // "1000" (the limit for every instrument), "IBM:200" and a trailing empty item that is
        // skipped.
        while (start <= v.size()) {
            std::size_t comma = v.find(',', start);
            if (comma == std::string_view::npos) comma = v.size();
            const std::string_view item = trim(v.substr(start, comma - start));
            start = comma + 1;
            if (item.empty()) continue;
            // The split is at the last colon, so everything before it is the ticker and only the
            // final part must be the number.
            const std::size_t colon = item.rfind(':');
            const std::string_view number = trim(colon == std::string_view::npos ? item : item.substr(colon + 1));
            const auto n = toInt(number);
            if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) {
                error(name, v, "expected a whole number of 0 or more, or TICKER:number, in \"" +
                                   std::string(item) + "\"");
                // A bad item adds an error, but the remaining items are still read.
                continue;
            }
            if (colon == std::string_view::npos) {
                s.maxPosition = static_cast<int>(*n);
            } else {
                const std::string_view ticker = trim(item.substr(0, colon));
                if (ticker.empty()) {
                    error(name, v, "a ticker is missing before \":\" in \"" + std::string(item) + "\"");
                    continue;
                }
                Contract c;
                ParseTicker(ticker, c);
                // Keyed by InstrumentKey, the same key the desk uses for positions, so the guard
                // can look the limit up by it.
                s.maxPositionFor[InstrumentKey(c)] = static_cast<int>(*n);
            }
        }
    }

    void symbols(std::string_view v, GuardSettings& s) {
        if (isOff(v)) return;
        std::vector<std::string> list;
        std::size_t start = 0;
        while (start <= v.size()) {
            std::size_t comma = v.find(',', start);
            if (comma == std::string_view::npos) comma = v.size();
            const std::string_view item = trim(v.substr(start, comma - start));
            if (!item.empty()) list.push_back(upper(item));
            start = comma + 1;
        }
        // A value such as "," yields an empty list that is still set, not off.
        s.symbols = std::move(list);
    }

private:
    GuardSettingsResult& r_;
};

}  // namespace

GuardSettingsResult ParseGuardSettings(const std::vector<std::pair<std::string, std::string>>& entries) {
    using namespace guard_keys;
    GuardSettingsResult r;
    Reader in(r);
    GuardSettings& s = r.settings;
    // Names are matched exactly after trimming, so "maxorderquantity" falls through to "no such
    // entry".
    for (const auto& [rawName, rawValue] : entries) {
        const std::string name(trim(rawName));
        const std::string_view v = trim(rawValue);
        if (name == MAX_ORDER_QUANTITY) {
            in.count(name, v, s.maxOrderQuantity);
        } else if (name == MAX_ORDER_VALUE) {
            in.amount(name, v, s.maxOrderValue);
        } else if (name == PRICE_COLLAR_PERCENT) {
            in.amount(name, v, s.priceCollarPercent);
        } else if (name == MAX_POSITION) {
            in.positions(name, v, s);
        } else if (name == MAX_OPEN_ORDERS) {
            in.count(name, v, s.maxOpenOrders);
        } else if (name == MAX_ORDERS_PER_MINUTE) {
            in.count(name, v, s.maxOrdersPerMinute);
        } else if (name == MAX_ORDERS_PER_MINUTE_PER_CALLER) {
            in.count(name, v, s.maxOrdersPerMinutePerCaller);
        } else if (name == DUPLICATE_SECONDS) {
            // Read as an amount, so fractions such as 0.5 are accepted, while 0 is an error.
            in.amount(name, v, s.duplicateSeconds);
        } else if (name == SYMBOLS) {
            in.symbols(v, s);
        } else if (name == MAX_DAILY_LOSS) {
            in.amount(name, v, s.maxDailyLoss);
        } else if (name == UNKNOWN_PRICE) {
            // Only UnknownPrice takes "allow" or "refuse", in any case; an empty value sets it
            // back to refuse.
            if (equalsIgnoreCase(v, "allow")) {
                s.unknownPriceAllow = true;
            } else if (v.empty() || equalsIgnoreCase(v, "refuse")) {
                s.unknownPriceAllow = false;
            } else {
                in.error(name, v, "expected allow or refuse");
            }
        } else if (name == SHADOW) {
            in.flag(name, v, s.shadow);
        } else {
            in.error(name, v, "no such entry");
        }
    }
    return r;
}

GuardSettingsResult ParseGuardSettingsText(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> lineErrors;
    std::size_t start = 0;
    // A last line without a newline is still read, because nl falls back to the text's end.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
        // Comment marks count only as the first character after trimming; a ";" later in a line
        // stays part of the value.
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            lineErrors.push_back("[Guard] " + std::string(line) + ": expected Name=Value");
            continue;
        }
        // The split is at the first "=", so a value may itself contain "="; both halves are
        // trimmed later by ParseGuardSettings.
        entries.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    GuardSettingsResult r = ParseGuardSettings(entries);
    // Line-format errors go in front, so they are listed before the entry errors, each group in
    // text order.
    r.errors.insert(r.errors.begin(), lineErrors.begin(), lineErrors.end());
    return r;
}

}  // namespace ordrelay
