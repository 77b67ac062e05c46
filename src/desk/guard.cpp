#include "desk/guard.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "desk/ticker.h"
#include "protocol/ascii_case.h"

namespace ordrelay {

// ---- instruments, order types, figures ---------------------------------

namespace {

// upperAscii on every byte, eight at a time: each byte from 'a' to 'z' (and
// no other) loses its 0x20 bit. Done on the low seven bits of each byte so
// no sum carries into the next; bytes of 0x80 and above stay as they are.
std::uint64_t upperAsciiWord(std::uint64_t x) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    const std::uint64_t low = x & ~HIGHS;
    const std::uint64_t fromA = low + ONES * (0x80 - 'a');      // high bit: 'a' or above
    const std::uint64_t pastZ = low + ONES * (0x80 - 'z' - 1);  // high bit: above 'z'
    const std::uint64_t lower = fromA & ~pastZ & ~x & HIGHS;
    return x ^ (lower >> 2);
}

// memcpy, inline for the few bytes of a key's field (two loads that may
// overlap, both made before either store).
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0 && n < 4) {  // the first, the middle and the last byte: all of them
        const char first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    } else if (n != 0) {
        std::memcpy(to, from, n);
    }
}

// A text of at most eight bytes as one word, the bytes past its end 0.
[[gnu::always_inline]] inline std::uint64_t upTo8Bytes(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 4) {  // two loads that may overlap: the bytes they share are the same
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return head | static_cast<std::uint64_t>(tail) << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);  // all of one to three bytes
}

[[gnu::always_inline]] inline void upperAsciiInPlace(char* p, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) p[i] = upperAscii(p[i]);
        return;
    }
    const auto word = [p](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        w = upperAsciiWord(w);
        std::memcpy(p + at, &w, 8);
    };
    for (std::size_t at = 0; at + 8 <= n; at += 8) word(at);
    if (n % 8 != 0) word(n - 8);  // the last bytes, again over some done already
}

}  // namespace

void InstrumentKeyInto(const Contract& c, std::string& key) {
    // A stock, most orders: "STK SYMBOL CURRENCY" (what the general way below writes for one).
    if (c.secType.empty() || (c.secType.size() == 3 && std::memcmp(c.secType.data(), "STK", 3) == 0)) {
        const std::size_t n = 4 + c.symbol.size() + 1 + c.currency.size();
        if (key.size() != n) key.resize(n);
        char* out = key.data();
        std::memcpy(out, "STK ", 4);
        copyBytes(out + 4, c.symbol.data(), c.symbol.size());
        out[4 + c.symbol.size()] = ' ';
        copyBytes(out + 5 + c.symbol.size(), c.currency.data(), c.currency.size());
        upperAsciiInPlace(out, n);  // whole: eight bytes at a time
        return;
    }
    const std::string_view type = c.secType.empty() ? std::string_view("STK") : std::string_view(c.secType);
    const bool stock = type == "STK";
    const bool byLocal = !stock && !c.localSymbol.empty();
    const std::string_view name = byLocal ? c.localSymbol : c.symbol;
    const bool expiry = !stock && c.localSymbol.empty() && !c.expiry.empty();
    const bool right = !stock && c.localSymbol.empty() && !c.right.empty();
    char strike[32];
    std::size_t strikeLength = 0;
    if (right) {
        const int n = std::snprintf(strike, sizeof strike, " %g ", c.strike);
        strikeLength = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof strike - 1);
    }
    // Written in place and upper-cased as a whole: asked on every order.
    key.resize(type.size() + 1 + name.size() + (expiry ? 1 + c.expiry.size() : 0) +
               (right ? strikeLength + c.right.size() : 0) + 1 + c.currency.size());
    char* out = key.data();
    const auto put = [&out](std::string_view text) __attribute__((always_inline)) {
        copyBytes(out, text.data(), text.size());
        out += text.size();
    };
    put(type);
    *out++ = ' ';
    put(name);
    if (expiry) {
        *out++ = ' ';
        put(c.expiry);
    }
    if (right) {
        put(std::string_view(strike, strikeLength));
        put(c.right);
    }
    *out++ = ' ';
    put(c.currency);
    upperAsciiInPlace(key.data(), key.size());
}

std::string InstrumentKey(const Contract& c) {
    std::string key;
    InstrumentKeyInto(c, key);
    return key;
}

namespace {

// equalsIgnoreCase, inline: asked several times per order, mostly of short
// words whose lengths already differ.
[[gnu::always_inline]] inline bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Mostly the very same bytes: one comparison.
    if (a.size() <= 8 && upTo8Bytes(a) == upTo8Bytes(b)) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// A word of up to eight bytes, worked out when compiling: its bytes
// lower-cased, and the 0x20 bit of each of its letters.
struct Word {
    std::uint64_t lower = 0;
    std::uint64_t letters = 0;
    std::size_t size = 0;
    consteval Word(const char* text) {  // NOLINT(google-explicit-constructor): written as a literal
        for (; text[size] != '\0'; ++size) {
            if (size == 8) throw "a Word holds at most eight bytes";  // no constant: does not compile
            const char c = lowerAscii(text[size]);
            lower |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * size);
            if (c >= 'a' && c <= 'z') letters |= std::uint64_t{0x20} << (8 * size);
        }
    }
};

// sameWord(text, word) in one comparison: a letter of the word matches
// either case of it (set its 0x20 bit), any other byte only itself.
[[gnu::always_inline]] inline bool isWord(std::string_view text, Word word) {
    if (text.size() != word.size) return false;
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, text.data(), word.size);
    return (bytes | word.letters) == word.lower;
}

bool typeIs(std::string_view type, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (sameWord(type, n)) return true;
    return false;
}

// Orders whose lmtPrice is a price the fill cannot be worse than.
bool limitBounds(const Order& o) {
    // A NaN limit counts as given, so the rules see it (and refuse it).
    const std::string& t = o.orderType;
    if (isWord(t, "LMT") || isWord(t, "LOC") || isWord(t, "LOO") || isWord(t, "STP LMT") || isWord(t, "LIT"))
        return !(o.lmtPrice <= 0.0);
    // A relative order's limit, when given, is a cap; its auxPrice is an offset.
    return isWord(t, "REL") && o.lmtPrice > 0.0;
}

// Limits that act at once, so a price far from the market is a fat finger.
// Triggered orders wait for the market (protective stops pass), and trailing
// amounts and relative offsets are not prices at all.
bool collarable(const Order& o) {
    const std::string& t = o.orderType;
    return (isWord(t, "LMT") || isWord(t, "LOC") || isWord(t, "LOO")) && !(o.lmtPrice <= 0.0);
}

bool trailing(const std::string& type) { return typeIs(type, {"TRAIL", "TRAIL LIMIT", "TRAILLMT"}); }

bool triggered(const std::string& type) {
    return typeIs(type, {"STP", "STP LMT", "MIT", "LIT", "TRAIL", "TRAIL LIMIT", "TRAILLMT"});
}

std::string grouped(std::string digits) {
    std::string out;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.erase(0, 1);
    const std::size_t dot = digits.find('.');
    const std::size_t whole = dot == std::string::npos ? digits.size() : dot;
    for (std::size_t i = 0; i < whole; ++i) {
        if (i > 0 && (whole - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out += digits.substr(whole);
    return negative ? "-" + out : out;
}

std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return grouped(buf);
}

std::string count(long long n) { return grouped(std::to_string(n)); }

// Two decimals unless the price has more (currencies, small ticks).
std::string price(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    if (std::fabs(std::strtod(buf, nullptr) - v) > 1e-9) std::snprintf(buf, sizeof buf, "%.10g", v);
    return grouped(buf);
}

std::string percent(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "%";
}

// "9.999 s", "10 s".
std::string seconds(std::int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + " s";
}

// A figure at its limit passes however the binary fractions fell; one that is
// not a number (a NaN price from a script) never passes.
bool over(double value, double limit) { return !(value <= limit + 1e-9 * std::max(1.0, std::fabs(limit))); }

std::string describe(const GuardOrderRef& g) {
    std::string d = g.order.action + " " + count(g.order.totalQuantity) + " " + TickerText(g.contract) + " " +
                    g.order.orderType;
    if (limitBounds(g.order)) d += " " + price(g.order.lmtPrice);
    if (triggered(g.order.orderType) && !trailing(g.order.orderType))
        d += " stop " + price(g.order.auxPrice);
    return d;
}

std::optional<double> parseNumber(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    double d = 0.0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc{} || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// The currency a contract's prices are in. A currency pair written without
// one (EUR.USD-IDEALPRO-CASH) is priced in its second half.
std::string_view priceCurrency(const Contract& c) {
    if (!c.currency.empty()) return c.currency;
    const std::string_view pair = c.localSymbol.empty() ? c.symbol : c.localSymbol;
    const std::size_t dot = pair.find('.');
    if (equalsIgnoreCase(c.secType, "CASH") && dot != std::string_view::npos) return pair.substr(dot + 1);
    return "USD";
}

// DuplicateSeconds' hash of an order: words mixed in one by one.
class FingerprintHash {
public:
    // A multiply carries low bits up; the rotation brings high bits down
    // for the next word, and value() folds the last ones.
    void word(std::uint64_t v) { h_ = std::rotl((h_ ^ v) * 0x9E3779B97F4A7C15ull, 29); }
    // A text's bytes, eight at a time. Its length is not mixed in: the
    // caller mixes in the lengths of all its texts, which tells where each
    // ended (and so which words a text gave).
    [[gnu::always_inline]] void bytes(std::string_view s) {
        const char* p = s.data();
        std::size_t n = s.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            word(v);
        }
        // The last 1 to 7 bytes in two loads that may overlap.
        if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            word(lo | static_cast<std::uint64_t>(hi) << 32);
        } else if (n > 0) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
            word(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
        }
    }
    // Never 0, the empty slot's mark.
    std::uint64_t value() const {
        const std::uint64_t h = (h_ ^ h_ >> 32) * 0x9E3779B97F4A7C15ull;
        return h != 0 ? h ^ h >> 29 : 1;
    }

private:
    std::uint64_t h_ = 0x243F6A8885A308D3ull;
};

// A price's bytes, 0.0 and -0.0 one.
std::uint64_t priceBits(double v) {
    v += 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

struct Reference {
    bool known = false;
    double price = 0.0;
    const char* source = "";
    std::string unknownWhy;   // why no price counts, for the refusal
    bool wantsSnapshot = false;
};

// The common case at once: a snapshot whose side (or last) is a usable price.
// Gives what referenceFor would, or false when that has to be asked.
bool quickReference(const GuardPrices& p, bool buy, std::int64_t now, Reference& r) {
    if (!p.hasSnapshot || p.snapshotDuringOutage || now - p.snapshotAtMs > PRICE_STALE_MS) return false;
    double side = buy ? p.ask : p.bid;
    const char* name = buy ? "ask" : "bid";
    if (side <= 0.0) side = p.last, name = "last";
    if (side <= 0.0) side = buy ? p.bid : p.ask, name = buy ? "bid" : "ask";
    if (!(side > 0.0)) return false;
    r.known = true;
    r.price = side;
    r.source = name;
    r.unknownWhy.clear();
    r.wantsSnapshot = now - p.snapshotAtMs > SNAPSHOT_KEEP_MS;
    return true;
}

Reference referenceFor(const GuardPrices& p, bool buy, std::int64_t now) {
    Reference r;
    std::vector<std::string> why;
    const auto usable = [&](double value, std::int64_t at, bool outage, const char* name) {
        if (value <= 0.0) {
            why.push_back(std::string("no ") + name);
            return false;
        }
        if (outage) {
            why.push_back(std::string(name) + " taken while TWS had lost IB's servers");
            return false;
        }
        if (now - at > PRICE_STALE_MS) {
            why.push_back(std::string(name) + " " + std::to_string((now - at) / 1000) + " s old");
            return false;
        }
        return true;
    };
    if (p.hasSnapshot) {
        // The side the order trades against; the last trade when that side is missing.
        double side = buy ? p.ask : p.bid;
        const char* name = buy ? "ask" : "bid";
        if (side <= 0.0) side = p.last, name = "last";
        if (side <= 0.0) side = buy ? p.bid : p.ask, name = buy ? "bid" : "ask";
        if (usable(side, p.snapshotAtMs, p.snapshotDuringOutage, "snapshot")) {
            r.known = true;
            r.price = side;
            r.source = name;
        }
        // One taken in an outage is worth nothing, however young.
        r.wantsSnapshot = p.snapshotDuringOutage || now - p.snapshotAtMs > SNAPSHOT_KEEP_MS;
    } else {
        why.push_back(p.snapshotRefusal.empty() ? "no snapshot" : "no snapshot: " + p.snapshotRefusal);
        r.wantsSnapshot = true;
    }
    if (!r.known && usable(p.portfolio.price, p.portfolio.atMs, p.portfolio.duringOutage, "portfolio price")) {
        r.known = true;
        r.price = p.portfolio.price;
        r.source = "portfolio";
    }
    if (!r.known && usable(p.lastFill.price, p.lastFill.atMs, p.lastFill.duringOutage, "last fill")) {
        r.known = true;
        r.price = p.lastFill.price;
        r.source = "last fill";
    }
    if (!r.known) {
        for (std::size_t i = 0; i < why.size(); ++i) r.unknownWhy += (i ? "; " : "") + why[i];
    }
    return r;
}

}  // namespace

// ---- the judgement of one group ----------------------------------------

struct PreTradeGuard::Member {
    const GuardOrderRef* order = nullptr;
    std::string instrument;
    bool buy = false;
    std::optional<GuardWorkingOrder> old;   // the working order a modification changes
    GuardInstrumentFacts facts;  // the position, prices and working totals of its instrument
    bool closing = false;       // opposite the position and no larger than it
    bool onlyReduces = false;   // closing, or a modification that takes nothing further
    bool priced = false;        // reference looked up
    bool hashed = false;        // fingerprint and `same` made
    PreTradeGuard::SameOrder same;  // by fingerprint: what makes it the same as another order
    TimeWindow* callerWindow = nullptr;  // its caller's orders of the last minute, if any
    Reference ref;

    bool isNew() const { return !old.has_value(); }
    int quantity() const { return order->order.totalQuantity; }
    const std::optional<int>& position() const { return facts.position; }
    // What may still fill: a modification's filled part is done already.
    int open() const { return old ? std::max(0, quantity() - (old->totalQuantity - old->remaining)) : quantity(); }
};

struct PreTradeGuard::Judgement {
    PreTradeGuard& guard;
    const GuardInputs& in;
    const GuardSettings& s;
    std::vector<Member>& members;
    std::int64_t now = 0;
    int newOrders = 0;
    bool wantsSnapshot = false;
    bool priceUnknown = false;
    const Member* culprit = nullptr;  // the member a per-order rule refused

    const Reference& reference(Member& m) {
        if (!m.priced) {
            const GuardPrices& prices = *m.facts.prices;
            if (!quickReference(prices, m.buy, now, m.ref)) m.ref = referenceFor(prices, m.buy, now);
            m.priced = true;
            wantsSnapshot = wantsSnapshot || m.ref.wantsSnapshot;
        }
        return m.ref;
    }
};

// The rules, in the order they are tried. Each returns the refusal's detail
// (after "Rule: ") or nothing when the order may go.
struct GuardRules {
    using J = PreTradeGuard::Judgement;
    using M = PreTradeGuard::Member;
    using Result = std::optional<std::string>;

    struct Rule {
        const char* name;
        bool (*isSet)(const GuardSettings&);
        Result (*check)(J&);
        bool (*alone)(J&);  // of one new order: true when it passes, false when `check` is to judge
    };

    // Per-order rules look at every member that takes exposure further.
    template <typename F>
    static Result eachMember(J& j, F f) {
        for (M& m : j.members) {
            if (m.onlyReduces && !m.isNew()) continue;
            if (Result r = f(m)) {
                j.culprit = &m;
                return r;
            }
        }
        return std::nullopt;
    }

    // `name` (upper-cased by the settings) is `text` upper-cased.
    static bool upperEquals(const std::string& name, const std::string& text) {
        if (text.empty() || name.size() != text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (name[i] != upperAscii(text[i])) return false;
        return true;
    }

    // Each rule comes in two forms. The full one judges a group and words
    // its refusal. The one for a single new order (`alone`) only says whether
    // the order passes, from the same figures; when it does not, the full
    // judgement runs and words the refusal. A rule without the second form
    // sends every order through the full judgement while it is set.

    static bool allowed(J& j, const M& m) {
        const Contract& c = m.order->contract;
        for (const std::string& n : j.guard.symbolNames_)
            if (upperEquals(n, c.symbol) || upperEquals(n, c.localSymbol)) return true;
        for (const std::string& k : j.guard.symbolKeys_)
            if (k == m.instrument) return true;
        return false;
    }

    static Result symbols(J& j) {
        return eachMember(j, [&](M& m) -> Result {
            if (allowed(j, m)) return std::nullopt;
            return TickerText(m.order->contract) + " is not in the allow-list";
        });
    }
    static bool symbolsAlone(J& j) { return allowed(j, j.members.front()); }

    static Result maxOrderQuantity(J& j) {
        return eachMember(j, [&](M& m) -> Result {
            if (m.quantity() <= *j.s.maxOrderQuantity) return std::nullopt;
            return count(m.quantity()) + " is over " + count(*j.s.maxOrderQuantity);
        });
    }
    static bool maxOrderQuantityAlone(J& j) { return j.members.front().quantity() <= *j.s.maxOrderQuantity; }

    // A market or stop order that no rule can price is refused.
    static bool priceable(J& j, M& m) {
        return j.reference(m).known || limitBounds(m.order->order) || m.closing || j.s.unknownPriceAllow;
    }
    static Result unpriced(J& j, M& m) {
        if (priceable(j, m)) return std::nullopt;
        j.priceUnknown = true;
        return "no reference price for " + TickerText(m.order->contract) + " (" + j.reference(m).unknownWhy + ")";
    }

    // An order's worth in the account's base currency, or why it has none.
    struct Value {
        enum Figure { Known, Unbounded, NoMultiplier, NoBaseCurrency, NoRate } figure = Known;
        double price = 0.0;  // the reference, else the order's limit
        double multiplier = 1.0;
        double local = 0.0;  // in the contract's currency
        double value = 0.0;  // in the base currency
        std::string_view currency;
        bool converted = false;
    };
    // Of an order that is priceable.
    static Value valueOf(J& j, M& m) {
        Value v;
        const Reference& ref = j.reference(m);
        const Order& o = m.order->order;
        const Contract& c = m.order->contract;
        if (ref.known) {
            v.price = ref.price;
        } else if (limitBounds(o)) {
            v.price = o.lmtPrice;
        } else {
            v.figure = Value::Unbounded;  // a closing order, or UnknownPrice=allow
            return v;
        }
        if (auto given = c.multiplier.empty() ? std::nullopt : parseNumber(c.multiplier); given && *given > 0.0) {
            v.multiplier = *given;
        } else if (!(c.secType.empty() || isWord(c.secType, "STK") || isWord(c.secType, "CASH"))) {
            const std::optional<double>& known = m.facts.multiplier;
            if (!known || *known <= 0.0) {
                v.figure = Value::NoMultiplier;
                return v;
            }
            v.multiplier = *known;
        }
        v.currency = priceCurrency(c);
        const std::string& base = j.in.baseCurrencyRef();
        if (base.empty()) {
            v.figure = Value::NoBaseCurrency;
            return v;
        }
        v.local = m.quantity() * v.price * v.multiplier;
        v.value = v.local;
        v.converted = !sameWord(v.currency, base);
        if (v.converted) {
            auto rate = j.in.exchangeRate(v.currency);
            if (!rate || *rate <= 0.0 || !std::isfinite(*rate)) {
                v.figure = Value::NoRate;
                return v;
            }
            v.value *= *rate;
        }
        return v;
    }

    static Result maxOrderValue(J& j) {
        return eachMember(j, [&](M& m) -> Result {
            if (Result r = unpriced(j, m)) return r;
            const Value v = valueOf(j, m);
            const Contract& c = m.order->contract;
            switch (v.figure) {
            case Value::Unbounded: return std::nullopt;
            case Value::NoMultiplier: return "no multiplier known for " + TickerText(c);
            case Value::NoBaseCurrency: return "no account values yet, so the base currency is unknown";
            case Value::NoRate:
                return "no exchange rate known for " + std::string(v.currency) + " (TWS's ExchangeRate account value)";
            case Value::Known: break;
            }
            if (!over(v.value, *j.s.maxOrderValue)) return std::nullopt;
            // The figures only for a refusal: composing them costs more than the rule.
            std::string text = count(m.quantity()) + " x " + price(v.price);
            if (!j.reference(m).known) text += " (its limit; no reference price)";
            if (v.multiplier != 1.0)
                text += " x " + (v.multiplier == std::floor(v.multiplier) ? count(static_cast<long long>(v.multiplier))
                                                                           : price(v.multiplier));
            text += " = " + money(v.local) + " " + std::string(v.currency);
            if (v.converted) text += " = " + money(v.value) + " " + j.in.baseCurrencyRef();
            return text + " is over " + money(*j.s.maxOrderValue);
        });
    }
    static bool maxOrderValueAlone(J& j) {
        M& m = j.members.front();
        // Mostly a known price, nothing to multiply by and the account's own
        // currency: the value is quantity x price (what valueOf finds then).
        const Contract& c = m.order->contract;
        if (j.reference(m).known && c.multiplier.empty() && (c.secType.empty() || isWord(c.secType, "STK")) &&
            !c.currency.empty()) {
            const std::string& base = j.in.baseCurrencyRef();
            if (!base.empty() && sameWord(c.currency, base))
                return !over(m.quantity() * m.ref.price, *j.s.maxOrderValue);
        }
        if (!priceable(j, m)) return false;
        const Value v = valueOf(j, m);
        return v.figure == Value::Unbounded || (v.figure == Value::Known && !over(v.value, *j.s.maxOrderValue));
    }

    // How far a limit is beyond the reference on the aggressive side, in
    // percent (negative: on the passive side); nothing when it is not collared.
    static std::optional<double> aggressivePercent(J& j, M& m) {
        const Order& o = m.order->order;
        if (!collarable(o)) return std::nullopt;
        const Reference& ref = j.reference(m);
        if (!ref.known) return std::nullopt;  // its limit bounds it; nothing to compare with
        const double away = (o.lmtPrice - ref.price) / ref.price * 100.0;
        return m.buy ? away : -away;  // passive limits are never collared
    }

    static Result priceCollarPercent(J& j) {
        return eachMember(j, [&](M& m) -> Result {
            if (Result r = unpriced(j, m)) return r;
            const std::optional<double> aggressive = aggressivePercent(j, m);
            if (!aggressive || !over(*aggressive, *j.s.priceCollarPercent)) return std::nullopt;
            const Reference& ref = j.reference(m);
            return std::string(m.buy ? "buy" : "sell") + " limit " + price(m.order->order.lmtPrice) + " is " +
                   percent(*aggressive) + (m.buy ? " above" : " below") + " the reference " + price(ref.price) +
                   " (" + ref.source + "), over " + percent(*j.s.priceCollarPercent);
        });
    }
    static bool priceCollarPercentAlone(J& j) {
        M& m = j.members.front();
        if (!priceable(j, m)) return false;
        const std::optional<double> aggressive = aggressivePercent(j, m);
        return !aggressive || !over(*aggressive, *j.s.priceCollarPercent);
    }

    // The largest a side can grow to: members of one OCA group count once (only
    // one can fill), exits attached to a working or sent parent not at all.
    struct Side {
        long long sum = 0;
        std::vector<std::pair<std::string, int>> oca;  // a few groups: a vector beats a map
        void add(int quantity, const std::string& group) {
            if (group.empty()) {
                sum += quantity;
                return;
            }
            for (auto& [name, largest] : oca) {
                if (name == group) {
                    largest = std::max(largest, quantity);
                    return;
                }
            }
            oca.emplace_back(group, quantity);
        }
        long long total() const {
            long long t = sum;
            for (const auto& [name, q] : oca) t += q;
            return t;
        }
    };

    // One new order alone, with no working orders of a group or with a
    // parent on its instrument: the working ones are the stand-alone totals
    // and the order adds to its side. True when it passes; false when the
    // full walk below is to judge (and word the refusal).
    static bool maxPositionPassesAlone(J& j) {
        if (j.members.size() != 1) return false;
        const M& m = j.members.front();
        if (m.onlyReduces) return true;
        if (!m.isNew() || m.facts.othersWorking || m.order->order.parentId != 0 || !m.position()) return false;
        const auto own = j.s.maxPositionFor.empty() ? j.s.maxPositionFor.end() : j.s.maxPositionFor.find(m.instrument);
        if (own == j.s.maxPositionFor.end() && !j.s.maxPosition) return true;
        const long long limit = own != j.s.maxPositionFor.end() ? own->second : *j.s.maxPosition;
        const long long pos = *m.position();
        const long long sign = m.buy ? 1 : -1;
        const long long working = m.facts.standAlone.open[m.buy];
        const long long was = pos + sign * working;
        const long long will = pos + sign * (working + m.open());
        return std::llabs(will) <= limit || std::llabs(will) <= std::llabs(was);
    }

    static Result maxPosition(J& j) {
        if (maxPositionPassesAlone(j)) return std::nullopt;
        for (M& first : j.members) {
            bool seen = false;
            if (first.onlyReduces) continue;
            for (const M* m = j.members.data(); m != &first && !seen; ++m) seen = m->instrument == first.instrument;
            if (seen) continue;
            const std::string& instrument = first.instrument;
            auto own = j.s.maxPositionFor.find(instrument);
            if (own == j.s.maxPositionFor.end() && !j.s.maxPosition) continue;
            const long long limit = own != j.s.maxPositionFor.end() ? own->second : *j.s.maxPosition;
            if (!first.position()) {
                j.culprit = &first;
                return "no position known for " + TickerText(first.order->contract) + " (no portfolio yet)";
            }
            const long long pos = *first.position();

            const auto attachedExit = [&](int parentId, bool buy) {
                if (parentId == 0) return false;
                for (const M& m : j.members)  // a parent sent with it
                    if (m.order->orderId == parentId) return m.buy != buy;
                auto parent = j.in.workingOrder(parentId);
                return parent && GuardIsBuy(parent->action) != buy;
            };

            Side before[2], after[2];  // [0] sells, [1] buys
            const auto replaced = [&](int orderId) {
                for (const M& m : j.members)
                    if (m.old && m.old->orderId == orderId) return true;
                return false;
            };
            // The others (groups, attached exits) are walked only when there are any.
            const GuardWorkingTotals standAlone =
                !first.facts.othersWorking
                    ? first.facts.standAlone
                    : j.in.workingOrders(instrument, [&](const GuardWorkingOrder& w) {
                          const bool buy = GuardIsBuy(w.action);
                          if (attachedExit(w.parentId, buy)) return;
                          before[buy].add(w.remaining, w.ocaGroup);
                          if (!replaced(w.orderId)) after[buy].add(w.remaining, w.ocaGroup);
                      });
            for (int buy = 0; buy < 2; ++buy) {
                before[buy].sum += standAlone.open[buy];
                after[buy].sum += standAlone.open[buy];
            }
            bool touched[2] = {false, false};
            for (const M& m : j.members) {
                // A stand-alone working order a modification changes counts as the change, not beside it.
                const bool same = &m == &first || m.instrument == instrument;
                if (same && m.old && m.old->ocaGroup.empty() && m.old->parentId == 0)
                    after[GuardIsBuy(m.old->action)].sum -= m.old->remaining;
                if (!same || attachedExit(m.order->order.parentId, m.buy)) continue;
                after[m.buy].add(m.open(), m.order->order.ocaGroup);
                touched[m.buy] = touched[m.buy] || !m.onlyReduces;
            }
            for (int buy = 0; buy < 2; ++buy) {
                if (!touched[buy]) continue;
                const long long sign = buy ? 1 : -1;
                const long long was = pos + sign * before[buy].total();
                const long long will = pos + sign * after[buy].total();
                if (std::llabs(will) <= limit || std::llabs(will) <= std::llabs(was)) continue;
                j.culprit = &first;
                return TickerText(first.order->contract) + ": position " + count(pos) + ", with working " +
                       (buy ? "buys" : "sells") + " and this order " + count(will) + ", is over " +
                       count(limit);
            }
        }
        return std::nullopt;
    }

    static Result maxOpenOrders(J& j) {
        if (j.newOrders == 0) return std::nullopt;
        const int working = j.in.workingOrderCount();
        if (working + j.newOrders <= *j.s.maxOpenOrders) return std::nullopt;
        return count(working) + " working + " + count(j.newOrders) + " is over " + count(*j.s.maxOpenOrders);
    }
    static bool maxOpenOrdersAlone(J& j) { return j.in.workingOrderCount() + 1 <= *j.s.maxOpenOrders; }

    static Result maxOrdersPerMinute(J& j) {
        if (j.newOrders == 0) return std::nullopt;
        const long long sent = static_cast<long long>(j.guard.recent_.size());
        if (sent + j.newOrders <= *j.s.maxOrdersPerMinute) return std::nullopt;
        return count(sent) + " orders in the last minute + " + count(j.newOrders) + " is over " +
               count(*j.s.maxOrdersPerMinute);
    }
    static bool maxOrdersPerMinuteAlone(J& j) {
        return static_cast<long long>(j.guard.recent_.size()) + 1 <= *j.s.maxOrdersPerMinute;
    }

    // Each caller's new orders against its window; of several callers over
    // the limit, the first by name is named.
    static bool maxOrdersPerMinutePerCallerAlone(J& j) {
        const M& m = j.members.front();
        const long long sent = m.callerWindow ? static_cast<long long>(m.callerWindow->size()) : 0;
        return sent + 1 <= *j.s.maxOrdersPerMinutePerCaller;
    }
    static Result maxOrdersPerMinutePerCaller(J& j) {
        const long long limit = *j.s.maxOrdersPerMinutePerCaller;
        if (j.members.size() == 1) {  // one order: its caller alone
            const M& m = j.members.front();
            if (!m.isNew() || maxOrdersPerMinutePerCallerAlone(j)) return std::nullopt;
        }
        const M* worst = nullptr;
        long long worstSent = 0, worstAdding = 0;
        for (std::size_t i = 0; i < j.members.size(); ++i) {
            const M& m = j.members[i];
            if (!m.isNew()) continue;
            const std::string& caller = m.order->caller;
            bool seen = false;
            for (std::size_t k = 0; k < i && !seen; ++k)
                seen = j.members[k].isNew() && j.members[k].order->caller == caller;
            if (seen) continue;
            long long adding = 0;
            for (std::size_t k = i; k < j.members.size(); ++k)
                adding += j.members[k].isNew() && j.members[k].order->caller == caller;
            const long long sent = m.callerWindow ? static_cast<long long>(m.callerWindow->size()) : 0;
            if (sent + adding <= limit) continue;
            if (worst && !(caller < worst->order->caller)) continue;
            worst = &m;
            worstSent = sent;
            worstAdding = adding;
        }
        if (!worst) return std::nullopt;
        const std::string& caller = worst->order->caller;
        return count(worstSent) + " orders from " + (caller.empty() ? std::string("this caller") : caller) +
               " in the last minute + " + count(worstAdding) + " is over " + count(limit);
    }

    // Caller, instrument, side, quantity, type and prices: what makes two
    // orders the same (M::same), and a hash of them.
    static std::uint64_t fingerprint(const PreTradeGuard& g, M& m) {
        if (m.hashed) return m.same.hash;
        const Order& o = m.order->order;
        const std::string& caller = m.order->caller;
        FingerprintHash h;
        h.bytes(caller);
        h.bytes(m.instrument);
        h.bytes(o.orderType);
        // The three lengths, so where each text ends counts (texts longer
        // than 2 MB share their high bits: the hash only picks candidates).
        h.word((caller.size() & 0x1FFFFF) | (m.instrument.size() & 0x1FFFFF) << 21 |
               static_cast<std::uint64_t>(o.orderType.size() & 0x1FFFFF) << 42);
        h.word((static_cast<std::uint64_t>(static_cast<std::uint32_t>(o.totalQuantity)) << 1) | (m.buy ? 1 : 0));
        h.word(priceBits(o.lmtPrice));
        h.word(priceBits(o.auxPrice));
        PreTradeGuard::SameOrder& same = m.same;
        same.hash = g.sameHashForTests_ ? 1 : h.value();
        same.caller = m.order->caller;
        same.instrument = m.instrument;
        same.type = o.orderType;
        same.quantity = o.totalQuantity;
        same.buy = m.buy;
        same.lmtBits = priceBits(o.lmtPrice);
        same.auxBits = priceBits(o.auxPrice);
        m.hashed = true;
        return same.hash;
    }

    // The member as the sent orders' table knows it.
    static const PreTradeGuard::SameOrder& sameOrder(const PreTradeGuard& g, M& m) {
        fingerprint(g, m);
        return m.same;
    }

    static std::int64_t duplicateWindowMs(const GuardSettings& s) {
        return static_cast<std::int64_t>(*s.duplicateSeconds * 1000.0);
    }

    static Result duplicateSeconds(J& j) {
        const std::int64_t window = duplicateWindowMs(j.s);
        for (M& m : j.members) {
            if (!m.isNew()) continue;
            const std::int64_t* at = j.guard.sent_.latest(sameOrder(j.guard, m));
            if (!at || j.now - *at >= window) continue;
            j.culprit = &m;
            return "the same order (" + describe(*m.order) + ") came from the same caller " +
                   seconds(j.now - *at) + " ago, within " + seconds(window);
        }
        return std::nullopt;
    }
    static bool duplicateSecondsAlone(J& j) {
        const std::int64_t* at = j.guard.sent_.latest(sameOrder(j.guard, j.members.front()));
        return !at || j.now - *at >= duplicateWindowMs(j.s);
    }

    static Result maxDailyLoss(J& j) {
        bool adds = false;
        for (const M& m : j.members) adds = adds || !m.onlyReduces;
        if (!adds) return std::nullopt;
        const PreTradeGuard& g = j.guard;
        if (g.dayStartNetLiq_ <= 0.0) return std::string("no NetLiquidation value yet today");
        // Past the limit the guard halts by itself; in shadow mode it only says so here.
        const double loss = g.dayStartNetLiq_ - g.netLiq_;
        if (!j.s.shadow || !over(loss, *j.s.maxDailyLoss)) return std::nullopt;
        return "NetLiquidation fell " + money(loss) + " " + g.netLiqCurrency_ + " today, over " +
               money(*j.s.maxDailyLoss);
    }
    static bool maxDailyLossAlone(J& j) {
        const PreTradeGuard& g = j.guard;
        if (j.members.front().onlyReduces) return true;
        return g.dayStartNetLiq_ > 0.0 && (!j.s.shadow || !over(g.dayStartNetLiq_ - g.netLiq_, *j.s.maxDailyLoss));
    }

    static constexpr Rule TABLE[] = {
        {guard_keys::SYMBOLS, [](const GuardSettings& s) { return s.symbols.has_value(); }, symbols, symbolsAlone},
        {guard_keys::MAX_ORDER_QUANTITY, [](const GuardSettings& s) { return s.maxOrderQuantity.has_value(); },
         maxOrderQuantity, maxOrderQuantityAlone},
        {guard_keys::MAX_ORDER_VALUE, [](const GuardSettings& s) { return s.maxOrderValue.has_value(); },
         maxOrderValue, maxOrderValueAlone},
        {guard_keys::PRICE_COLLAR_PERCENT, [](const GuardSettings& s) { return s.priceCollarPercent.has_value(); },
         priceCollarPercent, priceCollarPercentAlone},
        {guard_keys::MAX_POSITION,
         [](const GuardSettings& s) { return s.maxPosition.has_value() || !s.maxPositionFor.empty(); },
         maxPosition, maxPositionPassesAlone},
        {guard_keys::MAX_OPEN_ORDERS, [](const GuardSettings& s) { return s.maxOpenOrders.has_value(); },
         maxOpenOrders, maxOpenOrdersAlone},
        {guard_keys::MAX_ORDERS_PER_MINUTE, [](const GuardSettings& s) { return s.maxOrdersPerMinute.has_value(); },
         maxOrdersPerMinute, maxOrdersPerMinuteAlone},
        {guard_keys::MAX_ORDERS_PER_MINUTE_PER_CALLER,
         [](const GuardSettings& s) { return s.maxOrdersPerMinutePerCaller.has_value(); },
         maxOrdersPerMinutePerCaller, maxOrdersPerMinutePerCallerAlone},
        {guard_keys::DUPLICATE_SECONDS, [](const GuardSettings& s) { return s.duplicateSeconds.has_value(); },
         duplicateSeconds, duplicateSecondsAlone},
        {guard_keys::MAX_DAILY_LOSS, [](const GuardSettings& s) { return s.maxDailyLoss.has_value(); },
         maxDailyLoss, maxDailyLossAlone},
    };
    static constexpr std::size_t RULES = std::size(TABLE);

    // The second forms of the rules set (bit i: row i), tried in the table's
    // order and compiled inline from it.
    template <std::size_t... I>
    static bool passAlone(J& j, std::uint32_t set, std::index_sequence<I...>) {
        return ((!(set >> I & 1u) || (TABLE[I].alone != nullptr && TABLE[I].alone(j))) && ...);
    }
    static bool passAlone(J& j, std::uint32_t set) { return passAlone(j, set, std::make_index_sequence<RULES>()); }
};

// ---- the guard -----------------------------------------------------------

PreTradeGuard::PreTradeGuard(const GuardInputs& inputs) : inputs_(inputs) {}

PreTradeGuard::~PreTradeGuard() = default;

void PreTradeGuard::TimeWindow::grow() {
    const std::size_t capacity = std::max<std::size_t>(16, capacity_ * 2);
    std::unique_ptr<std::int64_t[]> grown(new std::int64_t[capacity]);
    // The ring's two runs in order: from the head to the end, then from the start.
    const std::size_t first = std::min(count_, capacity_ - head_);
    if (first > 0) std::copy_n(times_.get() + head_, first, grown.get());
    if (count_ > first) std::copy_n(times_.get(), count_ - first, grown.get() + first);
    times_ = std::move(grown);
    capacity_ = capacity;
    head_ = 0;
}

bool PreTradeGuard::SentOrders::same(const Entry& e, const SameOrder& order) const {
    if (e.quantity != order.quantity || e.buy != order.buy || e.lmtBits != order.lmtBits ||
        e.auxBits != order.auxBits || e.callerLength != order.caller.size() ||
        e.instrumentLength != order.instrument.size() || e.typeLength != order.type.size())
        return false;
    const std::string_view text(e.longText != 0 ? longTexts_[e.longText - 1].data() : e.shortText,
                                e.callerLength + e.instrumentLength + e.typeLength);
    return text.substr(0, e.callerLength) == order.caller &&
           text.substr(e.callerLength, e.instrumentLength) == order.instrument &&
           text.substr(e.callerLength + e.instrumentLength) == order.type;
}

[[gnu::always_inline]] inline std::size_t PreTradeGuard::SentOrders::slotOf(const SameOrder& order) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(order.hash) & mask;
    for (; slots_[i].hash != 0; i = (i + 1) & mask)
        if (slots_[i].hash == order.hash && same(entries_[slots_[i].entry], order)) break;
    return i;
}

const std::int64_t* PreTradeGuard::SentOrders::latest(const SameOrder& order) const {
    if (entries_.empty()) return nullptr;
    const Slot& slot = slots_[slotOf(order)];
    return slot.hash != 0 ? &entries_[slot.entry].atMs : nullptr;
}

void PreTradeGuard::SentOrders::note(const SameOrder& order, std::int64_t atMs, std::int64_t windowMs) {
    // At most half full, so a probe soon meets an empty slot.
    if (2 * (entries_.size() + 1) > slots_.size()) sweep(atMs, windowMs);
    Slot& slot = slots_[slotOf(order)];
    if (slot.hash != 0) {  // sent before: only its time changes
        entries_[slot.entry].atMs = atMs;
        return;
    }
    slot.hash = order.hash;
    slot.entry = entries_.size();
    Entry& e = entries_.emplace_back();
    e.hash = order.hash;
    e.atMs = atMs;
    e.quantity = order.quantity;
    e.buy = order.buy;
    e.lmtBits = order.lmtBits;
    e.auxBits = order.auxBits;
    e.callerLength = static_cast<std::uint32_t>(order.caller.size());
    e.instrumentLength = static_cast<std::uint32_t>(order.instrument.size());
    e.typeLength = static_cast<std::uint32_t>(order.type.size());
    const std::size_t length = order.caller.size() + order.instrument.size() + order.type.size();
    char* text = e.shortText;
    e.longText = 0;
    if (length > sizeof e.shortText) {
        text = longTexts_.emplace_back(length, '\0').data();
        e.longText = static_cast<std::uint32_t>(longTexts_.size());
    }
    copyBytes(text, order.caller.data(), order.caller.size());
    copyBytes(text + order.caller.size(), order.instrument.data(), order.instrument.size());
    copyBytes(text + order.caller.size() + order.instrument.size(), order.type.data(), order.type.size());
}

// Keeps the entries still within the window, in a table at most a quarter full.
void PreTradeGuard::SentOrders::sweep(std::int64_t now, std::int64_t windowMs) {
    std::size_t live = 0;
    bool anyLong = false;
    for (Entry& e : entries_) {
        if (now - e.atMs >= windowMs) continue;
        if (e.longText != 0) {
            anyLong = true;
        }
        entries_[live++] = e;
    }
    if (!longTexts_.empty()) {
        std::vector<std::string> kept;
        if (anyLong) {
            for (Entry& e : std::span(entries_.data(), live)) {
                if (e.longText == 0) continue;
                kept.push_back(std::move(longTexts_[e.longText - 1]));
                e.longText = static_cast<std::uint32_t>(kept.size());
            }
        }
        longTexts_ = std::move(kept);
    }
    entries_.resize(live);
    std::size_t size = 256;
    while (size < 4 * (live + 1)) size *= 2;
    if (slots_.size() != size) {
        // Room for as many entries as the table takes before it is swept again.
        std::vector<Entry> kept;
        kept.reserve(size / 2);
        for (const Entry& e : entries_) kept.push_back(e);
        entries_ = std::move(kept);
    }
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t k = 0; k < live; ++k) {
        std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
        while (slots_[i].hash != 0) i = (i + 1) & mask;  // all differ: no comparison needed
        slots_[i] = Slot{entries_[k].hash, k};
    }
}

void PreTradeGuard::SentOrders::clear() {
    slots_.clear();
    entries_.clear();
    longTexts_.clear();
}

void PreTradeGuard::configure(const GuardSettings& settings, std::vector<std::string> settingsErrors) {
    settings_ = settings;
    settingsErrors_ = std::move(settingsErrors);
    symbolNames_.clear();
    symbolKeys_.clear();
    if (settings_.symbols) {
        for (const std::string& item : *settings_.symbols) {
            if (item.find('-') == std::string::npos) {
                symbolNames_.push_back(item);
            } else {
                Contract c;
                ParseTicker(item, c);
                symbolKeys_.push_back(InstrumentKey(c));
            }
        }
    }
    rulesSet_.clear();
    rulesSetMask_ = 0;
    aloneJudged_ = settingsErrors_.empty();
    for (std::size_t i = 0; i < GuardRules::RULES; ++i) {
        if (!GuardRules::TABLE[i].isSet(settings_)) continue;
        rulesSet_.push_back(static_cast<std::uint8_t>(i));
        rulesSetMask_ |= 1u << i;
        aloneJudged_ = aloneJudged_ && GuardRules::TABLE[i].alone != nullptr;
    }
    active_ = !rulesSet_.empty() || !settingsErrors_.empty();
    lossBeyondLimit_ = false;
    if (!settings_.duplicateSeconds) sent_.clear();
}

void PreTradeGuard::rollDay() {
    const int today = inputs_.localDay();
    if (today == day_) return;
    day_ = today;
    counts_ = GuardCounts{};
    counts_.day = today;
    dayStartNetLiq_ = 0.0;
    lossBeyondLimit_ = false;
}

GuardVerdict PreTradeGuard::check(const GuardOrder& order) { return check(std::span<const GuardOrder>(&order, 1)); }

GuardVerdict PreTradeGuard::check(std::span<const GuardOrder> group) {
    const std::vector<GuardOrderRef> refs(group.begin(), group.end());
    return check(std::span<const GuardOrderRef>(refs));
}

GuardVerdict PreTradeGuard::refuse(GuardOutcome outcome, const std::string& rule, const std::string& text,
                                   int orders) {
    GuardVerdict v;
    v.rule = rule;
    ++counts_.byRule[rule];
    if (outcome == GuardOutcome::Refused && settings_.shadow && rule != guard_texts::SETTINGS) {
        v.outcome = GuardOutcome::Pass;
        v.shadow = true;
        v.text = guard_texts::WOULD_REFUSE + text;
        counts_.wouldRefuse += orders;
        counts_.passed += orders;
        return v;
    }
    v.outcome = outcome;
    v.text = text;
    counts_.refused += orders;
    return v;
}

bool PreTradeGuard::reducesOnly(const Member& m, std::string& why) const {
    if (m.closing) return true;
    if (!m.old) {
        why = describe(*m.order) + " adds exposure";
        return false;
    }
    const GuardWorkingOrder& w = *m.old;
    const Order& o = m.order->order;
    if (GuardIsBuy(w.action) != m.buy || o.totalQuantity > w.totalQuantity) {
        why = "the change of order " + std::to_string(w.orderId) + " adds to its quantity";
        return false;
    }
    if (!equalsIgnoreCase(o.orderType, w.orderType) && !limitBounds(o) && !triggered(o.orderType)) {
        why = "the change of order " + std::to_string(w.orderId) + " makes it a market order";
        return false;
    }
    return true;
}

GuardVerdict PreTradeGuard::check(std::span<const GuardOrderRef> group) {
    GuardVerdict verdict;
    rollDay();
    if (!active_ && !halted_) {
        counts_.passed += static_cast<int>(group.size());
        return verdict;
    }
    const std::int64_t now = inputs_.nowMs();
    // Most orders come one at a time, new, and pass.
    if (group.size() == 1 && aloneJudged_ && !halted_ && !group.front().modification &&
        passesAlone(group.front(), now, verdict))
        return verdict;
    judge(group, now, verdict);
    return verdict;
}

GuardVerdict PreTradeGuard::checkInFull(std::span<const GuardOrderRef> group) {
    GuardVerdict verdict;
    rollDay();
    if (!active_ && !halted_) {
        counts_.passed += static_cast<int>(group.size());
        return verdict;
    }
    judge(group, inputs_.nowMs(), verdict);
    return verdict;
}

void PreTradeGuard::setUp(Member& m, const GuardOrderRef& g) {
    m.order = &g;
    InstrumentKeyInto(g.contract, m.instrument);
    m.buy = GuardIsBuy(g.order.action);
    m.old.reset();
    if (g.modification) m.old = inputs_.workingOrder(g.orderId);
    inputs_.instrumentFacts(m.instrument, m.facts);
    m.closing = false;
    m.onlyReduces = false;
    m.priced = false;
    m.hashed = false;
    m.callerWindow = nullptr;
    const std::optional<int>& position = m.facts.position;
    if (position && *position != 0) {
        const bool againstPosition = m.buy ? *position < 0 : *position > 0;
        m.closing = againstPosition && static_cast<long long>(g.order.totalQuantity) <= std::llabs(*position);
    }
}

// The windows of the last minute, all callers and each member's caller.
void PreTradeGuard::trimWindows(Judgement& j) {
    while (!recent_.empty() && j.now - recent_.front() >= 60000) recent_.pop_front();
    for (std::size_t i = 0; i < j.members.size(); ++i) {
        Member& m = j.members[i];
        // The members of a group mostly share their caller: looked up once.
        if (i > 0 && j.members[i - 1].order->caller == m.order->caller) {
            m.callerWindow = j.members[i - 1].callerWindow;
            continue;
        }
        auto it = recentByCaller_.find(m.order->caller);
        if (it == recentByCaller_.end()) continue;
        m.callerWindow = &it->second;
        while (!it->second.empty() && j.now - it->second.front() >= 60000) it->second.pop_front();
    }
}

bool PreTradeGuard::passesAlone(const GuardOrderRef& g, std::int64_t now, GuardVerdict& verdict) {
    members_.resize(1);
    Member& m = members_.front();
    setUp(m, g);
    m.onlyReduces = m.closing;
    Judgement j{*this, inputs_, settings_, members_, now};
    j.newOrders = 1;
    trimWindows(j);
    if (!GuardRules::passAlone(j, rulesSetMask_)) return false;
    verdict.wantsSnapshot = j.wantsSnapshot;
    ++counts_.passed;
    record(j);
    return true;
}

void PreTradeGuard::judge(std::span<const GuardOrderRef> group, std::int64_t now, GuardVerdict& verdict) {
    Judgement j{*this, inputs_, settings_, members_, now};
    members_.resize(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        setUp(members_[i], group[i]);
        if (members_[i].isNew()) ++j.newOrders;
    }
    // A modification that only takes back (less quantity, a more passive price,
    // the same kind of order) is let through like a cancel.
    for (Member& m : j.members) {
        if (m.closing) {
            m.onlyReduces = true;
        } else if (m.old) {
            const Order& o = m.order->order;
            const GuardWorkingOrder& w = *m.old;
            const bool sameKind = equalsIgnoreCase(o.orderType, w.orderType) && GuardIsBuy(w.action) == m.buy;
            const bool lessOrSame = o.totalQuantity <= w.totalQuantity;
            const double dl = o.lmtPrice - w.lmtPrice, da = o.auxPrice - w.auxPrice;
            // Buying: a lower limit waits longer, and so does a higher stop; selling the other way.
            const bool passive = m.buy ? (dl <= 0 && (!triggered(o.orderType) || da >= 0))
                                       : (dl >= 0 && (!triggered(o.orderType) || da <= 0));
            m.onlyReduces = sameKind && lessOrSame && passive;
        }
    }
    const int orders = static_cast<int>(group.size());
    const auto withWho = [&](const Member* m, const std::string& text) {
        if (m == nullptr || group.size() < 2) return text;
        return "order " + std::to_string(m->order->orderId) + " (" + describe(*m->order) + "): " + text;
    };

    bool adds = false;
    for (const Member& m : j.members) adds = adds || !m.onlyReduces;

    if (!settingsErrors_.empty() && adds) {
        verdict = refuse(GuardOutcome::Refused, guard_texts::SETTINGS,
                         std::string(guard_texts::SETTINGS) + ": " + settingsErrors_.front(), orders);
        return;
    }

    if (halted_) {
        for (Member& m : j.members) {
            std::string why;
            if (m.onlyReduces) continue;
            if (!reducesOnly(m, why)) {
                verdict = refuse(GuardOutcome::Halted, guard_texts::HALTED,
                                 std::string(guard_texts::HALTED) + ": " + haltReason_ + " (" + withWho(&m, why) + ")",
                                 orders);
                return;
            }
            // A price change that makes a working order marketable adds exposure.
            const Order& o = m.order->order;
            const GuardWorkingOrder& w = *m.old;
            // A trailing amount is no price; a trailing stop starts away from the market.
            if (trailing(o.orderType)) continue;
            const bool typeChanged = !equalsIgnoreCase(o.orderType, w.orderType);
            const bool limitMove = limitBounds(o) && (m.buy ? o.lmtPrice > w.lmtPrice : o.lmtPrice < w.lmtPrice);
            const bool stopMove = triggered(o.orderType) && (m.buy ? o.auxPrice < w.auxPrice : o.auxPrice > w.auxPrice);
            if (!typeChanged && !limitMove && !stopMove) continue;
            const Reference& ref = j.reference(m);
            std::string problem;
            if (!ref.known) {
                problem = "no reference price to tell whether order " + std::to_string(w.orderId) +
                          " becomes marketable (" + ref.unknownWhy + ")";
            } else {
                // A triggered order is marketable once its trigger is reached, a limit once it meets the market.
                const bool trigger = triggered(o.orderType);
                const double p = trigger ? o.auxPrice : o.lmtPrice;
                const bool marketable = trigger ? (m.buy ? !(p > ref.price) : !(p < ref.price))
                                                : (m.buy ? !(p < ref.price) : !(p > ref.price));
                if (marketable)
                    problem = "the new price " + price(p) + " of order " + std::to_string(w.orderId) +
                              " is marketable against " + price(ref.price) + " (" + ref.source + ")";
            }
            if (!problem.empty()) {
                verdict = refuse(GuardOutcome::Halted, guard_texts::HALTED,
                                 std::string(guard_texts::HALTED) + ": " + haltReason_ + " (" +
                                     withWho(&m, problem) + ")",
                                 orders);
                // Judged on a price that is missing or getting old: a fresh
                // one is wanted for the caller's next try.
                verdict.wantsSnapshot = j.wantsSnapshot;
                verdict.priceUnknown = !ref.known;
                return;
            }
        }
    }

    trimWindows(j);

    for (const std::uint8_t i : rulesSet_) {
        const auto& rule = GuardRules::TABLE[i];
        j.culprit = nullptr;
        if (auto detail = rule.check(j)) {
            verdict = refuse(GuardOutcome::Refused, rule.name,
                             std::string(rule.name) + ": " + withWho(j.culprit, *detail), orders);
            break;
        }
    }
    verdict.wantsSnapshot = j.wantsSnapshot;
    verdict.priceUnknown = !verdict.passed() && j.priceUnknown;
    if (!verdict.passed()) return;
    if (!verdict.shadow) counts_.passed += orders;
    record(j);
}

void PreTradeGuard::record(Judgement& j) {
    for (Member& m : j.members) {
        if (!m.isNew()) continue;
        recent_.push_back(j.now);
        if (settings_.maxOrdersPerMinutePerCaller) {
            if (!m.callerWindow) m.callerWindow = &recentByCaller_[m.order->caller];
            m.callerWindow->push_back(j.now);
        }
        if (settings_.duplicateSeconds)
            sent_.note(GuardRules::sameOrder(*this, m), j.now, GuardRules::duplicateWindowMs(settings_));
    }
    // Callers that went quiet leave no trace.
    if (recentByCaller_.size() > 256) {
        for (auto it = recentByCaller_.begin(); it != recentByCaller_.end();) {
            if (it->second.empty() || j.now - it->second.back() >= 60000)
                it = recentByCaller_.erase(it);
            else
                ++it;
        }
    }
}

void PreTradeGuard::halt(const std::string& reason) {
    halted_ = true;
    haltReason_ = reason.empty() ? std::string("halted by the operator") : reason;
    if (listener_) listener_->guardChanged(true, haltReason_);
}

void PreTradeGuard::resume() {
    if (!halted_) return;
    halted_ = false;
    haltReason_.clear();
    if (listener_) listener_->guardChanged(false, {});
}

void PreTradeGuard::restoreDayStart(int day, double netLiquidation) {
    rollDay();
    if (day == day_ && netLiquidation > 0.0 && std::isfinite(netLiquidation)) dayStartNetLiq_ = netLiquidation;
}

void PreTradeGuard::onAccountValue(std::string_view key, std::string_view value, std::string_view currency) {
    if (key != "NetLiquidation" || currency.empty() || equalsIgnoreCase(currency, "BASE")) return;
    const auto v = parseNumber(value);
    if (!v) return;
    rollDay();
    if (dayStartNetLiq_ <= 0.0) dayStartNetLiq_ = *v;
    netLiq_ = *v;
    netLiqCurrency_ = std::string(currency);
    if (!settings_.maxDailyLoss) return;
    const double loss = dayStartNetLiq_ - netLiq_;
    const bool beyond = over(loss, *settings_.maxDailyLoss);
    // Halts once as the loss crosses the limit, so an operator's resume holds.
    if (beyond && !lossBeyondLimit_ && !settings_.shadow && !halted_)
        halt(std::string(guard_keys::MAX_DAILY_LOSS) + ": NetLiquidation fell " + money(loss) + " " +
             netLiqCurrency_ + " from " + money(dayStartNetLiq_) + " today, over " + money(*settings_.maxDailyLoss));
    lossBeyondLimit_ = beyond;
}

}  // namespace ordrelay
