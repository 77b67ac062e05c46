/*
 * Tests the conversion between ticker text and Contract in both directions. ParseTicker fills the
 * name, type, exchange and currency and resets the other fields. A FuturesMap filled by
 * RememberFuture supplies symbol and expiry for futures. NamedCurrency returns only a currency the
 * ticker writes out. TickerText writes a contract back as text, and an ordinary ticker survives
 * parse and rewrite unchanged.
 */
#include "desk/ticker.h"

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

// One row of the parse table: the input ticker and the symbol, local symbol, type, exchange and
// currency expected after parsing.
struct ParseCase {
    const char* ticker;
    const char* symbol;
    const char* localSymbol;
    const char* secType;
    const char* exchange;
    const char* currency;
};

TEST(Ticker, ParseTable) {
    // An empty or bare ticker, or an empty exchange part, gives SMART, STK and USD. Short type
    // letters expand: F to FUT, op or o to OPT, p to FOP, s to STK, i to IND. A stock keeps its
    // name in symbol; other types keep it in localSymbol. A full CASH type leaves the currency
    // empty, while the letter C gives USD. In TICK-NYSE-NYSE-IND-EUR the trailing EUR is not
    // taken, while A-B-C-D-E-F reads as CASH on B in D.
    const ParseCase cases[] = {
        {"", "", "", "STK", "SMART", "USD"},
        {"IBM", "IBM", "", "STK", "SMART", "USD"},
        {"ibm-island", "ibm", "", "STK", "ISLAND", "USD"},
        {"ESZ0-GLOBEX-F", "", "ESZ0", "FUT", "GLOBEX", "USD"},
        {"TICK-NYSE-NYSE-IND", "", "TICK-NYSE", "IND", "NYSE", "USD"},
        {"TICK-NYSE-NYSE-i", "", "TICK-NYSE", "IND", "NYSE", "USD"},
        {"TICK-NYSE-NYSE-IND-EUR", "", "TICK-NYSE", "IND", "NYSE", "USD"},
        {"SPX-CBOE-IND-USD", "", "SPX", "IND", "CBOE", "USD"},
        {"EUR.USD-IDEALPRO-CASH", "", "EUR.USD", "CASH", "IDEALPRO", ""},
        {"EUR.USD-IDEALPRO-C", "", "EUR.USD", "CASH", "IDEALPRO", "USD"},
        {"EUR-IDEALPRO-CASH-usd", "", "EUR", "CASH", "IDEALPRO", "USD"},
        {"MSFT--op", "", "MSFT", "OPT", "SMART", "USD"},
        {"X--o", "", "X", "OPT", "SMART", "USD"},
        {"X--s", "X", "", "STK", "SMART", "USD"},
        {"X--p-eur", "", "X", "FOP", "SMART", "EUR"},
        {"X--WAR", "", "X", "WAR", "SMART", "USD"},
        {"-", "", "", "STK", "SMART", "USD"},
        {"A-B-C-D-E-F", "", "A", "CASH", "B", "D"},
    };
    for (const auto& c : cases) {
        Contract contract;
        // These fields are preset to non-default values so the checks below prove that ParseTicker
        // resets strike, expiry, primary exchange and combo legs.
        contract.strike = 5;
        contract.expiry = "old";
        contract.primaryExchange = "old";
        contract.comboLegs = std::make_shared<ComboLegList>(1);
        ParseTicker(c.ticker, contract);
        EXPECT_EQ(contract.symbol, c.symbol) << c.ticker;
        EXPECT_EQ(contract.localSymbol, c.localSymbol) << c.ticker;
        EXPECT_EQ(contract.secType, c.secType) << c.ticker;
        EXPECT_EQ(contract.exchange, c.exchange) << c.ticker;
        EXPECT_EQ(contract.currency, c.currency) << c.ticker;
        EXPECT_EQ(contract.expiry, "") << c.ticker;
        EXPECT_EQ(contract.primaryExchange, "") << c.ticker;
        EXPECT_EQ(contract.strike, 0.0) << c.ticker;
        EXPECT_FALSE(contract.comboLegs) << c.ticker;
    }
}

// RememberFuture stores symbol and expiry joined by a bar under the local symbol. ParseTicker with
// the map copies them back, but only for a FUT ticker.
TEST(Ticker, FuturesMapCompletesSymbolAndExpiry) {
    FuturesMap futures;
    Contract reported;
    reported.secType = "FUT";
    reported.localSymbol = "ESZ0";
    reported.symbol = "ES";
    reported.expiry = "20101217";
    RememberFuture(reported, futures);
    ASSERT_EQ(futures.at("ESZ0"), "ES|20101217");

    Contract c;
    ParseTicker("ESZ0-GLOBEX-F", c, futures);
    EXPECT_EQ(c.symbol, "ES");
    EXPECT_EQ(c.expiry, "20101217");
    EXPECT_EQ(c.localSymbol, "ESZ0");

    // Only futures use the map.
    Contract option;
    ParseTicker("ESZ0-GLOBEX-OPT", option, futures);
    EXPECT_EQ(option.symbol, "");

    // A newer report replaces the entry.
    reported.expiry = "20110318";
    RememberFuture(reported, futures);
    EXPECT_EQ(futures.at("ESZ0"), "ES|20110318");
}

// Without an expiry, or with a type other than FUT, RememberFuture adds no entry.
TEST(Ticker, RememberFutureNeedsAllThreeFields) {
    Contract c;
    c.secType = "FUT";
    c.localSymbol = "ESZ0";
    c.symbol = "ES";
    FuturesMap futures;
    RememberFuture(c, futures);  // no expiry
    EXPECT_TRUE(futures.empty());
    c.expiry = "20101217";
    c.secType = "OPT";
    RememberFuture(c, futures);
    EXPECT_TRUE(futures.empty());
}

// The currency is returned upper-cased only when it sits where the parser reads one. A default, an
// empty fifth part, or EUR after a four-part index ticker gives nothing.
TEST(Ticker, NamedCurrencyOnlyWhenTheTickerWritesOne) {
    struct Case {
        const char* ticker;
        const char* currency;
    };
    for (const Case& c : std::vector<Case>{{"IBM", ""},
                                           {"IBM-SMART-STK", ""},
                                           {"IBM-SMART-STK-eur", "EUR"},
                                           {"IBM--STK-USD", "USD"},
                                           {"IBM-SMART-STK--X", ""},
                                           {"EUR.USD-IDEALPRO-CASH", ""},  // empty, not a default
                                           {"TICK-NYSE-NYSE-IND-EUR", ""},
                                           {"SPX-CBOE-IND-USD", "USD"}}) {
        EXPECT_EQ(NamedCurrency(c.ticker), c.currency) << c.ticker;
    }
}

// Parts are joined with dashes, and the currency is added only when it is neither USD nor empty. A
// stock with no exchange prints its bare symbol. A future with no exchange prints its local symbol
// with an empty exchange part. A stock shows symbol even when localSymbol is set.
TEST(Ticker, TextTable) {
    struct Case { const char* symbol; const char* local; const char* type; const char* exchange;
                  const char* currency; const char* text; };
    const Case cases[] = {
        {"IBM", "", "STK", "SMART", "USD", "IBM-SMART-STK"},
        {"AAPL", "", "STK", "", "USD", "AAPL"},
        {"ES", "ESZ0", "FUT", "", "USD", "ESZ0--FUT"},
        {"AAPL", "", "", "SMART", "USD", "AAPL--"},
        {"IBM", "", "STK", "SMART", "EUR", "IBM-SMART-STK-EUR"},
        {"IBM", "IBM.X", "STK", "SMART", "", "IBM-SMART-STK"},  // a stock shows its symbol
        {"", "EUR.USD", "CASH", "IDEALPRO", "", "EUR.USD-IDEALPRO-CASH"},
    };
    for (const auto& c : cases) {
        Contract contract;
        contract.symbol = c.symbol;
        contract.localSymbol = c.local;
        contract.secType = c.type;
        contract.exchange = c.exchange;
        contract.currency = c.currency;
        EXPECT_EQ(TickerText(contract), c.text);
    }
}

// The canonical form spells out the exchange and the full type and upper-cases the exchange and
// currency, while the symbol keeps its case. A second parse and write must give the same text.
TEST(Ticker, OrdinaryTickersWriteBackInCanonicalForm) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"IBM", "IBM-SMART-STK"}, Case{"ibm-island", "ibm-ISLAND-STK"},
                          Case{"MSFT--op", "MSFT-SMART-OPT"}, Case{"EUR.USD-IDEALPRO-CASH", "EUR.USD-IDEALPRO-CASH"},
                          Case{"BMW-IBIS-STK-eur", "BMW-IBIS-STK-EUR"}, Case{"TICK-NYSE-NYSE-IND", "TICK-NYSE-NYSE-IND"}}) {
        Contract contract;
        ParseTicker(c.in, contract);
        EXPECT_EQ(TickerText(contract), c.out) << c.in;
        Contract again;
        ParseTicker(TickerText(contract), again);
        EXPECT_EQ(TickerText(again), c.out) << c.in;
    }
}

}  // namespace
}  // namespace ordrelay
