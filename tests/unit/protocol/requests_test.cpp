// Exact bytes of every request the client writes.
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "protocol/unset_values.h"

namespace ordrelay {
namespace {

using Fields = std::vector<std::string>;

// Cuts a composed message at each NUL into its fields, so "8\0" "1\0" gives {"8", "1"}, and two
// NULs in a row give an empty field "". Bytes after the last NUL mean the message was not closed.
// The EXPECT reports that, and the fields closed so far are still returned so the caller's
// comparison also shows the difference.
Fields split(const std::string& bytes) {
    Fields fields;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            fields.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    EXPECT_TRUE(current.empty()) << "message does not end with a NUL";
    return fields;
}

// Joins the lists in the order given. Expected messages can then be built from shared blocks such
// as C10 or DEFAULT_12_TO_30 plus the fields of one request.
Fields concat(std::initializer_list<Fields> parts) {
    Fields all;
    for (const Fields& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every field distinct, so a swapped pair shows.
Contract option() {
    // The values are chosen so a misplaced field shows. The strike has more digits than the wire
    // keeps, and the expected blocks show it as "123.456789", nine significant digits. conId 42
    // appears only in the contract details message, and includeExpired only where a request writes
    // it after the contract block.
    Contract c;
    c.conId = 42;
    c.symbol = "SYM";
    c.secType = "OPT";
    c.expiry = "20261218";
    c.strike = 123.4567891234;
    c.right = "C";
    c.multiplier = "100";
    c.exchange = "SMART";
    c.primaryExchange = "CBOE";
    c.currency = "USD";
    c.localSymbol = "LOC";
    c.includeExpired = true;
    return c;
}

// These are the option's contract fields in wire order. C10 is used by market data, historical
// data and real-time bars. C9 drops primaryExchange ("CBOE") and is used by contract details,
// market depth and exercise.
const Fields C10 = {"SYM", "OPT", "20261218", "123.456789", "C", "100", "SMART", "CBOE", "USD", "LOC"};
const Fields C9 = {"SYM", "OPT", "20261218", "123.456789", "C", "100", "SMART", "USD", "LOC"};

// The unset parts of this contract go out as empty strings, and the strike goes out as "0". That
// gives the "", "0", "", "" pattern of the STK expectations and STOCK_C10.
Contract stock() {
    Contract c;
    c.symbol = "IBM";
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// The mixed-case secType checks that BAG is recognised whatever the case. Each leg has seven
// values. placeOrder writes all of them, while the market and historical data cases expect only
// the first four of each leg.
Contract bagWithTwoLegs() {
    Contract c = stock();
    c.secType = "bAg";
    c.comboLegs = std::make_shared<ComboLegList>(ComboLegList{
        {11, 1, "BUY", "CBOE", 0, 1, "L1"},
        {12, 2, "SELL", "ISE", 2, 3, "L2"},
    });
    return c;
}

// compose appends exactly one message to the string it is given, and expected holds that message's
// fields after split. name labels the SCOPED_TRACE, so a failing case can be identified among the
// shared loop's failures.
struct RequestCase {
    const char* name;
    std::function<void(std::string&)> compose;
    Fields expected;
};

TEST(Requests, EveryRequestWritesItsFieldsInWireOrder) {
    // The filter's seven values appear in this same order after the two leading fields of the
    // requestExecutions expectation.
    ExecutionFilter filter{5, "DU1", "20261216 08:00:00", "IBM", "STK", "SMART", "BUY"};
    ScannerSubscription scan;
    scan.numberOfRows = 50;
    scan.instrument = "STK";
    scan.locationCode = "STK.US.MAJOR";
    scan.scanCode = "TOP_PERC_GAIN";
    scan.abovePrice = 12.3456789;   // 6 digits: no plain double in this message
    scan.aboveVolume = 100000;
    // 1e9 is expected as "1e+09", from the same six-significant-digit formatting that turns
    // 12.3456789 into "12.3457".
    scan.marketCapAbove = 1e9;
    scan.moodyRatingAbove = "A";
    scan.moodyRatingBelow = "B";
    scan.spRatingAbove = "AA";
    scan.spRatingBelow = "BB";
    scan.maturityDateAbove = "20270101";
    scan.maturityDateBelow = "20280101";
    scan.couponRateAbove = 2.5;
    // Zero is a set value and is expected as "0". The two unset fields just before it in the
    // expectation go out as "", so zero and unset stay apart on the wire.
    scan.averageOptionVolumeAbove = 0;
    scan.scannerSettingPairs = "a=1;b=2";
    scan.stockTypeFilter = "ALL";

    // The cases cover the composers one by one, with extra cases where the contract's secType or
    // unset values change the fields written.
    const std::vector<RequestCase> cases = {
        {"requestMarketData", [](std::string& m) { composeRequestMarketData(m, 7, option(), "100,101", true); },
         concat({{"1", "7", "7"}, C10, {"100,101", "1"}})},
        {"requestMarketData STK writes no leg count",
         [](std::string& m) { composeRequestMarketData(m, 7, stock(), "", false); },
         {"1", "7", "7", "IBM", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0"}},
        {"requestMarketData BAG in mixed case writes short legs",
         [](std::string& m) { composeRequestMarketData(m, 7, bagWithTwoLegs(), "", false); },
         {"1", "7", "7", "IBM", "bAg", "", "0", "", "", "SMART", "", "USD", "", "2", "11", "1", "BUY", "CBOE", "12",
          "2", "SELL", "ISE", "", "0"}},
        {"cancelMarketData", [](std::string& m) { composeCancelMarketData(m, 7); }, {"2", "2", "7"}},
        {"cancelOrder", [](std::string& m) { composeCancelOrder(m, 1001); }, {"4", "1", "1001"}},
        {"requestOpenOrders", [](std::string& m) { composeRequestOpenOrders(m); }, {"5", "1"}},
        {"requestAccountUpdates", [](std::string& m) { composeRequestAccountUpdates(m, true, "DU123"); },
         {"6", "2", "1", "DU123"}},
        {"requestAccountUpdates unsubscribe", [](std::string& m) { composeRequestAccountUpdates(m, false, ""); },
         {"6", "2", "0", ""}},
        {"requestExecutions", [&](std::string& m) { composeRequestExecutions(m, filter); },
         {"7", "2", "5", "DU1", "20261216 08:00:00", "IBM", "STK", "SMART", "BUY"}},
        {"requestIds", [](std::string& m) { composeRequestIds(m, 10000); }, {"8", "1", "10000"}},
        {"requestContractDetails", [](std::string& m) { composeRequestContractDetails(m, option()); },
         concat({{"9", "4", "42"}, C9, {"1"}})},
        {"requestMarketDepth", [](std::string& m) { composeRequestMarketDepth(m, 3, option(), 10); },
         concat({{"10", "3", "3"}, C9, {"10"}})},
        {"cancelMarketDepth", [](std::string& m) { composeCancelMarketDepth(m, 3); }, {"11", "1", "3"}},
        {"requestNewsBulletins", [](std::string& m) { composeRequestNewsBulletins(m, false); }, {"12", "1", "0"}},
        {"cancelNewsBulletins", [](std::string& m) { composeCancelNewsBulletins(m); }, {"13", "1"}},
        {"setServerLogLevel", [](std::string& m) { composeSetServerLogLevel(m, 5); }, {"14", "1", "5"}},
        {"requestAutoOpenOrders", [](std::string& m) { composeRequestAutoOpenOrders(m, true); }, {"15", "1", "1"}},
        {"requestAllOpenOrders", [](std::string& m) { composeRequestAllOpenOrders(m); }, {"16", "1"}},
        {"requestManagedAccounts", [](std::string& m) { composeRequestManagedAccounts(m); }, {"17", "1"}},
        {"requestFaData", [](std::string& m) { composeRequestFaData(m, 2); }, {"18", "1", "2"}},
        {"replaceFaData", [](std::string& m) { composeReplaceFaData(m, 3, "<xml/>"); }, {"19", "1", "3", "<xml/>"}},
        {"requestHistoricalData: end, bar size, duration, rth, what, format, legs",
         [](std::string& m) {
             // The arguments come as end, duration "1 D", bar size "1 min", what, rth, format. The
             // expected fields put bar size before duration, so a swap in the composer shows here.
             composeRequestHistoricalData(m, 9, option(), "20261216 16:00:00", "1 D", "1 min", "TRADES", 1, 2);
         },
         concat({{"20", "4", "9"}, C10, {"1", "20261216 16:00:00", "1 min", "1 D", "1", "TRADES", "2", "0"}})},
        {"requestHistoricalData BAG",
         [](std::string& m) { composeRequestHistoricalData(m, 9, bagWithTwoLegs(), "", "", "", "", 0, 1); },
         {"20", "4", "9", "IBM", "bAg", "", "0", "", "", "SMART", "", "USD", "", "0", "", "", "", "0", "", "1", "2",
          "11", "1", "BUY", "CBOE", "12", "2", "SELL", "ISE"}},
        {"exerciseOptions", [](std::string& m) { composeExerciseOptions(m, 11, option(), 1, 5, "DU1", 0); },
         concat({{"21", "1", "11"}, C9, {"1", "5", "DU1", "0"}})},
        {"cancelHistoricalData", [](std::string& m) { composeCancelHistoricalData(m, 9); }, {"25", "1", "9"}},
        {"requestRealTimeBars", [](std::string& m) { composeRequestRealTimeBars(m, 12, option(), 5, "MIDPOINT", true); },
         concat({{"50", "1", "12"}, C10, {"5", "MIDPOINT", "1"}})},
        {"cancelRealTimeBars", [](std::string& m) { composeCancelRealTimeBars(m, 12); }, {"51", "1", "12"}},
        {"cancelScannerSubscription", [](std::string& m) { composeCancelScannerSubscription(m, 13); },
         {"23", "1", "13"}},
        {"requestScannerParameters", [](std::string& m) { composeRequestScannerParameters(m); }, {"24", "1"}},
        {"requestScannerSubscription (6 significant digits, unset empty)",
         [&](std::string& m) { composeRequestScannerSubscription(m, 14, scan); },
         {"22", "3", "14", "50", "STK", "STK.US.MAJOR", "TOP_PERC_GAIN", "12.3457", "", "100000", "1e+09", "", "A",
          "B", "AA", "BB", "20270101", "20280101", "2.5", "", "", "0", "a=1;b=2", "ALL"}},
        {"requestScannerSubscription all unset",
         [](std::string& m) { composeRequestScannerSubscription(m, 1, ScannerSubscription{}); },
         {"22", "3", "1", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
        {"requestCurrentTime", [](std::string& m) { composeRequestCurrentTime(m); }, {"49", "1"}},
    };

    // A single loop runs every case. SCOPED_TRACE names the failing case, because the fields alone
    // do not tell which composer wrote them.
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";   // composers append
        c.compose(out);
        // Checking the prefix first catches a composer that clears or overwrites its output.
        // ASSERT stops the case, because splitting from byte 4 would mean nothing after that.
        ASSERT_EQ(out.substr(0, 4), "kept");
        // Only the bytes after the prefix are split, so the comparison sees the composed message
        // alone.
        EXPECT_EQ(split(out.substr(4)), c.expected);
    }
}

TEST(Requests, TheDocumentedExamplesByteForByte) {
    std::string out;
    composeRequestIds(out, 10000);
    // The length must be given, because the literal contains NULs and a const char* constructor
    // would stop at the first one. 10 = "8" and NUL (2) + "1" and NUL (2) + "10000" and NUL (6).
    EXPECT_EQ(out, std::string("8\0" "1\0" "10000\0", 10));
    out.clear();
    composeRequestAllOpenOrders(out);
    // 5 bytes: "16" and NUL (3) plus "1" and NUL (2).
    EXPECT_EQ(out, std::string("16\0" "1\0", 5));
    out.clear();
    composeCancelOrder(out, 1001);
    // 9 bytes: "4" and NUL (2) + "1" and NUL (2) + "1001" and NUL (5).
    EXPECT_EQ(out, std::string("4\0" "1\0" "1001\0", 9));
}

// --- placeOrder ----------------------------------------------------------------

const Fields STOCK_C10 = {"IBM", "STK", "", "0", "", "", "SMART", "", "USD", ""};

// Fields 12-30 of a default order.
const Fields DEFAULT_12_TO_30 = {"", "0", "", "0", "0", "", "", "", "O", "0", "", "1", "0", "0", "0", "0", "0", "0", "0"};
// Fields 31-66 of a default order: unset numbers are empty.
const Fields DEFAULT_31_TO_66 = {"", "0", "", "", "", "", "", "", "0", "", "0", "", "", "0", "", "", "1", "1",
                                 "", "0", "", "", "", "", "", "0", "", "", "", "", "0", "", "", "", "", ""};

// Every field differs from its default and, where possible, from its neighbours, so a dropped or
// swapped field changes the expected blocks. The long doubles show that placeOrder keeps nine
// significant digits, for example 1234.56789012 becomes "1234.56789".
Order fullOrder() {
    Order o;
    o.action = "BUY";
    o.totalQuantity = 100;
    o.orderType = "LMT";
    o.lmtPrice = 12.3456789012;   // 9 significant digits
    o.auxPrice = 0.1;
    o.tif = "GTD";
    o.ocaGroup = "OCA1";
    o.account = "DU123";
    o.openClose = "C";
    o.origin = 1;
    o.orderRef = "ref";
    o.transmit = false;
    o.parentId = 77;
    o.blockOrder = true;
    o.sweepToFill = true;
    o.displaySize = 10;
    o.triggerMethod = 2;
    o.outsideRth = true;
    o.hidden = true;
    o.discretionaryAmt = 1234.56789012;
    o.goodAfterTime = "20261216 09:30:00";
    o.goodTillDate = "20261217 16:00:00";
    o.faGroup = "grp";
    o.faMethod = "EqualQuantity";
    o.faPercentage = "50";
    o.faProfile = "prof";
    o.shortSaleSlot = 2;
    o.designatedLocation = "loc";
    o.ocaType = 3;
    o.rule80A = "I";
    o.settlingFirm = "firm";
    o.allOrNone = true;
    o.minQty = 5;
    o.percentOffset = 0.123456789123;   // or-unset double, still 9 digits here
    o.eTradeOnly = false;
    o.firmQuoteOnly = false;
    o.nbboPriceCap = 99.5;
    o.auctionStrategy = 4;
    o.startingPrice = 1.25;
    o.stockRefPrice = 2.5;
    o.delta = 0.5;
    o.stockRangeLower = 10;
    o.stockRangeUpper = 20;
    o.overridePercentageConstraints = true;
    o.volatility = 0.3;
    o.volatilityType = 2;
    o.deltaNeutralOrderType = "MKT";
    o.deltaNeutralAuxPrice = 3.75;
    o.continuousUpdate = true;
    o.referencePriceType = 1;
    o.trailStopPrice = 11.5;
    o.scaleNumComponents = 6;
    o.scaleComponentSize = 7;
    o.scalePriceIncrement = 0.05;
    o.clearingAccount = "CLR";
    o.clearingIntent = "IB";
    o.whatIf = true;
    o.basisPoints = 8.5;   // never sent
    o.basisPointsType = 9;
    return o;
}

// Worked values: lmtPrice 12.3456789012 is expected as "12.3456789", and transmit false as "0".
// The true flags each appear as "1".
const Fields FULL_12_TO_30 = {"BUY", "100", "LMT", "12.3456789", "0.1", "GTD", "OCA1", "DU123", "C", "1",
                              "ref", "0", "77", "1", "1", "10", "2", "1", "1"};
const Fields FULL_31_TO_66 = {"",     "1234.56789", "20261216 09:30:00", "20261217 16:00:00", "grp", "EqualQuantity",
                              "50",   "prof",       "2",    "loc",  "3",    "I",   "firm", "1",   "5",   "0.123456789",
                              "0",    "0",          "99.5", "4",    "1.25", "2.5", "0.5",  "10",  "20",  "1",
                              "0.3",  "2",          "MKT",  "3.75", "1",    "1",   "11.5", "6",   "7",   "0.05"};

// serverVersion is passed straight to composePlaceOrder. The 38 and 39 cases show that it decides
// whether the two clearing fields appear before the final field.
struct PlaceOrderCase {
    const char* name;
    int serverVersion;
    Contract contract;
    Order order;
    Fields expected;
};

TEST(Requests, PlaceOrderFieldForField) {
    Contract bagNoLegs = stock();
    // secType "Bag" with no leg list still counts as BAG, and the expectation gives it a leg count
    // of "0".
    bagNoLegs.secType = "Bag";
    Contract bagEmptyList = stock();
    bagEmptyList.secType = "BAG";
    // Here a leg list is present but empty, which is expected to give the same "0" count as no
    // list at all.
    bagEmptyList.comboLegs = std::make_shared<ComboLegList>();
    Contract stockWithLegs = bagWithTwoLegs();
    stockWithLegs.secType = "STK";   // legs of a non-BAG contract are never written
    const Fields header = {"3", "25", "1"};
    // withSecType takes its block by value, so the shared STOCK_C10 stays unchanged. Index 1 is
    // the secType field.
    auto withSecType = [](Fields c10, const char* secType) {
        c10[1] = secType;
        return c10;
    };

    // For BAG in any case, the leg count and the legs sit between DEFAULT_12_TO_30 and
    // DEFAULT_31_TO_66. Without BAG there is no count field. Lengths: 3 + 10 + 19 + 36 + 3 = 71 at
    // server 39, and with one final field 69 at server 38.
    const std::vector<PlaceOrderCase> cases = {
        {"default order, server 39: 71 fields", 39, stock(), Order{},
         concat({header, STOCK_C10, DEFAULT_12_TO_30, DEFAULT_31_TO_66, {"", "", "0"}})},
        {"default order, server 38: 69 fields, no clearing fields", 38, stock(), Order{},
         concat({header, STOCK_C10, DEFAULT_12_TO_30, DEFAULT_31_TO_66, {"0"}})},
        {"every field set, server 39", 39, stock(), fullOrder(),
         concat({header, STOCK_C10, FULL_12_TO_30, FULL_31_TO_66, {"CLR", "IB", "1"}})},
        {"every field set, server 38", 38, stock(), fullOrder(),
         concat({header, STOCK_C10, FULL_12_TO_30, FULL_31_TO_66, {"1"}})},
        {"BAG in mixed case without a leg list: count 0", 39, bagNoLegs, Order{},
         concat({header, withSecType(STOCK_C10, "Bag"), DEFAULT_12_TO_30, {"0"}, DEFAULT_31_TO_66, {"", "", "0"}})},
        {"BAG with an empty leg list: count 0", 39, bagEmptyList, Order{},
         concat({header, withSecType(STOCK_C10, "BAG"), DEFAULT_12_TO_30, {"0"}, DEFAULT_31_TO_66, {"", "", "0"}})},
        {"bAg with two legs: count 2 and fourteen leg fields", 39, bagWithTwoLegs(), Order{},
         concat({header, withSecType(STOCK_C10, "bAg"), DEFAULT_12_TO_30,
                 {"2", "11", "1", "BUY", "CBOE", "0", "1", "L1", "12", "2", "SELL", "ISE", "2", "3", "L2"},
                 DEFAULT_31_TO_66, {"", "", "0"}})},
        {"STK with legs attached writes none", 39, stockWithLegs, Order{},
         concat({header, STOCK_C10, DEFAULT_12_TO_30, DEFAULT_31_TO_66, {"", "", "0"}})},
    };

    // Each case composes into a fresh string and compares it field by field, so the first
    // misplaced field shows in the failure output.
    for (const PlaceOrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        composePlaceOrder(out, c.serverVersion, 1, c.contract, c.order);
        EXPECT_EQ(split(out), c.expected);
    }
    // The counts the wire format promises.
    std::string out;
    // These checks repeat the 71 and 69 totals as plain counts. A change in any block shows here
    // as a wrong length, even if the block constants were changed to match.
    composePlaceOrder(out, 39, 1, stock(), Order{});
    EXPECT_EQ(split(out).size(), 71u);
    out.clear();
    composePlaceOrder(out, 38, 1, stock(), Order{});
    EXPECT_EQ(split(out).size(), 69u);
}

TEST(Requests, PlainIntAndDoubleCarryUnsetValuesAsNumbers) {
    Order o;
    o.lmtPrice = UNSET_DOUBLE;
    o.totalQuantity = UNSET_INT;
    std::string out;
    composePlaceOrder(out, 39, 1, stock(), o);
    Fields f = split(out);
    // Index 14 is the second order field, after 3 header and 10 contract fields. UNSET_INT goes
    // out as its numeric value here rather than as the empty string that the or-unset fields get.
    EXPECT_EQ(f[14], "2147483647");       // totalQuantity
    // Index 16 is lmtPrice. UNSET_DOUBLE is written as a number with nine significant digits, not
    // left empty.
    EXPECT_EQ(f[16], "1.79769313e+308");  // lmtPrice
}

// Numbers go out with a full stop whatever the program's locale.
TEST(Requests, NumbersUseAFullStopUnderACommaLocale) {
    // setlocale may overwrite the string it returns on a later call, so the name is copied before
    // the locale changes. "C" is used if no name came back.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    // The test needs a locale that writes a comma as the decimal mark. Without it nothing below
    // could show the difference.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "locale de_DE.UTF-8 is missing: run scripts/install-deps.sh (locales-all)";
    // Both the C locale and the C++ global locale are switched, so formatting done through either
    // printf-style or stream code would use the comma.
    std::locale savedGlobal = std::locale::global(std::locale("de_DE.UTF-8"));

    char probe[32];
    std::snprintf(probe, sizeof probe, "%g", 1.5);
    // This probe shows the switch took effect. Without it, full stops in the composed messages
    // would prove nothing.
    EXPECT_STREQ(probe, "1,5") << "the comma locale is not in effect";

    Order o = fullOrder();
    Contract c = option();
    std::string order;
    composePlaceOrder(order, 39, 1, c, o);
    ScannerSubscription scan;
    scan.abovePrice = 12.3456789;
    std::string scanner;
    composeRequestScannerSubscription(scanner, 1, scan);

    // Both locales are restored before any field check, so a failing expectation cannot leave the
    // comma locale in place for later tests.
    std::locale::global(savedGlobal);
    std::setlocale(LC_ALL, saved.c_str());

    Fields f = split(order);
    // Index 6 is the strike: 3 header fields, then symbol, secType and expiry.
    EXPECT_EQ(f[6], "123.456789");    // strike
    EXPECT_EQ(f[16], "12.3456789");   // lmtPrice
    EXPECT_EQ(f[17], "0.1");          // auxPrice
    EXPECT_EQ(f[33], "1234.56789");   // discretionaryAmt
    EXPECT_EQ(f[47], "0.123456789");  // percentOffset
    // Index 7 of the scanner message is abovePrice, after 3 leading fields and 4 strings. It keeps
    // six significant digits with a full stop.
    EXPECT_EQ(split(scanner)[7], "12.3457");
}

}  // namespace
}  // namespace ordrelay
