/*
 * Exercises PreTradeGuard against FakeInputs, a hand-filled GuardInputs from which the guard reads
 * time, trading day, positions, working orders, prices, multipliers, base currency and exchange
 * rates. A test sets the inputs and a GuardSettings, calls configure, and then compares the
 * verdict of check (one order or a group) with the exact refusal text. Orders that pass are
 * remembered in the guard's per-minute and duplicate windows, so the order of calls within a test
 * matters. onAccountValue feeds the daily-loss rule, and halt and resume switch a mode that
 * refuses anything that adds exposure, reporting each change to a listener.
 */
#include "desk/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk/ticker.h"
#include "protocol/ascii_case.h"

namespace ordrelay {
namespace {

// Starting time in milliseconds. Tests move in.now forward from it so that window and age limits
// can be hit exactly.
constexpr std::int64_t T0 = 1'800'000'000'000;  // a wall-clock time in ms

// Builds keys the same way the guard does, so the maps in FakeInputs are found under the keys the
// guard looks up.
std::string keyOf(const std::string& ticker) {
    Contract c;
    ParseTicker(ticker, c);
    return InstrumentKey(c);
}

// The desk as the guard sees it, filled by hand.
class FakeInputs final : public GuardInputs {
public:
    std::int64_t now = T0;
    // The guard only compares this value for change: the daily-loss test starts a new day by
    // adding 1.
    int day = 20261217;
    std::map<std::string, int> positions;  // by instrument key
    // When false, every position reads as unknown. An instrument simply missing from positions
    // reads as 0.
    bool portfolioKnown = true;
    struct Working {
        std::string instrument;
        GuardWorkingOrder order;
    };
    std::vector<Working> working;
    std::map<std::string, GuardPrices> quotes;
    std::map<std::string, double> multipliers;
    std::string base = "USD";
    // std::less<> lets find take the string_view argument of exchangeRate without building a
    // string.
    std::map<std::string, double, std::less<>> rates;

    std::int64_t nowMs() const override { return now; }
    int localDay() const override { return day; }
    std::optional<int> position(const std::string& instrument) const override {
        // Unknown portfolio gives nullopt, which the guard words as "no portfolio yet".
        if (!portfolioKnown) return std::nullopt;
        auto it = positions.find(instrument);
        return it == positions.end() ? 0 : it->second;
    }
    int workingOrderCount() const override { return static_cast<int>(working.size()); }
    GuardWorkingTotals workingOrders(const std::string& instrument,
                                     const std::function<void(const GuardWorkingOrder&)>& visitOthers) const override {
        GuardWorkingTotals totals;
        for (const Working& w : working) {
            // Only orders of the asked instrument take part.
            if (w.instrument != instrument) continue;
            // Only plain orders, with no OCA group and no parent, are summed into totals.open, on
            // the buy or sell side picked by GuardIsBuy. OCA members and children go to
            // visitOthers, so the guard decides how they count.
            if (w.order.ocaGroup.empty() && w.order.parentId == 0)
                totals.open[GuardIsBuy(w.order.action)] += w.order.remaining;
            else
                visitOthers(w.order);
        }
        return totals;
    }
    std::optional<GuardWorkingOrder> workingOrder(int orderId) const override {
        // Linear search; the first working order with the id is returned.
        for (const Working& w : working)
            if (w.order.orderId == orderId) return w.order;
        return std::nullopt;
    }
    GuardPrices prices(const std::string& instrument) const override {
        auto it = quotes.find(instrument);
        // An instrument never quoted gets a default GuardPrices, with no snapshot and no portfolio
        // or fill price.
        return it == quotes.end() ? GuardPrices{} : it->second;
    }
    std::optional<double> multiplier(const std::string& instrument) const override {
        auto it = multipliers.find(instrument);
        if (it == multipliers.end()) return std::nullopt;
        return it->second;
    }
    std::string baseCurrency() const override { return base; }
    std::optional<double> exchangeRate(std::string_view currency) const override {
        auto it = rates.find(currency);
        if (it == rates.end()) return std::nullopt;
        return it->second;
    }

    // ageMs is measured back from the current in.now, so set the time before quoting.
    void quote(const std::string& ticker, double bid, double ask, double last, std::int64_t ageMs = 0) {
        GuardPrices& p = quotes[keyOf(ticker)];
        p.bid = bid;
        p.ask = ask;
        p.last = last;
        // A snapshot's age is now minus this time.
        p.snapshotAtMs = now - ageMs;
        p.hasSnapshot = true;
    }
    void work(const std::string& ticker, int id, const std::string& action, int quantity, const std::string& type,
              double lmt = 0.0, double aux = 0.0, const std::string& oca = "", int parentId = 0) {
        GuardWorkingOrder w;
        w.orderId = id;
        w.action = action;
        w.totalQuantity = quantity;
        // A working order starts with its whole quantity remaining.
        w.remaining = quantity;
        w.orderType = type;
        w.lmtPrice = lmt;
        w.auxPrice = aux;
        w.ocaGroup = oca;
        w.parentId = parentId;
        working.push_back({keyOf(ticker), w});
    }
};

// Default ticker IBM, which the guard's texts show as IBM-SMART-STK. Every order comes from
// "script-1", so the per-caller and duplicate rules see one caller unless a test changes it.
GuardOrder order(const std::string& action, int quantity, const std::string& type, double lmt = 0.0,
                 double aux = 0.0, const std::string& ticker = "IBM") {
    GuardOrder g;
    ParseTicker(ticker, g.contract);
    g.order.action = action;
    g.order.totalQuantity = quantity;
    g.order.orderType = type;
    g.order.lmtPrice = lmt;
    g.order.auxPrice = aux;
    g.caller = "script-1";
    return g;
}

GuardOrder withId(GuardOrder g, int id, int parentId = 0, const std::string& oca = "") {
    // Both ids are set, because the guard reads the GuardOrder's id and the embedded order's id.
    g.orderId = id;
    g.order.orderId = id;
    g.order.parentId = parentId;
    g.order.ocaGroup = oca;
    return g;
}

GuardOrder modification(GuardOrder g, int id) {
    g = withId(std::move(g), id);
    // Marks the order as a change of the working order with that id, which the guard judges
    // against the order it replaces.
    g.modification = true;
    return g;
}

// The key is the fields with their ASCII letters upper-cased and every other
// byte as it is, whatever the bytes and however long the fields.
TEST(InstrumentKeyTest, UpperCasesAsciiLettersAndNothingElse) {
    // Lengths around 8 and 16, plus empty and long symbols. Each symbol byte comes from (i * 37 +
    // length) % 256, so the bytes include ones outside ASCII and a zero byte.
    for (const std::size_t length : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 300u}) {
        Contract c;
        c.secType = "stk";
        c.currency = length % 2 ? "usd" : "";
        for (std::size_t i = 0; i < length; ++i) c.symbol += static_cast<char>((i * 37 + length) % 256);
        std::string expected = "STK ";
        for (const char ch : c.symbol) expected += upperAscii(ch);
        // Odd lengths carry a lower-case currency that must be upper-cased. Even lengths leave the
        // key ending in a space.
        expected += length % 2 ? " USD" : " ";
        EXPECT_EQ(InstrumentKey(c), expected) << length;
    }
}

class GuardTest : public ::testing::Test {
protected:
    FakeInputs in;
    // Built on in, which is declared first and so already exists.
    PreTradeGuard guard{in};
    GuardSettings s;

    // The guard keeps the settings it was given, so every change to s needs another apply.
    void apply() { guard.configure(s); }
    // Passes, or the refusal text.
    std::string judge(const GuardOrder& g) {
        const GuardVerdict v = guard.check(g);
        // A pass reads "pass", except in shadow mode, where a passing verdict carries the text of
        // what would have been refused.
        return v.passed() ? (v.shadow ? v.text : "pass") : v.text;
    }
    std::string judge(const std::vector<GuardOrder>& group) {
        const GuardVerdict v = guard.check(group);
        return v.passed() ? (v.shadow ? v.text : "pass") : v.text;
    }
};

// Each limit at, just under and just over it; the first refusal's text is given in full.
TEST_F(GuardTest, EachLimitAtUnderAndOver) {
    struct Case {
        const char* what;
        std::function<void(GuardSettings&, FakeInputs&)> setUp;
        GuardOrder at, under, over;
        const char* refusal;
    };
    // For each case, under and at must pass and over must give the refusal text. A null refusal
    // marks the open-orders case, whose over step needs one more working order.
    const std::vector<Case> cases = {
        {"quantity", [](GuardSettings& s, FakeInputs&) { s.maxOrderQuantity = 100; },
         order("BUY", 100, "MKT"), order("BUY", 99, "MKT"), order("BUY", 101, "MKT"),
         "MaxOrderQuantity: 101 is over 100"},
        {"value",
         [](GuardSettings& s, FakeInputs& in) {
             // 100 x ask 512.30 = 51,230 is exactly the limit, and 101 x 512.30 = 51,742.30 is
             // over. A buy is priced at the ask.
             s.maxOrderValue = 51230;
             in.quote("IBM", 512.20, 512.30, 512.25);
         },
         order("BUY", 100, "MKT"), order("BUY", 99, "MKT"), order("BUY", 101, "MKT"),
         "MaxOrderValue: 101 x 512.30 = 51,742.30 USD is over 51,230.00"},
        {"collar, buy",
         [](GuardSettings& s, FakeInputs& in) {
             // Against an ask of 100.00, a buy limit of 105.01 is 5.01% away, just past 5%.
             s.priceCollarPercent = 5;
             in.quote("IBM", 99.90, 100.00, 99.95);
         },
         order("BUY", 10, "LMT", 105.00), order("BUY", 10, "LMT", 104.99), order("BUY", 10, "LMT", 105.01),
         "PriceCollarPercent: buy limit 105.01 is 5.01% above the reference 100.00 (ask), over 5%"},
        {"collar, sell",
         [](GuardSettings& s, FakeInputs& in) {
             s.priceCollarPercent = 5;
             // A sell is measured against the bid: 100.00 down to 94.99 is 5.01% below.
             in.quote("IBM", 100.00, 100.10, 100.05);
         },
         order("SELL", 10, "LMT", 95.00), order("SELL", 10, "LMT", 95.01), order("SELL", 10, "LMT", 94.99),
         "PriceCollarPercent: sell limit 94.99 is 5.01% below the reference 100.00 (bid), over 5%"},
        {"position, with a working buy",
         [](GuardSettings& s, FakeInputs& in) {
             s.maxPosition = 1000;
             in.positions[keyOf("IBM")] = 700;
             // 700 held + 100 working buy + 201 new = 1,001 > 1,000, while 200 new makes exactly
             // 1,000.
             in.work("IBM", 5, "BUY", 100, "LMT", 90);
         },
         order("BUY", 200, "MKT"), order("BUY", 199, "MKT"), order("BUY", 201, "MKT"),
         "MaxPosition: IBM-SMART-STK: position 700, with working buys and this order 1,001, is over 1,000"},
        {"short position",
         [](GuardSettings& s, FakeInputs& in) {
             s.maxPosition = 500;
             // Short side: -300 - 201 = -501, whose size is over 500.
             in.positions[keyOf("IBM")] = -300;
         },
         order("SELL", 200, "MKT"), order("SELL", 199, "MKT"), order("SELL", 201, "MKT"),
         "MaxPosition: IBM-SMART-STK: position -300, with working sells and this order -501, is over 500"},
        {"open orders",
         [](GuardSettings& s, FakeInputs& in) {
             s.maxOpenOrders = 3;
             in.work("IBM", 5, "BUY", 100, "LMT", 90);
             // Working orders count across all instruments: 2 working + 1 new = 3 is at the limit.
             in.work("MSFT", 6, "BUY", 100, "LMT", 90);
         },
         order("BUY", 1, "MKT"), order("BUY", 1, "MKT"), order("BUY", 1, "MKT"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in = FakeInputs{};
        s = GuardSettings{};
        c.setUp(s, in);
        apply();
        EXPECT_EQ(judge(c.under), "pass");
        EXPECT_EQ(judge(c.at), "pass");
        if (c.refusal) {
            EXPECT_EQ(judge(c.over), c.refusal);
        } else {
            // A third working order makes 3, so one more is 4.
            in.work("AAPL", 7, "BUY", 1, "LMT", 90);  // now at the limit: one more is over
            EXPECT_EQ(judge(c.over), "MaxOpenOrders: 3 working + 1 is over 3");
        }
    }
}

TEST_F(GuardTest, GuardOffPassesEverythingAndKeepsNoWindows) {
    // A default GuardSettings has every rule off.
    apply();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(judge(order("BUY", 1'000'000, "MKT")), "pass");
    s.maxOrdersPerMinute = 1;
    apply();
    EXPECT_EQ(judge(order("BUY", 1, "MKT")), "pass");  // earlier orders passed a guard that was off
}

TEST_F(GuardTest, PassiveLimitsTrailsAndOffsetsAreNotCollared) {
    s.priceCollarPercent = 1;
    apply();
    in.quote("IBM", 99.90, 100.00, 99.95);
    // A buy limit far below the ask and a sell limit far above the bid cannot trade at once, so a
    // 1% collar does not apply to them.
    EXPECT_EQ(judge(order("BUY", 10, "LMT", 50.00)), "pass");
    EXPECT_EQ(judge(order("SELL", 10, "LMT", 150.00)), "pass");
    // A trailing amount and a relative offset are not prices; a protective stop waits for the market.
    EXPECT_EQ(judge(order("SELL", 10, "TRAIL", 0, 2.50)), "pass");
    EXPECT_EQ(judge(order("BUY", 10, "REL", 0, 0.05)), "pass");
    EXPECT_EQ(judge(order("SELL", 10, "STP", 0, 90.00)), "pass");
    EXPECT_EQ(judge(order("SELL", 10, "STP LMT", 89.00, 90.00)), "pass");
}

TEST_F(GuardTest, ReferencePriceSourcesAndWhenTheyCountAsUnknown) {
    s.maxOrderValue = 10'000;
    apply();
    // The quotes below are set by hand under this key.
    const std::string key = keyOf("IBM");
    // No price at all: a market order is refused and says why, a trailing stop too.
    in.quotes[key].snapshotRefusal = "Requested market data is not subscribed.";
    // The snapshot refusal is quoted in the reason along with the other sources that were tried.
    GuardVerdict v = guard.check(order("BUY", 10, "MKT"));
    EXPECT_EQ(v.outcome, GuardOutcome::Refused);
    EXPECT_EQ(v.text, "MaxOrderValue: no reference price for IBM-SMART-STK (no snapshot: Requested market data "
                      "is not subscribed.; no portfolio price; no last fill)");
    // Tells the desk to fetch a snapshot so that a later try can be priced.
    EXPECT_TRUE(v.wantsSnapshot);
    EXPECT_NE(judge(order("SELL", 10, "TRAIL", 0, 1.0)), "pass");
    // A limit order is never priced by its own limit as a reference, but its limit bounds its value.
    EXPECT_EQ(judge(order("BUY", 10, "LMT", 1000.00)), "pass");
    // With no reference price, the limit bounds the value: 10 x 1,000 = 10,000 passes, and 11 x
    // 1,000 = 11,000 is over.
    EXPECT_EQ(judge(order("BUY", 11, "LMT", 1000.00)),
              "MaxOrderValue: 11 x 1,000.00 (its limit; no reference price) = 11,000.00 USD is over 10,000.00");

    // The portfolio's price, then the last fill, stand in for a snapshot; older than a minute they do not.
    in.quotes[key].portfolio = {500.0, in.now - 60'000, false};
    EXPECT_EQ(judge(order("BUY", 21, "MKT")),
              "MaxOrderValue: 21 x 500.00 = 10,500.00 USD is over 10,000.00");
    // At 60,001 ms the portfolio price is refused, and a fill 1 s old is used instead: 26 x 400 =
    // 10,400.
    in.quotes[key].portfolio = {500.0, in.now - 60'001, false};
    in.quotes[key].lastFill = {400.0, in.now - 1000, false};
    EXPECT_EQ(judge(order("BUY", 26, "MKT")), "MaxOrderValue: 26 x 400.00 = 10,400.00 USD is over 10,000.00");
    in.quotes[key].lastFill.duringOutage = true;  // taken while TWS had lost IB's servers
    EXPECT_EQ(judge(order("BUY", 1, "MKT")),
              "MaxOrderValue: no reference price for IBM-SMART-STK (no snapshot: Requested market data is not "
              "subscribed.; portfolio price 60 s old; last fill taken while TWS had lost IB's servers)");

    // A snapshot wins over both; a stale one counts as unknown.
    in.quote("IBM", 99.0, 100.0, 99.5, 61'000);
    EXPECT_NE(judge(order("BUY", 1, "MKT")).find("snapshot 61 s old"), std::string::npos);
    in.quote("IBM", 99.0, 100.0, 99.5, 10'000);  // usable, but older than a snapshot is kept
    v = guard.check(order("SELL", 102, "MKT"));
    // A 10 s old snapshot still prices the order. A sell uses the bid: 102 x 99 = 10,098. It also
    // asks for a fresher snapshot.
    EXPECT_EQ(v.text, "MaxOrderValue: 102 x 99.00 = 10,098.00 USD is over 10,000.00");  // the bid, for a sell
    EXPECT_TRUE(v.wantsSnapshot);
    // At exactly SNAPSHOT_KEEP_MS of age no new snapshot is wanted.
    in.quote("IBM", 99.0, 100.0, 99.5, SNAPSHOT_KEEP_MS);
    EXPECT_FALSE(guard.check(order("SELL", 102, "MKT")).wantsSnapshot);
}

TEST_F(GuardTest, APriceThatIsNotANumberNeverPasses) {
    s.maxOrderValue = 10'000;
    s.priceCollarPercent = 5;
    apply();
    in.quote("IBM", 99.9, 100.0, 99.95);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN limit is refused with the value rule on, and also with only the collar on.
    EXPECT_EQ(guard.check(order("BUY", 1, "LMT", nan)).outcome, GuardOutcome::Refused);
    s.maxOrderValue.reset();
    apply();
    EXPECT_EQ(guard.check(order("BUY", 1, "LMT", nan)).outcome, GuardOutcome::Refused);
}

TEST_F(GuardTest, UnknownPriceAllowLetsMarketOrdersThroughAndClosingOrdersAlwaysGo) {
    s.maxOrderValue = 10'000;
    s.priceCollarPercent = 5;
    apply();
    // Price unknown and no allowance, so a buy at market is refused.
    EXPECT_NE(judge(order("BUY", 10, "MKT")), "pass");
    in.positions[keyOf("IBM")] = 50;
    // Selling 50 against a position of 50 only closes it, so it passes with no price known. 51
    // would open a short, so it is refused.
    EXPECT_EQ(judge(order("SELL", 50, "MKT")), "pass");  // a closing order with no price known
    EXPECT_NE(judge(order("SELL", 51, "MKT")), "pass");
    s.unknownPriceAllow = true;
    apply();
    // UnknownPrice=allow lets market and stop orders through without a price.
    EXPECT_EQ(judge(order("BUY", 10, "MKT")), "pass");
    EXPECT_EQ(judge(order("BUY", 10, "STP", 0, 120)), "pass");
}

TEST_F(GuardTest, ValueInTheBaseCurrencyWithMultipliers) {
    s.maxOrderValue = 100'000;
    apply();
    in.quote("SAP-IBIS-STK-EUR", 99.9, 100.0, 100.0);
    EXPECT_EQ(judge(order("BUY", 10, "MKT", 0, 0, "SAP-IBIS-STK-EUR")),
              "MaxOrderValue: no exchange rate known for EUR (TWS's ExchangeRate account value)");
    in.rates["EUR"] = 1.1;
    // 909 x 100 x 1.1 = 99,990 passes, and 910 x 100 x 1.1 = 100,100 is over.
    EXPECT_EQ(judge(order("BUY", 909, "MKT", 0, 0, "SAP-IBIS-STK-EUR")), "pass");
    EXPECT_EQ(judge(order("BUY", 910, "MKT", 0, 0, "SAP-IBIS-STK-EUR")),
              "MaxOrderValue: 910 x 100.00 = 91,000.00 EUR = 100,100.00 USD is over 100,000.00");

    in.quote("ESZ6-GLOBEX-FUT", 5000.0, 5000.25, 5000.0);
    // A future with no multiplier is refused, not valued at 1.
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "ESZ6-GLOBEX-FUT")),
              "MaxOrderValue: no multiplier known for ESZ6-GLOBEX-FUT");
    in.multipliers[keyOf("ESZ6-GLOBEX-FUT")] = 50;
    // The buy is priced at the ask: 1 x 5,000.25 x 50 = 250,012.50.
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "ESZ6-GLOBEX-FUT")),
              "MaxOrderValue: 1 x 5,000.25 x 50 = 250,012.50 USD is over 100,000.00");

    in.base.clear();  // no account values yet
    // With no base currency, nothing can be converted, so the order is refused.
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "SAP-IBIS-STK-EUR")),
              "MaxOrderValue: no account values yet, so the base currency is unknown");
}

TEST_F(GuardTest, DuplicatesInsideAndOutsideTheWindow) {
    s.duplicateSeconds = 10;
    apply();
    const GuardOrder first = order("BUY", 100, "LMT", 95.5);
    EXPECT_EQ(judge(first), "pass");
    in.now += 9'999;
    // The same order from the same caller 9,999 ms later is inside the 10 s window.
    EXPECT_EQ(judge(first),
              "DuplicateSeconds: the same order (BUY 100 IBM-SMART-STK LMT 95.50) came from the same caller "
              "9.999 s ago, within 10 s");
    GuardOrder other = first;
    other.caller = "script-2";
    // Another caller, or a different limit, is not the same order.
    EXPECT_EQ(judge(other), "pass");
    EXPECT_EQ(judge(order("BUY", 100, "LMT", 95.51)), "pass");
    in.now += 1;  // ten seconds after the first
    // At exactly 10,000 ms the first order is outside the window.
    EXPECT_EQ(judge(first), "pass");
}

// What makes two orders the same is compared field by field: a caller and an
// instrument that run together into the same text are not the same order
// (the fingerprint used to be the fields joined by '|', so these two were),
// and a long caller, kept apart from the ring's entries, is compared as well.
TEST_F(GuardTest, DuplicatesAreTheSameInEveryFieldNotInTheirJoinedText) {
    s.duplicateSeconds = 10;
    apply();
    GuardOrder a = order("BUY", 100, "LMT", 95.5);
    a.caller = "x";
    a.contract.symbol = "Y|STK IBM";
    GuardOrder b = order("BUY", 100, "LMT", 95.5);
    b.caller = "x|STK Y";
    // a and b would join into the same text, yet each passes as a different order.
    EXPECT_EQ(judge(a), "pass");
    EXPECT_EQ(judge(b), "pass");
    GuardOrder longCaller = order("BUY", 100, "LMT", 95.5);
    longCaller.caller = std::string(80, 'c');
    EXPECT_EQ(judge(longCaller), "pass");
    in.now += 1'000;
    // The 80-character caller is compared in full: the same caller 1 s later is a duplicate.
    EXPECT_EQ(judge(longCaller),
              "DuplicateSeconds: the same order (BUY 100 IBM-SMART-STK LMT 95.50) came from the same caller "
              "1 s ago, within 10 s");
    // Only the last character differs, and that is enough to make a different order.
    longCaller.caller.back() = 'd';
    EXPECT_EQ(judge(longCaller), "pass");
    // b and a were recorded when they passed, so 1 s later each is a duplicate of itself.
    EXPECT_NE(judge(b), "pass");
    EXPECT_NE(judge(a), "pass");
}

// Orders that share the duplicate hash but differ in any one field are not
// the same order; the one that is the same in every field still is.
TEST_F(GuardTest, OrdersThatOnlyShareAHashAreNotDuplicates) {
    // Makes every order share one hash, so only the field-by-field comparison can tell orders
    // apart.
    guard.hashAllOrdersAlikeForTests();
    s.duplicateSeconds = 10;
    apply();
    const GuardOrder first = order("BUY", 100, "LMT", 95.5);
    EXPECT_EQ(judge(first), "pass");
    std::vector<GuardOrder> others(7, first);
    others[0].caller = "script-2";
    others[1].contract.symbol = "MSFT";
    others[2].order.action = "SELL";
    others[3].order.totalQuantity = 101;
    others[4].order.orderType = "STP LMT";
    others[5].order.lmtPrice = 95.51;
    others[6].order.auxPrice = 1.0;
    // Each of the seven differs from first in exactly one field, and each must pass.
    for (const GuardOrder& other : others) EXPECT_EQ(judge(other), "pass") << other.caller << " " << other.contract.symbol << " " << other.order.action;
    in.now += 2'000;
    EXPECT_EQ(judge(first),
              "DuplicateSeconds: the same order (BUY 100 IBM-SMART-STK LMT 95.50) came from the same caller "
              "2 s ago, within 10 s");
}

// The sent orders are kept in a table that is swept as it fills: orders
// still within the window are found after any number of sweeps, older ones
// are not, and one sent again counts from its latest time.
TEST_F(GuardTest, DuplicatesAreFoundAcrossSweepsOfTheSentOrders) {
    s.duplicateSeconds = 10;
    apply();
    const std::int64_t start = in.now;
    // 300 orders of quantities 1 to 300, sent 1 ms apart from start, fill the table past any
    // sweep.
    for (int q = 1; q <= 300; ++q, ++in.now) ASSERT_EQ(judge(order("BUY", q, "LMT", 95.5)), "pass") << q;
    in.now = start + 5'000;
    ASSERT_EQ(judge(order("BUY", 7, "LMT", 95.5)).substr(0, 17), "DuplicateSeconds:");
    // At start + 10,150 ms, quantity q was sent at start + q - 1. The first 150 are now more than
    // 10,000 ms old, and 151 is exactly at the edge.
    in.now = start + 10'150;  // the first 150 are 10 s old or older now
    // 600 more orders at the same instant make the table sweep again.
    for (int q = 1001; q <= 1600; ++q) ASSERT_EQ(judge(order("BUY", q, "LMT", 95.5)), "pass") << q;
    // Quantity 200 was sent at start + 199, so it is 10,150 - 199 = 9,951 ms old.
    EXPECT_EQ(judge(order("BUY", 200, "LMT", 95.5)),
              "DuplicateSeconds: the same order (BUY 200 IBM-SMART-STK LMT 95.50) came from the same caller "
              "9.951 s ago, within 10 s");
    // Quantity 100 is outside the window, so it passes and is recorded again at this time.
    EXPECT_EQ(judge(order("BUY", 100, "LMT", 95.5)), "pass");
    EXPECT_EQ(judge(order("BUY", 1500, "LMT", 95.5)).substr(0, 17), "DuplicateSeconds:");
    in.now = start + 20'149;
    // Quantity 100 now counts from its second send: 20,149 - 10,150 = 9,999 ms.
    EXPECT_EQ(judge(order("BUY", 100, "LMT", 95.5)).substr(0, 17), "DuplicateSeconds:");  // sent again at 10.15 s
    // Quantity 200's refusal at 10.15 s was not recorded, so it counts from start + 199 and is far
    // outside the window.
    EXPECT_EQ(judge(order("BUY", 200, "LMT", 95.5)), "pass");
}

TEST_F(GuardTest, OrdersPerMinuteOverallAndPerCaller) {
    s.maxOrdersPerMinute = 3;
    s.maxOrdersPerMinutePerCaller = 2;
    apply();
    GuardOrder a = order("BUY", 1, "MKT"), b = a, c = a;
    b.caller = "script-2";
    c.caller = "script-3";
    // Two orders from script-1 reach its per-caller limit of 2, so the third is refused even
    // though the overall count is only 2.
    EXPECT_EQ(judge(a), "pass");
    EXPECT_EQ(judge(a), "pass");
    EXPECT_EQ(judge(a), "MaxOrdersPerMinutePerCaller: 2 orders from script-1 in the last minute + 1 is over 2");
    // script-2 makes the third order overall.
    EXPECT_EQ(judge(b), "pass");
    // Refused orders do not count: the fourth is over the overall limit however often it is tried.
    EXPECT_EQ(judge(c), "MaxOrdersPerMinute: 3 orders in the last minute + 1 is over 3");
    EXPECT_EQ(judge(c), "MaxOrdersPerMinute: 3 orders in the last minute + 1 is over 3");
    in.now += 59'999;
    // 59,999 ms later the first orders are still inside the minute; 1 ms more and they leave it.
    EXPECT_NE(judge(c), "pass");
    in.now += 1;
    EXPECT_EQ(judge(c), "pass");
    // Passed: a, a, b, c. Refused: the third a and three tries of c.
    EXPECT_EQ(guard.counts().passed, 4);
    EXPECT_EQ(guard.counts().refused, 4);
}

TEST_F(GuardTest, SymbolsAllowList) {
    s.symbols = std::vector<std::string>{"IBM", "ESZ6-GLOBEX-FUT"};
    apply();
    // A stock matches the list by symbol whatever its exchange or letter case. A future matches
    // its full ticker, whether written with F or FUT.
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "ibm-island")), "pass");
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "ESZ6-GLOBEX-F")), "pass");
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "MSFT")), "Symbols: MSFT-SMART-STK is not in the allow-list");
    EXPECT_EQ(judge(order("BUY", 1, "MKT", 0, 0, "ESH7-GLOBEX-FUT")),
              "Symbols: ESH7-GLOBEX-FUT is not in the allow-list");
}

TEST_F(GuardTest, ModificationThatAddsAndOneThatReduces) {
    s.maxOrderQuantity = 200;
    s.maxPosition = 150;
    s.priceCollarPercent = 5;
    apply();
    in.quote("IBM", 99.9, 100.0, 99.95);
    in.positions[keyOf("IBM")] = 100;
    // Order 7 is working: 100 bought, with 100 more to buy.
    in.work("IBM", 7, "BUY", 100, "LMT", 90.0);  // placed before MaxPosition was lowered
    EXPECT_EQ(judge(modification(order("BUY", 201, "LMT", 90.0), 7)), "MaxOrderQuantity: 201 is over 200");
    // The change replaces the working quantity rather than adding to it: 100 held + 120 = 220.
    EXPECT_EQ(judge(modification(order("BUY", 120, "LMT", 90.0), 7)),
              "MaxPosition: IBM-SMART-STK: position 100, with working buys and this order 220, is over 150");
    // 106 against an ask of 100 is 6%, past the 5% collar.
    EXPECT_EQ(judge(modification(order("BUY", 100, "LMT", 106.0), 7)),
              "PriceCollarPercent: buy limit 106.00 is 6% above the reference 100.00 (ask), over 5%");
    // Less quantity and a lower limit take back: it passes though the position could still pass its limit.
    EXPECT_EQ(judge(modification(order("BUY", 80, "LMT", 89.0), 7)), "pass");
    // A higher limit within the collar reaches no further than the order already did.
    EXPECT_EQ(judge(modification(order("BUY", 100, "LMT", 91.0), 7)), "pass");
}

TEST_F(GuardTest, BracketIsJudgedWhole) {
    s.maxOrderQuantity = 100;
    s.maxPosition = 100;
    s.maxOrdersPerMinute = 3;
    apply();
    in.quote("IBM", 99.9, 100.0, 99.95);
    const std::vector<GuardOrder> bracket = {
        withId(order("BUY", 100, "LMT", 99.0), 11),
        withId(order("SELL", 100, "LMT", 110.0), 12, 11),
        withId(order("SELL", 120, "STP", 0, 95.0), 13, 11),  // the stop breaks MaxOrderQuantity
    };
    // The bracket is judged as one group: one bad member refuses all three.
    const GuardVerdict v = guard.check(bracket);
    EXPECT_EQ(v.outcome, GuardOutcome::Refused);
    // The text names the offending member by id and describes it.
    EXPECT_EQ(v.text, "MaxOrderQuantity: order 13 (SELL 120 IBM-SMART-STK STP stop 95.00): 120 is over 100");
    // All three members count as refused.
    EXPECT_EQ(guard.counts().refused, 3);

    // Mended, it passes: the exits of its parent do not count against MaxPosition.
    std::vector<GuardOrder> mended = bracket;
    mended[2].order.totalQuantity = 100;
    // Only the parent buy of 100 counts toward the position limit of 100. Its two sell exits are
    // not counted.
    EXPECT_EQ(judge(mended), "pass");
    // All three counted towards the minute; a fourth order is over.
    EXPECT_EQ(judge(order("SELL", 1, "MKT")), "MaxOrdersPerMinute: 3 orders in the last minute + 1 is over 3");
}

TEST_F(GuardTest, OcaGroupCountsOnceAgainstMaxPosition) {
    s.maxPosition = 200;
    apply();
    in.work("IBM", 21, "BUY", 100, "LMT", 90.0, 0, "entry");
    // Two working buys of 100 in OCA group "entry" count as the larger one, 100.
    in.work("IBM", 22, "BUY", 100, "LMT", 95.0, 0, "entry");  // only one of the two can fill
    // Not added to working, so the next order sees the same group.
    EXPECT_EQ(judge(order("BUY", 100, "LMT", 80.0)), "pass");
    // Joining the group as its largest member: max(100, 100, 200) = 200 is at the limit.
    EXPECT_EQ(judge(withId(order("BUY", 200, "LMT", 85.0), 23, 0, "entry")), "pass");  // now the largest
    EXPECT_EQ(judge(withId(order("BUY", 201, "LMT", 85.0), 24, 0, "entry")),
              "MaxPosition: IBM-SMART-STK: position 0, with working buys and this order 201, is over 200");
    // Taking order 22 out of the group leaves the group at 100 and 22 on its own at 100, so 200 +
    // 1 = 201.
    in.working.back().order.ocaGroup.clear();  // were they not one group, the two would be 200
    EXPECT_EQ(judge(order("BUY", 1, "LMT", 80.0)),
              "MaxPosition: IBM-SMART-STK: position 0, with working buys and this order 201, is over 200");
}

TEST_F(GuardTest, PositionAndDailyLossSayWhenTheyLackAFigure) {
    s.maxPosition = 100;
    apply();
    in.portfolioKnown = false;
    // With no portfolio the rule cannot be judged, so it refuses and says why.
    EXPECT_EQ(judge(order("BUY", 1, "MKT")), "MaxPosition: no position known for IBM-SMART-STK (no portfolio yet)");
    s = GuardSettings{};
    s.maxDailyLoss = 5000;
    apply();
    // Daily loss needs a NetLiquidation value for the current day.
    EXPECT_EQ(judge(order("BUY", 1, "MKT")), "MaxDailyLoss: no NetLiquidation value yet today");
}

class HaltedGuard : public GuardTest {
protected:
    struct Listener : GuardListener {
        std::vector<std::pair<bool, std::string>> changes;
        // Records every halt and resume in order, with its reason.
        void guardChanged(bool halted, const std::string& reason) override { changes.emplace_back(halted, reason); }
    } listener;

    void SetUp() override {
        // The listener is set before the halt below, so it hears that change.
        guard.setListener(&listener);
        apply();  // no rule set: the halt works on its own
        in.quote("IBM", 99.9, 100.0, 99.95);
        in.positions[keyOf("IBM")] = 100;
        in.work("IBM", 31, "BUY", 50, "LMT", 95.0);
        // Position 100 and a working buy 31 of 50 at 95, with an ask of 100.
        guard.halt("runaway script");
    }
};

TEST_F(HaltedGuard, RefusesWhatAddsAndPassesWhatOnlyReduces) {
    ASSERT_EQ(listener.changes.size(), 1u);
    EXPECT_EQ(listener.changes[0], std::make_pair(true, std::string("runaway script")));
    const GuardVerdict v = guard.check(order("BUY", 10, "MKT"));
    EXPECT_EQ(v.outcome, GuardOutcome::Halted);
    EXPECT_EQ(v.text, "Halted: runaway script (BUY 10 IBM-SMART-STK MKT adds exposure)");
    // Selling 101 against 100 held would open a short, so it adds exposure.
    EXPECT_EQ(guard.check(order("SELL", 101, "MKT")).outcome, GuardOutcome::Halted);  // larger than the position

    EXPECT_EQ(judge(order("SELL", 100, "MKT")), "pass");         // closing, no larger than the position
    // A sell stop below the market only protects the held position.
    EXPECT_EQ(judge(order("SELL", 100, "STP", 0, 90.0)), "pass");  // a protective stop
    // Changes of a working buy: less and lower pass; a higher limit that stays below the ask passes;
    // one that reaches the ask makes it marketable.
    EXPECT_EQ(judge(modification(order("BUY", 40, "LMT", 94.0), 31)), "pass");
    EXPECT_EQ(judge(modification(order("BUY", 50, "LMT", 99.0), 31)), "pass");
    // A limit equal to the ask could fill at once, so it counts as marketable.
    EXPECT_EQ(judge(modification(order("BUY", 50, "LMT", 100.0), 31)),
              "Halted: runaway script (the new price 100.00 of order 31 is marketable against 100.00 (ask))");
    // Turned into a buy stop below the ask: its trigger is reached at once.
    EXPECT_EQ(judge(modification(order("BUY", 50, "STP", 0, 99.0), 31)),
              "Halted: runaway script (the new price 99.00 of order 31 is marketable against 100.00 (ask))");
    EXPECT_EQ(judge(modification(order("BUY", 50, "STP", 0, 101.0), 31)), "pass");
    // 51 is more than the working 50.
    EXPECT_EQ(judge(modification(order("BUY", 51, "LMT", 95.0), 31)),
              "Halted: runaway script (the change of order 31 adds to its quantity)");
    EXPECT_EQ(judge(modification(order("BUY", 50, "MKT"), 31)),
              "Halted: runaway script (the change of order 31 makes it a market order)");

    guard.resume();
    EXPECT_FALSE(guard.halted());
    // On resume the listener hears false with an empty reason.
    EXPECT_EQ(listener.changes.back(), std::make_pair(false, std::string()));
    EXPECT_EQ(judge(order("BUY", 10, "MKT")), "pass");
}

// Whether a price change makes an order marketable is judged on the price
// kept; when there is none, or it is getting old, a fresh one is wanted, as
// for the rules, so the caller's next try is judged on it.
TEST_F(HaltedGuard, APriceChangeJudgedWithoutAFreshPriceAsksForOne) {
    // With no quote, whether the change becomes marketable cannot be judged, so it is refused and
    // a snapshot is asked for.
    in.quotes.clear();
    const GuardVerdict unknown = guard.check(modification(order("BUY", 50, "LMT", 99.0), 31));
    EXPECT_EQ(unknown.outcome, GuardOutcome::Halted);
    EXPECT_NE(unknown.text.find("no reference price to tell whether order 31 becomes marketable"), std::string::npos)
        << unknown.text;
    EXPECT_TRUE(unknown.wantsSnapshot);
    EXPECT_TRUE(unknown.priceUnknown);

    // A 10 s old quote is still used for the judgment, but a fresh snapshot is asked for.
    in.quote("IBM", 99.9, 100.0, 99.95, 10'000);  // older than a snapshot is kept, still a price
    const GuardVerdict aging = guard.check(modification(order("BUY", 50, "LMT", 100.0), 31));
    EXPECT_EQ(aging.outcome, GuardOutcome::Halted);
    EXPECT_TRUE(aging.wantsSnapshot);
    EXPECT_FALSE(aging.priceUnknown);
    // 99 against the aging ask of 100 passes, and still asks for a snapshot.
    const GuardVerdict passive = guard.check(modification(order("BUY", 50, "LMT", 99.0), 31));
    EXPECT_TRUE(passive.passed());
    EXPECT_TRUE(passive.wantsSnapshot);

    // What adds exposure is refused whatever the price: nothing to ask for.
    const GuardVerdict adds = guard.check(order("BUY", 10, "MKT"));
    EXPECT_EQ(adds.outcome, GuardOutcome::Halted);
    EXPECT_FALSE(adds.wantsSnapshot);
}

TEST_F(HaltedGuard, ABracketOpeningAPositionIsRefusedWhole) {
    const std::vector<GuardOrder> bracket = {
        withId(order("BUY", 10, "LMT", 99.0), 41),
        withId(order("SELL", 10, "STP", 0, 95.0), 42, 41),
    };
    EXPECT_EQ(guard.check(bracket).outcome, GuardOutcome::Halted);
    // Both members are refused with the group.
    EXPECT_EQ(guard.counts().refused, 2);
}

TEST_F(GuardTest, ShadowModeReportsButRefusesNothingExceptTheHalt) {
    s.maxOrderQuantity = 100;
    s.shadow = true;
    apply();
    const GuardVerdict v = guard.check(order("BUY", 101, "MKT"));
    // In shadow mode the verdict passes but is marked shadow, and the would-be refusal is prefixed
    // "would refuse".
    EXPECT_EQ(v.outcome, GuardOutcome::Pass);
    EXPECT_TRUE(v.shadow);
    EXPECT_EQ(v.text, "would refuse MaxOrderQuantity: 101 is over 100");
    EXPECT_EQ(judge(order("BUY", 100, "MKT")), "pass");
    // A would-be refusal counts as passed, as wouldRefuse and under its rule.
    EXPECT_EQ(guard.counts().wouldRefuse, 1);
    EXPECT_EQ(guard.counts().passed, 2);
    EXPECT_EQ(guard.counts().byRule.at("MaxOrderQuantity"), 1);
    guard.halt("operator");
    // The halt still refuses in shadow mode.
    EXPECT_EQ(guard.check(order("BUY", 1, "MKT")).outcome, GuardOutcome::Halted);
}

TEST_F(GuardTest, DailyLossHaltsOnceWhenCrossedAndStartsAgainNextDay) {
    s.maxDailyLoss = 5000;
    apply();
    // A value in BASE is ignored, so no day start is set.
    guard.onAccountValue("NetLiquidation", "100000.00", "BASE");  // the summary row is not the account's
    EXPECT_EQ(guard.dayStartNetLiquidation(), 0.0);
    // The first USD value of the day becomes the start, and 95,000 is a loss of exactly 5,000,
    // which is not over.
    guard.onAccountValue("NetLiquidation", "100000.00", "USD");
    guard.onAccountValue("NetLiquidation", "95000.00", "USD");  // exactly the limit
    EXPECT_FALSE(guard.halted());
    EXPECT_EQ(judge(order("BUY", 1, "MKT")), "pass");
    // Text that is not a number is skipped.
    guard.onAccountValue("NetLiquidation", "not a number", "USD");
    // A loss of 5,000.01 is over 5,000, so the guard halts with this reason.
    guard.onAccountValue("NetLiquidation", "94999.99", "USD");
    ASSERT_TRUE(guard.halted());
    EXPECT_EQ(guard.haltReason(), "MaxDailyLoss: NetLiquidation fell 5,000.01 USD from 100,000.00 today, over 5,000.00");
    EXPECT_EQ(guard.check(order("BUY", 1, "MKT")).outcome, GuardOutcome::Halted);

    guard.resume();  // the operator's word holds while the loss stays past the limit
    // After resume, a further loss the same day does not halt again.
    guard.onAccountValue("NetLiquidation", "94000.00", "USD");
    EXPECT_FALSE(guard.halted());

    in.day += 1;  // a new day starts from its own first value
    // On a new day the first value sets a fresh start of 94,000. 89,000 is exactly 5,000 down, and
    // 88,999 is over.
    guard.onAccountValue("NetLiquidation", "94000.00", "USD");
    EXPECT_EQ(guard.dayStartNetLiquidation(), 94000.0);
    guard.onAccountValue("NetLiquidation", "89000.00", "USD");
    EXPECT_FALSE(guard.halted());
    guard.onAccountValue("NetLiquidation", "88999.00", "USD");
    EXPECT_TRUE(guard.halted());
}

TEST_F(GuardTest, DailyLossInShadowModeOnlySaysSo) {
    s.maxDailyLoss = 5000;
    s.shadow = true;
    apply();
    guard.onAccountValue("NetLiquidation", "100000", "USD");
    // A loss of 10,000 does not halt in shadow mode. Orders carry a would-refuse text instead.
    guard.onAccountValue("NetLiquidation", "90000", "USD");
    EXPECT_FALSE(guard.halted());
    EXPECT_EQ(judge(order("BUY", 1, "MKT")),
              "would refuse MaxDailyLoss: NetLiquidation fell 10,000.00 USD today, over 5,000.00");
}

TEST_F(GuardTest, BadSettingsRefuseWhatAddsExposure) {
    // "1O0" has a letter O, so the rule is left off and one error is reported.
    const GuardSettingsResult parsed = ParseGuardSettings({{"MaxOrderQuantity", "1O0"}});
    guard.configure(parsed.settings, parsed.errors);
    // With settings errors, any order that adds exposure is refused under "Guard settings",
    // quoting the error.
    EXPECT_EQ(judge(order("BUY", 1, "MKT")),
              "Guard settings: [Guard] MaxOrderQuantity=1O0: expected a whole number of 1 or more "
              "(leave it empty to turn the rule off)");
    in.positions[keyOf("IBM")] = 10;
    // Selling the 10 held only reduces, so it passes.
    EXPECT_EQ(judge(order("SELL", 10, "MKT")), "pass");
}

// A single new order is judged a shorter way than a group (check), and in
// full only when that way does not let it pass (checkInFull always judges
// in full). Two guards that see the same desk judge each order of a day's
// run one way each: every verdict, its text and flags, and the counts agree.
TEST_F(GuardTest, OneNewOrderIsJudgedAlikeTheShortWayAndInFull) {
    // A second guard on the same inputs, judged only through checkInFull.
    PreTradeGuard full{in};
    const auto judgeInFull = [&](const GuardOrder& g) {
        const GuardOrderRef ref(g);
        // Wraps the one order as a group of one.
        return full.checkInFull(std::span<const GuardOrderRef>(&ref, 1));
    };
    // Both guards must get each settings change and account value, or their states drift apart.
    const auto configure = [&] {
        guard.configure(s);
        full.configure(s);
    };
    const auto accountValue = [&](const char* value) {
        guard.onAccountValue("NetLiquidation", value, "USD");
        full.onAccountValue("NetLiquidation", value, "USD");
    };
    s.symbols = std::vector<std::string>{"IBM", "MSFT", "SAP", "ESZ6-GLOBEX-FUT"};
    s.maxOrderQuantity = 100;
    s.maxOrderValue = 20'000;
    s.priceCollarPercent = 5;
    s.maxPosition = 300;
    s.maxOpenOrders = 5;
    s.maxOrdersPerMinute = 40;
    s.maxOrdersPerMinutePerCaller = 30;
    s.duplicateSeconds = 10;
    s.maxDailyLoss = 5'000;
    configure();
    accountValue("100000");
    in.quote("IBM", 99.90, 100.00, 99.95);
    in.positions[keyOf("IBM")] = 200;
    // Start: 200 held and a working buy of 50, so a new buy may add 50 under the position limit of
    // 300.
    in.work("IBM", 5, "BUY", 50, "LMT", 90);

    GuardOrder otherCaller = order("BUY", 1, "LMT", 99.0);
    otherCaller.caller = "script-2";
    struct Step {
        const char* what;
        std::function<void()> before;  // changes to the desk or the settings first, if any
        GuardOrder order;
        const char* rule;  // the rule that refuses (or would), "" when it passes
    };
    // Steps run in order and every pass enters both guards' windows, so later steps depend on
    // earlier ones. For example, 200 + 50 + 100 = 350 is over 300, while 200 + 50 + 50 = 300 is at
    // the limit. A sell limit of 94.90 against a bid of 99.90 is about 5.005% below. 100 x 200.01
    // = 20,001 is over 20,000. A future at 5,000 x 5 is over the value limit, and x 3 is within
    // it. 100 x 200 x 1.1 = 22,000 is over. Orders 5, 6, 7 and 8 working plus one new makes 5, at
    // the limit.
    const std::vector<Step> steps = {
        {"a limit within every rule", nullptr, order("BUY", 10, "LMT", 100.0), ""},
        {"the same again", nullptr, order("BUY", 10, "LMT", 100.0), "DuplicateSeconds"},
        {"the same from another caller", nullptr, [&] { GuardOrder g = order("BUY", 10, "LMT", 100.0); g.caller = "script-2"; return g; }(), ""},
        {"over the quantity", nullptr, order("BUY", 101, "MKT"), "MaxOrderQuantity"},
        {"at the quantity, over the position", nullptr, order("BUY", 100, "MKT"), "MaxPosition"},
        {"at the position", nullptr, order("BUY", 50, "MKT"), ""},
        {"a buy limit over the collar", nullptr, order("BUY", 10, "LMT", 105.01), "PriceCollarPercent"},
        {"a buy limit at the collar", nullptr, order("BUY", 10, "LMT", 105.00), ""},
        {"a sell limit under the collar", nullptr, order("SELL", 10, "LMT", 94.90), "PriceCollarPercent"},
        {"a passive sell limit", nullptr, order("SELL", 10, "LMT", 150.0), ""},
        {"a closing sell at market", nullptr, order("SELL", 100, "MKT"), ""},
        {"a market order with no price known", nullptr, order("SELL", 100, "MKT", 0, 0, "MSFT"), "MaxOrderValue"},
        {"a trailing stop with no price known", nullptr, order("SELL", 10, "TRAIL", 0, 1.0, "MSFT"), "MaxOrderValue"},
        {"a limit with no price known, bounded by its limit", nullptr, order("BUY", 10, "LMT", 50.0, 0, "MSFT"), ""},
        {"over the value by its limit", nullptr, order("BUY", 100, "LMT", 200.01, 0, "MSFT"), "MaxOrderValue"},
        {"not in the allow-list", nullptr, order("BUY", 1, "LMT", 10.0, 0, "AAPL"), "Symbols"},
        {"a future with no multiplier", [&] { in.quote("ESZ6-GLOBEX-FUT", 5000.0, 5000.25, 5000.0); },
         order("BUY", 1, "LMT", 5000.0, 0, "ESZ6-GLOBEX-FUT"), "MaxOrderValue"},
        {"a future over the value", [&] { in.multipliers[keyOf("ESZ6-GLOBEX-FUT")] = 5; },
         order("BUY", 1, "LMT", 5000.0, 0, "ESZ6-GLOBEX-FUT"), "MaxOrderValue"},
        {"a future within the value", [&] { in.multipliers[keyOf("ESZ6-GLOBEX-FUT")] = 3; },
         order("BUY", 1, "LMT", 5000.0, 0, "ESZ6-GLOBEX-FUT"), ""},
        {"in euros with no rate", [&] { in.quote("SAP-IBIS-STK-EUR", 99.9, 100.0, 100.0); },
         order("BUY", 10, "MKT", 0, 0, "SAP-IBIS-STK-EUR"), "MaxOrderValue"},
        {"in euros within the value", [&] { in.rates["EUR"] = 1.1; }, order("BUY", 10, "MKT", 0, 0, "SAP-IBIS-STK-EUR"), ""},
        {"in euros over the value", [&] { in.quote("SAP-IBIS-STK-EUR", 199.9, 200.0, 200.0); },
         order("BUY", 100, "MKT", 0, 0, "SAP-IBIS-STK-EUR"), "MaxOrderValue"},
        {"an order of an OCA group beside a working one",
         [&] { in.work("IBM", 6, "BUY", 30, "LMT", 91, 0, "exit"); },
         withId(order("BUY", 30, "LMT", 92.0), 40, 0, "exit"), ""},
        {"a child of a working parent", nullptr, withId(order("SELL", 20, "STP", 0, 90.0), 41, 5), ""},
        {"at the open orders", [&] { in.work("MSFT", 7, "BUY", 1, "LMT", 10); in.work("MSFT", 8, "BUY", 1, "LMT", 10); },
         order("BUY", 1, "LMT", 99.0), ""},
        {"over the open orders", [&] { in.work("MSFT", 9, "BUY", 1, "LMT", 10); }, order("BUY", 2, "LMT", 99.0), "MaxOpenOrders"},
        {"no NetLiquidation today", [&] { in.working.pop_back(); in.day += 1; }, order("BUY", 3, "LMT", 99.0), "MaxDailyLoss"},
        {"a closing order needs none", nullptr, order("SELL", 5, "LMT", 99.0), ""},
        {"a snapshot older than it is kept", [&] { accountValue("100000"); in.quote("IBM", 99.9, 100.0, 99.95, 10'000); },
         order("BUY", 4, "MKT"), ""},
        {"a stale snapshot: a market order has no price", [&] { in.quote("IBM", 99.9, 100.0, 99.95, 61'000); },
         order("BUY", 5, "MKT"), "MaxOrderValue"},
        {"a stale snapshot: a limit passes", nullptr, order("BUY", 5, "LMT", 99.0), ""},
        {"the portfolio's price instead", [&] { in.quotes[keyOf("IBM")].portfolio = {100.0, in.now - 1000, false}; },
         order("BUY", 6, "MKT"), ""},
        {"UnknownPrice=allow", [&] { s.unknownPriceAllow = true; configure(); }, order("BUY", 7, "MKT", 0, 0, "MSFT"), ""},
        {"shadow mode words what it would refuse", [&] { s.shadow = true; configure(); }, order("BUY", 101, "MKT"),
         "MaxOrderQuantity"},
        {"shadow mode: the daily loss", [&] { accountValue("94000"); }, order("BUY", 8, "LMT", 99.0), "MaxDailyLoss"},
        {"one caller's limit", [&] {
             // Resets the settings and moves 60 s on, so earlier passes leave the minute window.
             // Then each guard records one pass of its own.
             s = GuardSettings{};
             s.maxOrdersPerMinutePerCaller = 2;
             s.maxOrdersPerMinute = 3;
             configure();
             in.now += 60'000;
             EXPECT_EQ(guard.check(order("BUY", 1, "LMT", 98.0)).passed(), true);
             EXPECT_EQ(judgeInFull(order("BUY", 1, "LMT", 98.0)).passed(), true);
         },
         order("BUY", 2, "LMT", 98.0), ""},
        {"one caller over its limit", nullptr, order("BUY", 3, "LMT", 98.0), "MaxOrdersPerMinutePerCaller"},
        {"another caller within both", nullptr, otherCaller, ""},
        {"another caller over the overall limit", nullptr, otherCaller, "MaxOrdersPerMinute"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before) step.before();
        // Both guards judge the same order in the same state, so every field of the two verdicts
        // must agree.
        const GuardVerdict shortWay = guard.check(step.order);
        const GuardVerdict inFull = judgeInFull(step.order);
        EXPECT_EQ(shortWay.outcome, inFull.outcome);
        EXPECT_EQ(shortWay.rule, inFull.rule);
        EXPECT_EQ(shortWay.text, inFull.text);
        EXPECT_EQ(shortWay.shadow, inFull.shadow);
        EXPECT_EQ(shortWay.wantsSnapshot, inFull.wantsSnapshot);
        EXPECT_EQ(shortWay.priceUnknown, inFull.priceUnknown);
        // The expected rule also holds for shadow verdicts, which pass but name their rule. A
        // plain pass has an empty rule.
        EXPECT_EQ(inFull.rule, step.rule) << inFull.text;
    }
    // The windows and tallies kept by both guards must have come out the same.
    const GuardCounts a = guard.counts(), b = full.counts();
    EXPECT_EQ(a.passed, b.passed);
    EXPECT_EQ(a.refused, b.refused);
    EXPECT_EQ(a.wouldRefuse, b.wouldRefuse);
    EXPECT_EQ(a.byRule, b.byRule);
}

}  // namespace
}  // namespace ordrelay
