/*
 * Tests decodeMessage. It reads one message from a byte range (an id field followed by the fields
 * that id's layout names), raises the message's events on a sink and returns the number of bytes
 * used. If the message is not yet whole, it returns 0 and leaves the cursor where it was. Each
 * Case pairs the wire bytes, built with WireMessage, with the lines RecordingEvents must log. The
 * parameterized tests decode every case whole, cut at every byte, and split across two DecodePump
 * feeds, and check that MessageFramer finds the same end. Further tests cover streams, the
 * open-order layout, unknown ids, handler exceptions and huge row counts.
 */
#include "protocol/message_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/message_framer.h"
#include "protocol/unset_values.h"
#include "support/decode_pump.h"
#include "support/recording_events.h"

namespace ordrelay {
namespace {

using testing::DecodePump;
using testing::eventLine;
using testing::RecordingEvents;
using testing::WireMessage;
using Lines = std::vector<std::string>;

// This is the text decodeMessage reports with code 505 for an id it has no layout for.
const std::string kUnknownId = "Fatal Error: Unknown message id.";

// One incoming message and the events it must raise, in order.
struct Case {
    // Also serves as the gtest name, once every non-alphanumeric character is turned into an
    // underscore.
    std::string name;
    std::string wire;
    // The lines are built with eventLine, in the order the decoder must raise them. One message
    // may raise several events.
    Lines events;
};

// ---- records with a distinct value in every carried field ----

Contract openOrderContract() {
    // Every carried field gets a distinct value, so a field read into the wrong member, or
    // skipped, changes the logged line.
    Contract c;
    c.conId = 8314;
    c.symbol = "IBM";
    c.secType = "OPT";
    c.expiry = "20270115";
    c.strike = 95.5;
    c.right = "C";
    c.exchange = "SMART";
    c.currency = "USD";
    c.localSymbol = "IBM  270115C00095500";
    c.comboLegsDescription = "legs-desc";
    return c;
}

Order openOrderOrder() {
    Order o;
    o.orderId = 1001;
    o.action = "BUY";
    o.totalQuantity = 300;
    o.orderType = "LMT";
    o.lmtPrice = 95.25;
    o.auxPrice = 1.5;
    o.tif = "GTC";
    o.ocaGroup = "oca1";
    o.account = "DU12345";
    o.openClose = "C";
    o.origin = 1;
    o.orderRef = "ref-7";
    o.clientId = 17;
    o.permId = 987654321;
    o.outsideRth = true;
    o.hidden = true;
    o.discretionaryAmt = 0.05;
    o.goodAfterTime = "20260101 09:30:00";
    o.faGroup = "grp";
    o.faMethod = "EqualQuantity";
    o.faPercentage = "12.5";
    o.faProfile = "prof";
    o.goodTillDate = "20261231 16:00:00";
    o.rule80A = "I";
    o.percentOffset = 0.25;
    o.settlingFirm = "SFIRM";
    o.shortSaleSlot = 2;
    o.designatedLocation = "LOC";
    o.auctionStrategy = 3;
    o.startingPrice = 10.5;
    o.stockRefPrice = 11.5;
    o.delta = 0.75;
    o.stockRangeLower = 9.25;
    o.stockRangeUpper = 12.75;
    o.displaySize = 50;
    o.blockOrder = true;
    o.sweepToFill = true;
    o.allOrNone = true;
    o.minQty = 25;
    o.ocaType = 2;
    o.eTradeOnly = false;
    o.firmQuoteOnly = false;
    o.nbboPriceCap = 99.5;
    o.parentId = 1000;
    o.triggerMethod = 4;
    o.volatility = 0.35;
    o.volatilityType = 2;
    o.deltaNeutralOrderType = "MKT";
    o.deltaNeutralAuxPrice = 2.5;
    o.continuousUpdate = true;
    o.referencePriceType = 1;
    o.trailStopPrice = 94.75;
    o.basisPoints = 3.5;
    o.basisPointsType = 6;
    o.scaleNumComponents = 4;
    o.scaleComponentSize = 75;
    o.scalePriceIncrement = 0.125;
    o.clearingAccount = "CLR";
    o.clearingIntent = "Away";
    o.whatIf = true;
    return o;
}

OrderState openOrderState() {
    OrderState s;
    s.status = "PreSubmitted";
    s.initialMargin = "1000";
    s.maintenanceMargin = "800";
    s.equityWithLoan = "50000";
    s.commission = 1.25;
    s.minCommission = 1.0;
    s.maxCommission = 2.5;
    s.commissionCurrency = "USD";
    s.warningText = "careful";
    return s;
}

// The open-order message in the wire order of its 80 fields.
std::string openOrderWire(const Contract& c, const Order& o, const OrderState& s, const std::string& discarded = "x") {
    WireMessage m;
    // iu and du write an empty field for the unset value, since the decoder's OrUnset readers turn
    // an empty field back into UNSET_INT or UNSET_DOUBLE. This keeps the unset value intact across
    // the round trip.
    auto iu = [&](int v) { v == UNSET_INT ? m.empty() : m.i(v); };
    auto du = [&](double v) { v == UNSET_DOUBLE ? m.empty() : m.d(v); };
    // The id 5 and one further leading field come before the 80 numbered rows, so the message has
    // 82 fields in all.
    m.i(5).i(20);
    m.i(o.orderId).i(c.conId).s(c.symbol).s(c.secType).s(c.expiry).d(c.strike).s(c.right).s(c.exchange)
        .s(c.currency).s(c.localSymbol);                                                        // 1-10
    m.s(o.action).i(o.totalQuantity).s(o.orderType).d(o.lmtPrice).d(o.auxPrice).s(o.tif).s(o.ocaGroup)
        .s(o.account).s(o.openClose).i(o.origin);                                               // 11-20
    m.s(o.orderRef).i(o.clientId).i(o.permId).i(o.outsideRth).i(o.hidden).d(o.discretionaryAmt)
        .s(o.goodAfterTime).s(discarded).s(o.faGroup).s(o.faMethod);                            // 21-30
    m.s(o.faPercentage).s(o.faProfile).s(o.goodTillDate).s(o.rule80A).d(o.percentOffset).s(o.settlingFirm)
        .i(o.shortSaleSlot).s(o.designatedLocation).i(o.auctionStrategy).d(o.startingPrice);   // 31-40
    m.d(o.stockRefPrice).d(o.delta).d(o.stockRangeLower).d(o.stockRangeUpper).i(o.displaySize).i(o.blockOrder)
        .i(o.sweepToFill).i(o.allOrNone).i(o.minQty).i(o.ocaType);                              // 41-50
    m.i(o.eTradeOnly).i(o.firmQuoteOnly).d(o.nbboPriceCap).i(o.parentId).i(o.triggerMethod).d(o.volatility)
        .i(o.volatilityType).s(o.deltaNeutralOrderType).d(o.deltaNeutralAuxPrice).i(o.continuousUpdate); // 51-60
    m.i(o.referencePriceType).d(o.trailStopPrice).d(o.basisPoints).i(o.basisPointsType)
        .s(c.comboLegsDescription);                                                             // 61-65
    iu(o.scaleNumComponents);
    iu(o.scaleComponentSize);
    du(o.scalePriceIncrement);                                                                  // 66-68
    m.s(o.clearingAccount).s(o.clearingIntent).i(o.whatIf).s(s.status).s(s.initialMargin).s(s.maintenanceMargin)
        .s(s.equityWithLoan);                                                                   // 69-75
    du(s.commission);
    du(s.minCommission);
    du(s.maxCommission);                                                                        // 76-78
    m.s(s.commissionCurrency).s(s.warningText);                                                 // 79-80
    // Relies on WireMessage converting to std::string, which gives the message bytes.
    return m;
}

// No exchange is set because the expected event has an empty exchange: the portfolio message
// carries none.
Contract portfolioContract() {
    Contract c;
    c.conId = 76792991;
    c.symbol = "ES";
    c.secType = "FUT";
    c.expiry = "202703";
    c.strike = 0.5;
    c.right = "P";
    c.currency = "USD";
    c.localSymbol = "ESH7";
    return c;
}

ContractDetails plainDetails() {
    ContractDetails d;
    d.summary.symbol = "MSFT";
    d.summary.secType = "STK";
    d.summary.expiry = "exp";
    d.summary.strike = 7.5;
    d.summary.right = "R";
    d.summary.exchange = "ISLAND";
    d.summary.currency = "USD";
    d.summary.localSymbol = "MSFT.L";
    d.marketName = "NMS";
    d.tradingClass = "NMS.T";
    d.summary.conId = 272093;
    d.minTick = 0.01;
    d.summary.multiplier = "100";
    d.orderTypes = "LMT,MKT";
    d.validExchanges = "SMART,ISLAND";
    d.priceMagnifier = 3;
    return d;
}

// The booleans mix true and false, so each flag must land in its own member for the line to match.
ContractDetails bondDetails() {
    ContractDetails d;
    d.summary.symbol = "T";
    d.summary.secType = "BOND";
    d.cusip = "912828XX";
    d.coupon = 4.125;
    d.maturity = "20301115";
    d.issueDate = "20201115";
    d.ratings = "AAA";
    d.bondType = "GOVT";
    d.couponType = "FIXED";
    d.convertible = true;
    d.callable = false;
    d.putable = true;
    d.descriptionAppendix = "appendix";
    d.summary.exchange = "SMART";
    d.summary.currency = "USD";
    d.marketName = "BONDS";
    d.tradingClass = "TBOND";
    d.summary.conId = 4455;
    d.minTick = 0.001;
    d.orderTypes = "LMT";
    d.validExchanges = "SMART";
    d.nextOptionDate = "20280101";
    d.nextOptionType = "CALL";
    d.nextOptionPartial = true;
    d.notes = "notes";
    return d;
}

// Every value depends on k, so the rows of one message differ, and a row decoded out of order
// fails the comparison.
ContractDetails scannerDetails(int k) {
    ContractDetails d;
    d.summary.conId = 100 + k;
    d.summary.symbol = "SYM" + std::to_string(k);
    d.summary.secType = "STK";
    d.summary.expiry = "e" + std::to_string(k);
    d.summary.strike = 1.5 * k;
    d.summary.right = "r";
    d.summary.exchange = "X" + std::to_string(k);
    d.summary.currency = "EUR";
    d.summary.localSymbol = "L" + std::to_string(k);
    d.marketName = "M" + std::to_string(k);
    d.tradingClass = "T" + std::to_string(k);
    return d;
}

std::string scannerWire(int reqId, int rows) {
    WireMessage m;
    // Id 20, a second field of 1, the request id and the row count come first. Then each row gives
    // its 1-based rank, the contract and details fields, and four texts.
    m.i(20).i(1).i(reqId).i(rows);
    for (int k = 0; k < rows; ++k) {
        ContractDetails d = scannerDetails(k);
        const Contract& c = d.summary;
        m.i(k + 1).i(c.conId).s(c.symbol).s(c.secType).s(c.expiry).d(c.strike).s(c.right).s(c.exchange)
            .s(c.currency).s(c.localSymbol).s(d.marketName).s(d.tradingClass)
            .s("dist" + std::to_string(k)).s("bench" + std::to_string(k)).s("proj" + std::to_string(k))
            .s("legs" + std::to_string(k));
    }
    return m;
}

Lines scannerEvents(int reqId, int rows) {
    Lines out;
    for (int k = 0; k < rows; ++k)
        out.push_back(eventLine("onScannerRow", reqId, k + 1, scannerDetails(k), "dist" + std::to_string(k),
                                "bench" + std::to_string(k), "proj" + std::to_string(k),
                                "legs" + std::to_string(k)));
    // One onScannerEnd follows the rows, even when there are none.
    out.push_back(eventLine("onScannerEnd", reqId));
    return out;
}

// Historical bars: (date, open, high, low, close, volume, wap, hasGaps text, barCount).
std::string historicalWire(int reqId, int count, int barsOnWire) {
    WireMessage m;
    // Id 17, a second field of 3, the request id, the start and end dates, and count come first.
    // barsOnWire is separate from count, so a count with no matching bars can be built.
    m.i(17).i(3).i(reqId).s("20260101").s("20260105").i(count);
    for (int k = 0; k < barsOnWire; ++k)
        m.s("2026010" + std::to_string(k + 1)).d(10.5 + k).d(11.25 + k).d(9.75 + k).d(10.0 + k).i(1000 * (k + 1))
            .d(10.125 + k).s(k == 0 ? "TRUE" : (k == 1 ? "1" : "false")).i(7 + k);
    return m;
}

Lines historicalEvents(int reqId, int bars) {
    Lines out;
    for (int k = 0; k < bars; ++k)
        out.push_back(eventLine("onHistoricalBar", reqId, "2026010" + std::to_string(k + 1), 10.5 + k, 11.25 + k,
                                9.75 + k, 10.0 + k, 1000 * (k + 1), 7 + k, 10.125 + k, k == 0));
    // After the bars, one closing onHistoricalBar carries "finished-" joined with the start and
    // end dates, -1 for every number and false for gaps.
    out.push_back(eventLine("onHistoricalBar", reqId, "finished-20260101-20260105", -1.0, -1.0, -1.0, -1.0, -1, -1,
                            -1.0, false));
    return out;
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    const double U = UNSET_DOUBLE;

    // Price ticks: bid, ask and last add a size tick with its own type.
    for (auto [type, sizeType] : {std::pair{1, 0}, {2, 3}, {4, 5}})
        cases.push_back({"tick price type " + std::to_string(type),
                         WireMessage().i(1).i(6).i(5).i(type).d(101.25).i(300).i(1),
                         {eventLine("onTickPrice", 5, type, 101.25, 1), eventLine("onTickSize", 5, sizeType, 300)}});
    // Type 9 still has its size field on the wire. Reading it keeps the cursor on the next
    // message, even though no size event is raised.
    cases.push_back({"tick price type 9 reads its size but raises no size tick",
                     WireMessage().i(1).i(6).i(5).i(9).d(99.5).i(300).i(0),
                     {eventLine("onTickPrice", 5, 9, 99.5, 0)}});
    cases.push_back({"tick size", WireMessage().i(2).i(6).i(8).i(0).i(1200), {eventLine("onTickSize", 8, 0, 1200)}});

    cases.push_back({"order status",
                     WireMessage().i(3).i(5).i(42).s("Submitted").i(100).i(200).d(95.5).i(777).i(41).d(95.75).i(3)
                         .s("locate"),
                     {eventLine("onOrderStatus", 42, "Submitted", 100, 200, 95.5, 777, 41, 95.75, 3, "locate")}});
    cases.push_back({"order status with empty numbers reads them as zero",
                     WireMessage().i(3).i(5).i(42).s("Filled").empty().empty().empty().empty().empty().empty()
                         .empty().empty(),
                     {eventLine("onOrderStatus", 42, "Filled", 0, 0, 0.0, 0, 0, 0.0, 0, "")}});
    cases.push_back({"error message", WireMessage().i(4).i(2).i(42).i(201).s("Order rejected - reason: x"),
                     {eventLine("onError", 42, 201, "Order rejected - reason: x")}});

    cases.push_back({"open order", openOrderWire(openOrderContract(), openOrderOrder(), openOrderState()),
                     {eventLine("onOpenOrder", 1001, openOrderContract(), openOrderOrder(), openOrderState())}});

    cases.push_back({"account value", WireMessage().i(6).i(2).s("NetLiquidation").s("12345.67").s("USD").s("DU1"),
                     {eventLine("onAccountValue", "NetLiquidation", "12345.67", "USD", "DU1")}});
    {
        Contract c = portfolioContract();
        cases.push_back({"portfolio value leaves the exchange empty",
                         WireMessage().i(7).i(6).i(c.conId).s(c.symbol).s(c.secType).s(c.expiry).d(c.strike).s(c.right)
                             .s(c.currency).s(c.localSymbol).i(-2).d(5000.25).d(-10000.5).d(4990.125).d(-20.5)
                             .d(30.75).s("DU1"),
                         {eventLine("onPortfolioValue", c, -2, 5000.25, -10000.5, 4990.125, -20.5, 30.75, "DU1")}});
    }
    cases.push_back({"account time", WireMessage().i(8).i(1).s("13:45"), {eventLine("onAccountTime", "13:45")}});
    cases.push_back({"next valid id", WireMessage().i(9).i(1).i(5001), {eventLine("onNextValidId", 5001)}});
    {
        ContractDetails d = plainDetails();
        const Contract& c = d.summary;
        cases.push_back({"contract details",
                         WireMessage().i(10).i(4).s(c.symbol).s(c.secType).s(c.expiry).d(c.strike).s(c.right)
                             .s(c.exchange).s(c.currency).s(c.localSymbol).s(d.marketName).s(d.tradingClass)
                             .i(c.conId).d(d.minTick).s(c.multiplier).s(d.orderTypes).s(d.validExchanges)
                             .i(d.priceMagnifier),
                         {eventLine("onContractDetails", d)}});
    }
    {
        Contract c = openOrderContract();
        // The execution message has no combo-legs description field, so the expected contract
        // clears it.
        c.comboLegsDescription.clear();
        Execution e;
        e.execId = "0001f4e8.01";
        e.time = "20260101  10:00:00";
        e.acctNumber = "DU1";
        e.exchange = "ISLAND";
        e.side = "BOT";
        e.shares = 300;
        e.price = 95.375;
        e.permId = 12345;
        e.clientId = 2;
        // orderId is not repeated in the execution part of the wire. The decoder fills it from the
        // message's leading 1001.
        e.orderId = 1001;
        e.liquidation = 1;
        cases.push_back({"execution details copy the order id into the execution",
                         WireMessage().i(11).i(5).i(1001).i(c.conId).s(c.symbol).s(c.secType).s(c.expiry).d(c.strike)
                             .s(c.right).s(c.exchange).s(c.currency).s(c.localSymbol).s(e.execId).s(e.time)
                             .s(e.acctNumber).s(e.exchange).s(e.side).i(e.shares).d(e.price).i(e.permId)
                             .i(e.clientId).i(e.liquidation),
                         {eventLine("onExecutionDetails", 1001, c, e)}});
    }
    cases.push_back({"market depth", WireMessage().i(12).i(1).i(3).i(4).i(1).i(0).d(25.5).i(900),
                     {eventLine("onDepthUpdate", 3, 4, 1, 0, 25.5, 900)}});
    cases.push_back({"market depth L2", WireMessage().i(13).i(1).i(3).i(4).s("NSDQ").i(2).i(1).d(25.25).i(800),
                     {eventLine("onDepthUpdateL2", 3, 4, "NSDQ", 2, 1, 25.25, 800)}});
    cases.push_back({"news bulletin", WireMessage().i(14).i(1).i(9).i(1).s("Exchange halted").s("NYSE"),
                     {eventLine("onNewsBulletin", 9, 1, "Exchange halted", "NYSE")}});
    cases.push_back({"managed accounts", WireMessage().i(15).i(1).s("DU1,DU2"),
                     {eventLine("onManagedAccounts", "DU1,DU2")}});
    cases.push_back({"advisor configuration", WireMessage().i(16).i(1).i(2).s("<xml/>"),
                     {eventLine("onFaData", 2, "<xml/>")}});

    cases.push_back({"historical data without bars", historicalWire(70, 0, 0), historicalEvents(70, 0)});
    // A negative count reads no bars, but the closing event is still raised.
    cases.push_back({"historical data with a negative count", historicalWire(70, -3, 0), historicalEvents(70, 0)});
    cases.push_back({"historical data with one bar (gaps TRUE)", historicalWire(71, 1, 1), historicalEvents(71, 1)});
    cases.push_back({"historical data with three bars (gaps 1 is false)", historicalWire(72, 3, 3),
                     historicalEvents(72, 3)});
    {
        ContractDetails d = bondDetails();
        const Contract& c = d.summary;
        cases.push_back({"bond contract details",
                         WireMessage().i(18).i(1).s(c.symbol).s(c.secType).s(d.cusip).d(d.coupon).s(d.maturity)
                             .s(d.issueDate).s(d.ratings).s(d.bondType).s(d.couponType).i(d.convertible)
                             .i(d.callable).i(d.putable).s(d.descriptionAppendix).s(c.exchange).s(c.currency)
                             .s(d.marketName).s(d.tradingClass).i(c.conId).d(d.minTick).s(d.orderTypes)
                             .s(d.validExchanges).s(d.nextOptionDate).s(d.nextOptionType).i(d.nextOptionPartial)
                             .s(d.notes),
                         {eventLine("onBondContractDetails", d)}});
    }
    cases.push_back({"scanner parameters", WireMessage().i(19).i(1).s("<params/>"),
                     {eventLine("onScannerParameters", "<params/>")}});
    cases.push_back({"scanner data without rows", scannerWire(80, 0), scannerEvents(80, 0)});
    cases.push_back({"scanner data with one row", scannerWire(81, 1), scannerEvents(81, 1)});
    cases.push_back({"scanner data with three rows", scannerWire(82, 3), scannerEvents(82, 3)});

    cases.push_back({"option computation type 13 carries model price and dividends",
                     WireMessage().i(21).i(1).i(6).i(13).d(0.25).d(0.5).d(3.75).d(0.125),
                     {eventLine("onTickOptionComputation", 6, 13, 0.25, 0.5, 3.75, 0.125)}});
    // Type 10 carries only two values. -1.0 is within the allowed range for the second value and
    // passes through, and the two values not carried are U.
    cases.push_back({"option computation type 10 has two fields fewer",
                     WireMessage().i(21).i(1).i(6).i(10).d(0.25).d(-1.0),
                     {eventLine("onTickOptionComputation", 6, 10, 0.25, -1.0, U, U)}});
    // Each of the four values is checked on its own. Here every one is out of range: a negative
    // first value, a second value above 1, and negative third and fourth values. All of them
    // become U.
    cases.push_back({"option computation rejects negative volatility and delta beyond 1",
                     WireMessage().i(21).i(1).i(6).i(13).d(-0.5).d(1.2).d(-0.01).d(-2.0),
                     {eventLine("onTickOptionComputation", 6, 13, U, U, U, U)}});
    // The bounds are inclusive: 1.0 and zeros are kept as sent.
    cases.push_back({"option computation keeps delta 1 and zero prices",
                     WireMessage().i(21).i(1).i(6).i(13).d(0.0).d(1.0).d(0.0).d(0.0),
                     {eventLine("onTickOptionComputation", 6, 13, 0.0, 1.0, 0.0, 0.0)}});
    // A second value below -1 is rejected, while -1.0 in the type 10 case above was kept.
    cases.push_back({"option computation delta below -1",
                     WireMessage().i(21).i(1).i(6).i(11).d(0.3).d(-1.5),
                     {eventLine("onTickOptionComputation", 6, 11, 0.3, U, U, U)}});
    cases.push_back({"tick generic", WireMessage().i(45).i(1).i(6).i(49).d(0.5),
                     {eventLine("onTickGeneric", 6, 49, 0.5)}});
    cases.push_back({"tick string", WireMessage().i(46).i(1).i(6).i(45).s("1767225600"),
                     {eventLine("onTickString", 6, 45, "1767225600")}});
    cases.push_back({"tick efp",
                     WireMessage().i(47).i(1).i(6).i(38).d(12.5).s("12.50").d(101.125).i(30).s("20270315").d(0.75)
                         .d(1.25),
                     {eventLine("onTickEfp", 6, 38, 12.5, "12.50", 101.125, 30, "20270315", 0.75, 1.25)}});
    cases.push_back({"tick snapshot end", WireMessage().i(57).i(1).i(6), {eventLine("onTickSnapshotEnd", 6)}});
    cases.push_back({"current time", WireMessage().i(49).i(1).i(1767225600), {eventLine("onCurrentTime", 1767225600)}});
    cases.push_back({"real-time bar",
                     WireMessage().i(50).i(3).i(90).i(1767225605).d(10.5).d(11.5).d(9.5).d(10.25).i(12000).d(10.375)
                         .i(42),
                     {eventLine("onRealtimeBar", 90, 1767225605, 10.5, 11.5, 9.5, 10.25, 12000, 10.375, 42)}});
    return cases;
}

// An exactly sized heap copy, so that a read past its end is a sanitizer
// report instead of a silent look at the next bytes.
std::unique_ptr<char[]> exactCopy(const std::string& bytes, std::size_t length) {
    // At least one byte is allocated, so the zero-length cut still has a real pointer to pass.
    auto copy = std::make_unique<char[]>(std::max<std::size_t>(length, 1));
    std::copy_n(bytes.data(), length, copy.get());
    return copy;
}

class MessageDecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(MessageDecoderCases, DecodesIntoItsEventsAndConsumesExactlyTheMessage) {
    const Case& c = GetParam();
    auto buf = exactCopy(c.wire, c.wire.size());
    const char* cursor = buf.get();
    RecordingEvents ev;
    // end is the exact end of the copy, so any read beyond the message goes out of bounds and is
    // caught.
    int consumed = decodeMessage(cursor, buf.get() + c.wire.size(), ev);
    EXPECT_EQ(consumed, static_cast<int>(c.wire.size()));
    EXPECT_EQ(cursor, buf.get() + c.wire.size());
    EXPECT_EQ(ev.log, c.events);
}

TEST_P(MessageDecoderCases, EveryCutIsIncompleteUntilTheLastByte) {
    const Case& c = GetParam();
    // cut stops one short of the full size. Every shorter prefix must return 0, leave the cursor
    // at begin and raise nothing, so no event escapes from a half-read message.
    for (std::size_t cut = 0; cut < c.wire.size(); ++cut) {
        auto buf = exactCopy(c.wire, cut);
        const char* begin = buf.get();
        const char* cursor = begin;
        RecordingEvents ev;
        ASSERT_EQ(decodeMessage(cursor, begin + cut, ev), 0) << "cut at " << cut;
        ASSERT_EQ(cursor, begin) << "cut at " << cut;
        // The streamed text is built only when the assertion fails, and then the log has at least
        // one line for front() to read.
        ASSERT_TRUE(ev.log.empty()) << "cut at " << cut << ": " << ev.log.front();
    }
}

TEST_P(MessageDecoderCases, SplitAnywhereAcrossTwoReadsRaisesItsEventsOnce) {
    const Case& c = GetParam();
    // cut runs from 0 up to the full size, so both an empty first feed and an empty second feed
    // are tried.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
        RecordingEvents ev;
        DecodePump pump(ev);
        pump.feed(std::string_view(c.wire).substr(0, cut));
        if (cut < c.wire.size()) {
            ASSERT_TRUE(ev.log.empty()) << "cut at " << cut;
        }
        pump.feed(std::string_view(c.wire).substr(cut));
        ASSERT_EQ(ev.log, c.events) << "cut at " << cut;
        // Nothing may stay buffered once the whole message has been fed.
        ASSERT_TRUE(pump.pending().empty());
    }
}

// The framer counts fields by the same layouts the decoder reads: it must
// find the same end, on bytes that arrive one at a time and move in memory
// between calls, and say nothing is complete before the last byte.
TEST_P(MessageDecoderCases, TheFramerFindsTheSameEndAsTheBytesArrive) {
    const Case& c = GetParam();
    // A further message follows, so a framer that ran past the first message's end would report a
    // longer length.
    const std::string next = WireMessage().i(9).i(1).i(77);
    const std::string stream = c.wire + next;
    // A single framer sees each longer prefix in turn, the way it would be called as bytes arrive.
    MessageFramer framer;
    for (std::size_t have = 0; have <= stream.size(); ++have) {
        auto buf = exactCopy(stream, have);
        MessageFramer::Status status = framer.frame(buf.get(), buf.get() + have);
        if (have < c.wire.size()) {
            ASSERT_EQ(status, MessageFramer::Status::Incomplete) << "with " << have << " bytes";
        } else {
            ASSERT_EQ(status, MessageFramer::Status::Complete) << "with " << have << " bytes";
            // Once the message is complete, the bytes of the following message must not change the
            // length.
            ASSERT_EQ(framer.length(), c.wire.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllMessages, MessageDecoderCases, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // gtest names may hold only letters, digits and underscores, so every
                             // other character becomes an underscore. For example, "tick price
                             // type 1" becomes tick_price_type_1. The cast keeps isalnum defined
                             // for bytes above 127.
                             for (char ch : info.param.name)
                                 name += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                             return name;
                         });

TEST(MessageDecoder, SeveralMessagesAndHalfOfOneInOneReadAreDecodedInWireOrder) {
    // All cases are joined into one stream, so each message must end exactly where the next id
    // begins.
    std::string stream;
    Lines expected;
    for (const Case& c : allCases()) {
        stream += c.wire;
        expected.insert(expected.end(), c.events.begin(), c.events.end());
    }
    std::string tail = openOrderWire(openOrderContract(), openOrderOrder(), openOrderState());
    // Half an open order follows. It has to be kept as pending, neither decoded early nor dropped.
    std::string half = tail.substr(0, tail.size() / 2);

    RecordingEvents ev;
    DecodePump pump(ev);
    pump.feed(stream + half);
    EXPECT_EQ(ev.log, expected);
    // The pending bytes are exactly the half, so every complete message before it was consumed.
    EXPECT_EQ(pump.pending(), half);

    // The rest of the open order completes the pending half, and exactly one more event follows.
    pump.feed(tail.substr(half.size()));
    ASSERT_EQ(ev.log.size(), expected.size() + 1);
    EXPECT_EQ(ev.log.back(), eventLine("onOpenOrder", 1001, openOrderContract(), openOrderOrder(), openOrderState()));
    EXPECT_TRUE(pump.pending().empty());
}

TEST(MessageDecoder, OpenOrderIsEightyTwoFieldsAndDiscardsRow28) {
    std::string wire = openOrderWire(openOrderContract(), openOrderOrder(), openOrderState(), "ignored-text");
    // The 2 leading fields plus the 80 rows give 82 NULs, one per field.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '\0'), 82);
    // If the decoder read one field too many or too few, the next message's id would be misread,
    // and onNextValidId 77 would not appear.
    std::string next = WireMessage().i(9).i(1).i(77);
    RecordingEvents ev;
    DecodePump pump(ev);
    pump.feed(wire + next);
    ASSERT_EQ(ev.log.size(), 2u);
    EXPECT_EQ(ev.log[1], eventLine("onNextValidId", 77));
}

TEST(MessageDecoder, OpenOrderEmptyScaleAndCommissionFieldsAreUnsetWhileEmptyMinQtyIsZero) {
    Contract c = openOrderContract();
    Order o = openOrderOrder();
    OrderState s = openOrderState();
    o.scaleNumComponents = UNSET_INT;      // rows 66-68 travel as empty fields
    o.scaleComponentSize = UNSET_INT;
    o.scalePriceIncrement = UNSET_DOUBLE;
    s.commission = UNSET_DOUBLE;           // rows 76-78 as well
    s.minCommission = UNSET_DOUBLE;
    s.maxCommission = UNSET_DOUBLE;
    std::string wire = openOrderWire(c, o, s);
    // Row 49 (minQty) empty: the plain reader gives 0, not the record's unset default.
    std::string minQtyField = std::to_string(o.minQty) + '\0';
    std::size_t at = 0;
    // Skips 2 + 48 = 50 fields (the id, the leading field and rows 1 to 48), so at ends at the
    // first byte of row 49.
    for (int field = 0; field < 2 + 49 - 1; ++field) at = wire.find('\0', at) + 1;
    // Confirms that the located field really holds minQty's text, 25, before it is replaced.
    ASSERT_EQ(wire.compare(at, minQtyField.size(), minQtyField), 0);
    wire.replace(at, minQtyField.size(), std::string(1, '\0'));

    RecordingEvents ev;
    DecodePump pump(ev);
    pump.feed(wire);
    ASSERT_EQ(ev.log.size(), 1u);
    EXPECT_EQ(ev.lastOrder.scaleNumComponents, UNSET_INT);
    EXPECT_EQ(ev.lastOrder.scaleComponentSize, UNSET_INT);
    EXPECT_EQ(ev.lastOrder.scalePriceIncrement, UNSET_DOUBLE);
    EXPECT_EQ(ev.lastOrderState.commission, UNSET_DOUBLE);
    EXPECT_EQ(ev.lastOrderState.minCommission, UNSET_DOUBLE);
    EXPECT_EQ(ev.lastOrderState.maxCommission, UNSET_DOUBLE);
    EXPECT_EQ(ev.lastOrder.minQty, 0);
}

TEST(MessageDecoder, OpenOrderLeavesUncarriedFieldsAtTheirInitialValues) {
    Contract c = openOrderContract();
    // These members have no row in the layout. Giving them non-default values here shows they are
    // not sent: the decoded record must hold what a default-built one holds.
    c.multiplier = "uncarried";
    c.primaryExchange = "uncarried";
    c.includeExpired = true;
    Order o = openOrderOrder();
    o.transmit = false;
    o.overridePercentageConstraints = true;
    RecordingEvents ev;
    DecodePump pump(ev);
    pump.feed(openOrderWire(c, o, openOrderState()));
    ASSERT_EQ(ev.log.size(), 1u);
    EXPECT_EQ(ev.lastContract.multiplier, "");
    EXPECT_EQ(ev.lastContract.primaryExchange, "");
    EXPECT_FALSE(ev.lastContract.includeExpired);
    EXPECT_EQ(ev.lastContract.comboLegs, nullptr);
    // transmit comes back true, the record's initial value, even though false was set on the order
    // that was sent.
    EXPECT_TRUE(ev.lastOrder.transmit);
    EXPECT_FALSE(ev.lastOrder.overridePercentageConstraints);
}

struct UnknownIdCase {
    std::string idField;
    int reportedId;
};

TEST(MessageDecoder, UnlistedIdRaises505AndConsumesOnlyTheIdField) {
    for (const UnknownIdCase& u : std::vector<UnknownIdCase>{
             {"48", 48}, {"0", 0}, {"60", 60}, {"22", 22}, {"44", 44}, {"51", 51}, {"-1", -1}, {"abc", 0}, {"", 0}}) {
        std::string wire = u.idField + '\0' + WireMessage().i(9).i(1).i(5).bytes();
        RecordingEvents ev;
        const char* cursor = wire.data();
        const char* end = wire.data() + wire.size();
        // Only the id field and its NUL are consumed, for example 3 bytes for "48", so decoding
        // resumes at the next field.
        ASSERT_EQ(decodeMessage(cursor, end, ev), static_cast<int>(u.idField.size() + 1)) << u.idField;
        EXPECT_EQ(ev.log, Lines{eventLine("onError", u.reportedId, 505, kUnknownId)}) << u.idField;
        // Decoding goes on with the next field as a message id.
        EXPECT_GT(decodeMessage(cursor, end, ev), 0);
        EXPECT_EQ(ev.log.back(), eventLine("onNextValidId", 5));
    }
}

TEST(MessageDecoder, IncompleteIdOrEmptyInputRaisesNothing) {
    RecordingEvents ev;
    // "4" with no NUL after it is an incomplete id field.
    std::string wire = "4";
    const char* cursor = wire.data();
    // An empty range and a null range must both return 0 without raising anything.
    EXPECT_EQ(decodeMessage(cursor, cursor, ev), 0);
    EXPECT_EQ(decodeMessage(cursor, cursor + 1, ev), 0);
    const char* none = nullptr;
    EXPECT_EQ(decodeMessage(none, none, ev), 0);
    EXPECT_TRUE(ev.log.empty());
}

// A sink whose price-size handler fails the first `failures` times.
class FailingSink : public RecordingEvents {
public:
    // The number of onTickSize calls that throw. After that many, the handler behaves normally.
    int failures = 1;
    std::string what = "out of memory";
    void onTickSize(int tickerId, int tickType, int size) override {
        // The event is logged before the throw, so the log shows how far the first pass got.
        RecordingEvents::onTickSize(tickerId, tickType, size);
        if (failures > 0) {
            --failures;
            throw std::runtime_error(what);
        }
    }
};

TEST(MessageDecoder, ExceptionInAHandlerRaises509AndLeavesTheMessageForTheNextPass) {
    // A type-1 price tick raises onTickPrice and then onTickSize, so the throw comes after the
    // price event has already been logged.
    std::string tick = WireMessage().i(1).i(6).i(5).i(1).d(10.5).i(100).i(1);
    std::string next = WireMessage().i(9).i(1).i(77);
    FailingSink ev;
    DecodePump pump(ev);
    pump.feed(tick + next);
    Lines firstPass{eventLine("onTickPrice", 5, 1, 10.5, 1), eventLine("onTickSize", 5, 0, 100),
                    eventLine("onError", -1, 509, "Exception caught while reading socket - out of memory")};
    EXPECT_EQ(ev.log, firstPass);
    // Nothing was consumed: the message that failed and the one after it both stay pending.
    EXPECT_EQ(pump.pending(), tick + next);

    // The next pass decodes the same message from its id; its events come again.
    pump.feed("");
    Lines secondPass = firstPass;
    // The price event is raised a second time, so a sink may see an event twice when a later
    // handler for the same message throws.
    secondPass.push_back(eventLine("onTickPrice", 5, 1, 10.5, 1));
    secondPass.push_back(eventLine("onTickSize", 5, 0, 100));
    secondPass.push_back(eventLine("onNextValidId", 77));
    EXPECT_EQ(ev.log, secondPass);
    EXPECT_TRUE(pump.pending().empty());
}

TEST(MessageDecoder, ExceptionTextIsCutToWhatA1024CharacterBufferHolds) {
    FailingSink ev;
    ev.what = std::string(3000, 'x');
    std::string tick = WireMessage().i(1).i(6).i(5).i(1).d(10.5).i(100).i(1);
    const char* cursor = tick.data();
    // After the exception, decodeMessage returns 0 and leaves the cursor at the id, just as it
    // does for a short message.
    EXPECT_EQ(decodeMessage(cursor, tick.data() + tick.size(), ev), 0);
    EXPECT_EQ(cursor, tick.data());
    // The exception text is cut to 1023 characters, what a 1024-byte buffer holds with its
    // terminating NUL. The fixed prefix is not counted in that limit.
    EXPECT_EQ(ev.log.back(), eventLine("onError", -1, 509,
                                       "Exception caught while reading socket - " + std::string(1023, 'x')));
}

TEST(MessageDecoder, WildRowCountsWaitForTheirRowsWithoutHugeAllocations) {
    // Each row count is the largest int, yet only one row or none follows. The decoder must wait
    // for more bytes and return 0, and the test would show a huge allocation as a failure or
    // crash.
    for (const std::string& wire : {WireMessage().i(17).i(3).i(1).s("a").s("b").i(2147483647).bytes(),
                                    WireMessage().i(20).i(1).i(1).i(2147483647).i(1).bytes()}) {
        RecordingEvents ev;
        const char* cursor = wire.data();
        EXPECT_EQ(decodeMessage(cursor, wire.data() + wire.size(), ev), 0);
        EXPECT_TRUE(ev.log.empty());
    }
}

}  // namespace
}  // namespace ordrelay
