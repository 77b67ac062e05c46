// The simulator reads back exactly what the client's request composers write.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "protocol/requests.h"
#include "support/recording_events.h"
#include "twsim/request_parser.h"

namespace twsim {
namespace {

using namespace ordrelay;
using ordrelay::testing::eventLine;

// Parses one whole message; every shorter prefix must be incomplete and
// leave the cursor where it was.
Request parseWhole(const std::string& bytes, int serverVersion = 39) {
    // Every proper prefix of the message is tried, from the empty input at cut 0 up to one byte
    // short. A parser that accepted a truncated message, or consumed bytes before reporting
    // Incomplete, fails here.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const char* cursor = bytes.data();
        Request partial;
        // A fresh Request for each cut keeps one attempt's partly filled fields out of the next.
        EXPECT_EQ(parseRequest(cursor, bytes.data() + cut, serverVersion, partial), ParseStatus::Incomplete)
            << "prefix of " << cut << " bytes";
        // Incomplete must leave the cursor untouched, because the caller retries from the same
        // place once more bytes arrive.
        EXPECT_EQ(cursor, bytes.data());
    }
    const std::string twice = bytes + bytes;  // a following message stays unread
    const char* cursor = twice.data();
    Request r;
    EXPECT_EQ(parseRequest(cursor, twice.data() + twice.size(), serverVersion, r), ParseStatus::Complete);
    // After a complete parse the cursor must sit exactly at the start of the second copy (offset
    // 10 for a 10-byte message), so back-to-back messages on one stream stay in step.
    EXPECT_EQ(cursor, twice.data() + bytes.size());
    return r;
}

// Each field on the wire ends in a NUL, so counting NULs gives the number of fields; "9\0" "1\0"
// counts 2.
int fieldCount(const std::string& bytes) { return static_cast<int>(std::count(bytes.begin(), bytes.end(), '\0')); }

// A fixed contract with its wire fields filled in. The tests compare it after parsing through its
// text form.
Contract sampleContract() {
    Contract c;
    c.conId = 0;  // never on the wire except in contract details
    c.symbol = "ES";
    c.secType = "FUT";
    c.expiry = "200712";
    // A strike with four decimals; the place-order test expects it back exactly as set.
    c.strike = 1234.5678;
    c.right = "C";
    c.multiplier = "50";
    c.exchange = "GLOBEX";
    c.primaryExchange = "CME";
    c.currency = "USD";
    c.localSymbol = "ESZ7";
    return c;
}

// An order with every sent field away from its default.
Order sampleOrder() {
    // Values away from the defaults make a field read into the wrong slot show up as a mismatch,
    // which a default value could hide.
    Order o;
    o.action = "SELL";
    o.totalQuantity = 1200;
    o.orderType = "STP LMT";
    // This carries more digits than the wire keeps; the place-order test expects 12.3456789, the
    // value cut to nine significant digits.
    o.lmtPrice = 12.3456789012;
    o.auxPrice = 12.5;
    o.tif = "GTD";
    o.ocaGroup = "oca1";
    o.ocaType = 2;
    o.orderRef = "ref";
    o.transmit = false;
    o.parentId = 41;
    o.blockOrder = true;
    o.sweepToFill = true;
    o.displaySize = 100;
    o.triggerMethod = 2;
    o.outsideRth = true;
    o.hidden = true;
    o.goodAfterTime = "20071115 09:30:00";
    o.goodTillDate = "20071116 16:00:00";
    o.rule80A = "A";
    o.allOrNone = true;
    o.minQty = 50;
    o.percentOffset = 0.25;
    o.overridePercentageConstraints = true;
    o.trailStopPrice = 11.75;
    o.faGroup = "All";
    o.faProfile = "prof";
    o.faMethod = "AvailableEquity";
    o.faPercentage = "10";
    o.openClose = "C";
    o.origin = 1;
    o.shortSaleSlot = 2;
    o.designatedLocation = "loc";
    o.discretionaryAmt = 0.05;
    o.eTradeOnly = false;
    o.firmQuoteOnly = false;
    o.nbboPriceCap = 13.5;
    o.auctionStrategy = 3;
    o.startingPrice = 1.5;
    o.stockRefPrice = 2.5;
    o.delta = 0.4;
    o.stockRangeLower = 10;
    o.stockRangeUpper = 20;
    o.volatility = 0.3;
    o.volatilityType = 2;
    o.deltaNeutralOrderType = "MKT";
    o.deltaNeutralAuxPrice = 3.25;
    o.continuousUpdate = true;
    o.referencePriceType = 1;
    o.scaleNumComponents = 4;
    o.scaleComponentSize = 300;
    o.scalePriceIncrement = 0.1;
    o.account = "DU1234567";
    o.settlingFirm = "firm";
    o.clearingAccount = "clracct";
    o.clearingIntent = "IB";
    o.whatIf = true;
    return o;
}

// Both overloads render through eventLine, so structs are compared field by field as text and a
// failure prints the whole record.
std::string text(const Contract& c) { return eventLine("c", c); }
std::string text(const Order& o) { return eventLine("o", o); }

TEST(RequestParser, PlaceOrderReadsEveryFieldAtVersion39And38) {
    // 38 is checked alongside 39 because the composer writes fewer fields below 39.
    for (int version : {39, 38}) {
        SCOPED_TRACE(version);
        std::string bytes;
        composePlaceOrder(bytes, version, 77, sampleContract(), sampleOrder());
        // The difference of two fields matches the clearing account and clearing intent, which the
        // expectation below blanks for 38.
        EXPECT_EQ(fieldCount(bytes), version >= 39 ? 71 : 69);
        const Request r = parseWhole(bytes, version);
        EXPECT_EQ(r.msgId, req::PLACE_ORDER);
        // The message's own version stays 25 whichever server version the loop uses.
        EXPECT_EQ(r.version, 25);
        EXPECT_EQ(r.id, 77);
        EXPECT_EQ(text(r.contract), text(sampleContract()));
        Order expected = sampleOrder();
        // sampleOrder has no orderId; the parser fills it from the request id 77, so the
        // expectation must too.
        expected.orderId = 77;
        expected.lmtPrice = 12.3456789;  // nine significant digits on the wire
        // Below 39 the clearing fields are neither written nor read, so they come back empty.
        if (version < 39) expected.clearingAccount = expected.clearingIntent = "";
        EXPECT_EQ(text(r.order), text(expected));
    }
}

// A default Order carries unset numbers. The expected value is another default Order with only the
// id set, so an unset field read back as zero or any other number fails the text comparison.
TEST(RequestParser, PlaceOrderWithADefaultOrderKeepsTheUnsetNumbers) {
    Contract c;
    c.symbol = "IBM";
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    std::string bytes;
    composePlaceOrder(bytes, 39, 5, c, Order{});
    const Request r = parseWhole(bytes);
    Order expected;
    expected.orderId = 5;
    EXPECT_EQ(text(r.order), text(expected));
    EXPECT_EQ(text(r.contract), text(c));
}

TEST(RequestParser, PlaceOrderReadsBagLegsInAnyLetterCase) {
    Contract bag = sampleContract();
    // Mixed case "bAg" checks that the parser recognises a bag in any letter case. Missing it
    // would skip the legs and read every later field from the wrong place.
    bag.secType = "bAg";
    bag.comboLegs = std::make_shared<ComboLegList>();
    bag.comboLegs->push_back(ComboLeg{11, 1, "BUY", "SMART", 0, 0, ""});
    // The second leg differs from the first in every member, so the checks on it catch fields
    // swapped within a leg.
    bag.comboLegs->push_back(ComboLeg{22, 2, "SELL", "ISE", 1, 2, "dl"});
    std::string bytes;
    composePlaceOrder(bytes, 39, 9, bag, sampleOrder());
    // This is the 71 fields of a version 39 order, plus one leg count, plus seven fields per leg
    // for two legs: 71 + 1 + 2×7 = 86.
    EXPECT_EQ(fieldCount(bytes), 71 + 1 + 14);
    const Request r = parseWhole(bytes);
    ASSERT_TRUE(r.contract.comboLegs);
    ASSERT_EQ(r.contract.comboLegs->size(), 2u);
    const ComboLeg& leg = (*r.contract.comboLegs)[1];
    EXPECT_EQ(leg.conId, 22);
    EXPECT_EQ(leg.ratio, 2);
    EXPECT_EQ(leg.action, "SELL");
    EXPECT_EQ(leg.exchange, "ISE");
    EXPECT_EQ(leg.openClose, 1);
    EXPECT_EQ(leg.shortSaleSlot, 2);
    EXPECT_EQ(leg.designatedLocation, "dl");
    EXPECT_EQ(r.order.whatIf, true);  // the fields after the legs are still in step

    bag.comboLegs.reset();  // no list: a count of 0
    bytes.clear();
    composePlaceOrder(bytes, 39, 9, bag, sampleOrder());
    const Request empty = parseWhole(bytes);
    // A count of 0 yields an allocated empty list, not a null pointer.
    ASSERT_TRUE(empty.contract.comboLegs);
    EXPECT_TRUE(empty.contract.comboLegs->empty());
    // clearingIntent is among the last fields, so reading it correctly shows no field was lost
    // around the zero count.
    EXPECT_EQ(empty.order.clearingIntent, "IB");
}

// The other requests, each composed by the client and checked field by field.
struct Case {
    const char* name;
    std::function<void(std::string&)> compose;
    int msgId;
    std::function<void(const Request&)> check;
};

TEST(RequestParser, EveryOtherRequestReadsBackExactly) {
    const Contract k = sampleContract();
    Contract legged = k;
    legged.secType = "BAG";
    // A single-leg bag, so the leg list is also parsed in a market-data request.
    legged.comboLegs = std::make_shared<ComboLegList>(ComboLegList{ComboLeg{5, 3, "BUY", "CBOE", 0, 0, ""}});
    Contract detailed = k;
    // conId and includeExpired are set so the contract-details case shows they are carried, while
    // the historical case shows conId is not.
    detailed.conId = 8314;
    detailed.includeExpired = true;
    // Every filter member is set, so each one is checked after parsing.
    ExecutionFilter filter{3, "DU1", "20071115 00:00:00", "IBM", "STK", "SMART", "BUY"};
    ScannerSubscription scan;
    scan.numberOfRows = 10;
    scan.instrument = "STK";
    scan.locationCode = "STK.US";
    scan.scanCode = "TOP_PERC_GAIN";
    // Set to nine significant digits; the scanner message keeps fewer, as its check expects.
    scan.abovePrice = 12.3456789;
    scan.aboveVolume = 1000;
    scan.couponRateBelow = 5.5;
    scan.excludeConvertible = 1;
    scan.stockTypeFilter = "ALL";

    // C9 requests do not carry the primary exchange.
    Contract c9 = k;
    // Clearing the copies builds the expected contracts for the requests that omit the primary
    // exchange.
    c9.primaryExchange.clear();
    Contract c9detailed = detailed;
    c9detailed.primaryExchange.clear();

    const std::vector<Case> cases = {
        {"marketData", [&](std::string& o) { composeRequestMarketData(o, 4, k, "100,101", true); }, 1,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 4);
             // Market data keeps the primary exchange, so the full sample contract is expected.
             EXPECT_EQ(text(r.contract), text(k));
             EXPECT_EQ(r.text, "100,101");
             EXPECT_TRUE(r.flag);
         }},
        {"marketDataBag", [&](std::string& o) { composeRequestMarketData(o, 4, legged, "", false); }, 1,
         [&](const Request& r) {
             ASSERT_TRUE(r.contract.comboLegs);
             ASSERT_EQ(r.contract.comboLegs->size(), 1u);
             // The leg count and this leg field show the list was read at its place in the
             // message.
             EXPECT_EQ((*r.contract.comboLegs)[0].exchange, "CBOE");
             EXPECT_FALSE(r.flag);
         }},
        {"cancelMarketData", [](std::string& o) { composeCancelMarketData(o, 4); }, 2,
         [](const Request& r) { EXPECT_EQ(r.id, 4); }},
        {"cancelOrder", [](std::string& o) { composeCancelOrder(o, 1001); }, 4,
         [](const Request& r) { EXPECT_EQ(r.id, 1001); }},
        {"openOrders", [](std::string& o) { composeRequestOpenOrders(o); }, 5, [](const Request&) {}},
        {"accountUpdates", [](std::string& o) { composeRequestAccountUpdates(o, true, "DU1234567A"); }, 6,
         [](const Request& r) {
             EXPECT_TRUE(r.flag);
             EXPECT_EQ(r.text, "DU1234567A");
         }},
        {"executions", [&](std::string& o) { composeRequestExecutions(o, filter); }, 7,
         [&](const Request& r) {
             EXPECT_EQ(r.filter.clientId, 3);
             EXPECT_EQ(r.filter.acctCode, "DU1");
             EXPECT_EQ(r.filter.time, "20071115 00:00:00");
             EXPECT_EQ(r.filter.symbol, "IBM");
             EXPECT_EQ(r.filter.secType, "STK");
             EXPECT_EQ(r.filter.exchange, "SMART");
             EXPECT_EQ(r.filter.side, "BUY");
         }},
        {"ids", [](std::string& o) { composeRequestIds(o, 10000); }, 8,
         [](const Request& r) { EXPECT_EQ(r.id, 10000); }},
        {"contractDetails", [&](std::string& o) { composeRequestContractDetails(o, detailed); }, 9,
         [&](const Request& r) { EXPECT_EQ(text(r.contract), text(c9detailed)); }},
        {"marketDepth", [&](std::string& o) { composeRequestMarketDepth(o, 6, k, 5); }, 10,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 6);
             // Market depth drops the primary exchange, so the cleared copy is expected.
             EXPECT_EQ(text(r.contract), text(c9));
             EXPECT_EQ(r.numRows, 5);
         }},
        {"cancelMarketDepth", [](std::string& o) { composeCancelMarketDepth(o, 6); }, 11,
         [](const Request& r) { EXPECT_EQ(r.id, 6); }},
        {"newsBulletins", [](std::string& o) { composeRequestNewsBulletins(o, true); }, 12,
         [](const Request& r) { EXPECT_TRUE(r.flag); }},
        {"cancelNewsBulletins", [](std::string& o) { composeCancelNewsBulletins(o); }, 13, [](const Request&) {}},
        {"serverLogLevel", [](std::string& o) { composeSetServerLogLevel(o, 5); }, 14,
         [](const Request& r) { EXPECT_EQ(r.id, 5); }},
        {"autoOpenOrders", [](std::string& o) { composeRequestAutoOpenOrders(o, true); }, 15,
         [](const Request& r) { EXPECT_TRUE(r.flag); }},
        {"allOpenOrders", [](std::string& o) { composeRequestAllOpenOrders(o); }, 16, [](const Request&) {}},
        {"managedAccounts", [](std::string& o) { composeRequestManagedAccounts(o); }, 17, [](const Request&) {}},
        {"faData", [](std::string& o) { composeRequestFaData(o, 2); }, 18,
         [](const Request& r) { EXPECT_EQ(r.id, 2); }},
        {"replaceFa", [](std::string& o) { composeReplaceFaData(o, 1, "<xml/>"); }, 19,
         [](const Request& r) {
             EXPECT_EQ(r.id, 1);
             EXPECT_EQ(r.text, "<xml/>");
         }},
        {"historical",
         [&](std::string& o) {
             composeRequestHistoricalData(o, 7, detailed, "20071115 16:00:00", "1 D", "1 min", "TRADES", 1, 2);
         },
         20,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 7);
             Contract expected = detailed;
             // The historical request does not carry conId, and the parser gives back an empty leg
             // list, so the expected contract is adjusted for both.
             expected.conId = 0;
             expected.comboLegs = std::make_shared<ComboLegList>();
             EXPECT_EQ(text(r.contract), text(expected));
             EXPECT_EQ(r.endDateTime, "20071115 16:00:00");
             EXPECT_EQ(r.durationText, "1 D");
             EXPECT_EQ(r.barSizeSetting, "1 min");
             EXPECT_EQ(r.whatToShow, "TRADES");
             EXPECT_EQ(r.useRth, 1);
             EXPECT_EQ(r.formatDate, 2);
         }},
        {"exercise", [&](std::string& o) { composeExerciseOptions(o, 8, k, 1, 3, "DU1", 1); }, 21,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 8);
             EXPECT_EQ(text(r.contract), text(c9));
             EXPECT_EQ(r.exerciseAction, 1);
             EXPECT_EQ(r.exerciseQuantity, 3);
             EXPECT_EQ(r.text, "DU1");
             EXPECT_EQ(r.override, 1);
         }},
        {"scanner", [&](std::string& o) { composeRequestScannerSubscription(o, 9, scan); }, 22,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 9);
             ScannerSubscription expected = scan;
             expected.abovePrice = 12.3457;  // six significant digits: no plain double in this message
             const auto& s = r.scanner;
             EXPECT_EQ(s.numberOfRows, 10);
             EXPECT_EQ(s.scanCode, "TOP_PERC_GAIN");
             EXPECT_EQ(s.abovePrice, expected.abovePrice);
             // Fields the subscription never set come back as the unset sentinels, not as zero.
             EXPECT_EQ(s.belowPrice, UNSET_DOUBLE);
             EXPECT_EQ(s.aboveVolume, 1000);
             EXPECT_EQ(s.couponRateBelow, 5.5);
             EXPECT_EQ(s.excludeConvertible, 1);
             EXPECT_EQ(s.averageOptionVolumeAbove, UNSET_INT);
             EXPECT_EQ(s.stockTypeFilter, "ALL");
         }},
        {"cancelScanner", [](std::string& o) { composeCancelScannerSubscription(o, 9); }, 23,
         [](const Request& r) { EXPECT_EQ(r.id, 9); }},
        {"scannerParameters", [](std::string& o) { composeRequestScannerParameters(o); }, 24, [](const Request&) {}},
        {"cancelHistorical", [](std::string& o) { composeCancelHistoricalData(o, 7); }, 25,
         [](const Request& r) { EXPECT_EQ(r.id, 7); }},
        {"currentTime", [](std::string& o) { composeRequestCurrentTime(o); }, 49, [](const Request&) {}},
        {"realTimeBars", [&](std::string& o) { composeRequestRealTimeBars(o, 3, k, 5, "MIDPOINT", true); }, 50,
         [&](const Request& r) {
             EXPECT_EQ(r.id, 3);
             EXPECT_EQ(text(r.contract), text(k));
             EXPECT_EQ(r.barSize, 5);
             EXPECT_EQ(r.whatToShow, "MIDPOINT");
             EXPECT_TRUE(r.flag);
         }},
        {"cancelRealTimeBars", [](std::string& o) { composeCancelRealTimeBars(o, 3); }, 51,
         [](const Request& r) { EXPECT_EQ(r.id, 3); }},
    };
    // Each case goes through parseWhole, so every request type also gets the prefix and
    // trailing-message checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        c.compose(bytes);
        const Request r = parseWhole(bytes);
        EXPECT_EQ(r.msgId, c.msgId);
        c.check(r);
    }
}

TEST(RequestParser, UnknownIdsAreNotRequests) {
    // "48\0001" uses the three-digit octal escape \000, so the '1' stays a separate character: 48,
    // NUL, 1, NUL. Each of the four inputs starts with an id the parser does not know, one of them
    // not a number at all.
    for (const std::string& bytes : {std::string("48\0001\0", 5), std::string("0\0", 2), std::string("abc\0", 4),
                                    std::string("60\0", 3)}) {
        const char* cursor = bytes.data();
        Request r;
        EXPECT_EQ(parseRequest(cursor, bytes.data() + bytes.size(), 39, r), ParseStatus::UnknownId) << bytes;
        // UnknownId, like Incomplete, leaves the cursor at the start of the message.
        EXPECT_EQ(cursor, bytes.data());
    }
}

TEST(RequestParser, AHugeLegCountOnlyReadsTheLegsThatArrived) {
    std::string bytes;
    Contract bag;
    bag.secType = "BAG";
    // A bag with no leg list composes a leg count of 0, which the test then inflates.
    composePlaceOrder(bytes, 39, 1, bag, Order{});
    // Replace the leg count 0 (the field after `hidden`) with a huge count.
    const std::string marker = std::string("BAG", 3);
    // Makes sure the composed bytes name the bag type before the leg count is located.
    ASSERT_NE(bytes.find(marker), std::string::npos);
    std::string huge = bytes;
    const std::size_t hiddenEnd = [&] {
        std::size_t pos = 0;
        // Skips 32 terminators, the fields up to and including hidden according to the comment
        // above, so pos lands on the first byte of the leg count.
        for (int field = 0; field < 2 + 30; ++field) pos = huge.find('\0', pos) + 1;
        return pos;
    }();
    // Confirms the walk landed on the "0" count and its terminator before anything is edited.
    ASSERT_EQ(huge.substr(hiddenEnd, 2), std::string("0\0", 2));
    // Only the digit is replaced and its NUL is kept, so the message now claims 2000000000 legs
    // while only the original later fields follow.
    huge.replace(hiddenEnd, 1, "2000000000");
    const char* cursor = huge.data();
    Request r;
    // Those few remaining fields cannot fill two billion legs, so the parser must report
    // Incomplete and leave the cursor at the start instead of reporting a complete message.
    EXPECT_EQ(parseRequest(cursor, huge.data() + huge.size(), 39, r), ParseStatus::Incomplete);
    EXPECT_EQ(cursor, huge.data());
}

}  // namespace
}  // namespace twsim
