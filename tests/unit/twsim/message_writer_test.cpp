// Every message the simulator writes is read back by the client's own
// decoder into exactly the values that went in, and has the field count
// of its layout.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/decode_pump.h"
#include "support/recording_events.h"
#include "twsim/message_writer.h"

namespace twsim {
namespace {

using namespace ordrelay;
using ordrelay::testing::eventLine;

std::vector<std::string> decode(const std::string& bytes) {
    ordrelay::testing::RecordingEvents events;
    ordrelay::testing::DecodePump pump(events);
    pump.feed(bytes);
    EXPECT_TRUE(pump.pending().empty()) << "bytes left over";
    return events.log;
}

int fieldCount(const std::string& bytes) { return static_cast<int>(std::count(bytes.begin(), bytes.end(), '\0')); }

std::vector<std::string> fields(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
        out.push_back(bytes.substr(start, nul - start));
    return out;
}

Contract stock() {
    Contract c;
    c.conId = 8314;
    c.symbol = "IBM";
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

TEST(MessageWriter, HandshakeCarriesTheTimeFromVersion20On) {
    EXPECT_EQ(composeHandshake(39, "20261216 09:30:00 CET"), std::string("39\0" "20261216 09:30:00 CET\0", 25));
    EXPECT_EQ(composeHandshake(20, "t"), std::string("20\0t\0", 5));
    EXPECT_EQ(composeHandshake(19, "t"), std::string("19\0", 3));
}

TEST(MessageWriter, OrderStatus) {
    OrderStatusFields s{12, "Filled", 300, 0, 101.123456789, 777, 11, 101.25, 3, "locate"};
    const std::string bytes = composeOrderStatus(s);
    EXPECT_EQ(fieldCount(bytes), 12);
    EXPECT_EQ(decode(bytes), std::vector<std::string>{eventLine("onOrderStatus", 12, std::string("Filled"), 300, 0,
                                                                101.123457, 777, 11, 101.25, 3,
                                                                std::string("locate"))});
}

TEST(MessageWriter, ErrorAccountTimeNextIdManagedAccountsCurrentTime) {
    EXPECT_EQ(decode(composeError(-1, 1100, "Connectivity between IB and TWS has been lost.")),
              std::vector<std::string>{
                  eventLine("onError", -1, 1100, std::string("Connectivity between IB and TWS has been lost."))});
    EXPECT_EQ(composeError(7, 202, "x"), std::string("4\0" "2\0" "7\0" "202\0x\0", 12));
    EXPECT_EQ(decode(composeAccountValue("CashBalance", "1000.00", "BASE", "DU1")),
              std::vector<std::string>{eventLine("onAccountValue", std::string("CashBalance"), std::string("1000.00"),
                                                 std::string("BASE"), std::string("DU1"))});
    EXPECT_EQ(decode(composeAccountTime("14:32")), std::vector<std::string>{eventLine("onAccountTime", std::string("14:32"))});
    EXPECT_EQ(composeNextValidId(1000), std::string("9\0" "1\0" "1000\0", 9));
    EXPECT_EQ(decode(composeManagedAccounts("DU1,DU2")),
              std::vector<std::string>{eventLine("onManagedAccounts", std::string("DU1,DU2"))});
    EXPECT_EQ(decode(composeCurrentTime(1797412200)), std::vector<std::string>{eventLine("onCurrentTime", 1797412200)});
    EXPECT_EQ(decode(composeCurrentTime(1LL << 40)), std::vector<std::string>{eventLine("onCurrentTime", 2147483647)});
}

TEST(MessageWriter, OpenOrderHas80FieldsAndReadsBack) {
    Contract c = stock();
    c.expiry = "";
    c.localSymbol = "IBM";
    c.comboLegsDescription = "legs";
    Order o;
    o.orderId = 5;
    o.clientId = 2;
    o.permId = 1000007;
    o.action = "BUY";
    o.totalQuantity = 100;
    o.orderType = "LMT";
    o.lmtPrice = 95.5;
    o.tif = "DAY";
    o.account = "DU1234567";
    o.outsideRth = true;
    o.goodTillDate = "20071116 16:00:00";
    o.parentId = 4;
    o.ocaType = 1;
    o.minQty = 10;
    o.percentOffset = 0.5;
    o.scaleNumComponents = 3;
    o.clearingIntent = "IB";
    o.whatIf = false;
    OrderState st;
    st.status = "Submitted";
    st.commission = 1.25;
    st.commissionCurrency = "USD";

    const std::string bytes = composeOpenOrder(c, o, st);
    EXPECT_EQ(fieldCount(bytes), 82);
    const std::vector<std::string> f = fields(bytes);
    EXPECT_EQ(f[0], "5");
    EXPECT_EQ(f[2 + 27], "");  // the discarded string of row 28
    EXPECT_EQ(f[2 + 71], "Submitted");

    // What the decoder makes of it: the carried fields, and the record
    // defaults for the ones the message does not carry.
    Order expected = o;
    expected.transmit = true;
    // Unset numbers travel as empty fields; the plain readers make them 0.
    expected.trailStopPrice = expected.nbboPriceCap = expected.startingPrice = expected.stockRefPrice = 0;
    expected.delta = expected.stockRangeLower = expected.stockRangeUpper = expected.volatility = 0;
    expected.deltaNeutralAuxPrice = expected.basisPoints = 0;
    expected.volatilityType = expected.referencePriceType = expected.basisPointsType = 0;
    Contract expectedContract = c;
    const std::vector<std::string> log = decode(bytes);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], eventLine("onOpenOrder", 5, expectedContract, expected, st));
}

TEST(MessageWriter, OpenOrderWritesUnsetOptionalNumbersAsEmptyFields) {
    const std::string bytes = composeOpenOrder(stock(), Order{}, OrderState{});
    const std::vector<std::string> f = fields(bytes);
    ASSERT_EQ(f.size(), 82u);
    for (int row : {35, 40, 41, 42, 43, 44, 49, 53, 56, 57, 59, 61, 62, 63, 64, 66, 67, 68, 76, 77, 78})
        EXPECT_EQ(f[1 + row], "") << "row " << row;
    EXPECT_EQ(f[1 + 51], "1");  // eTradeOnly
    EXPECT_EQ(f[1 + 19], "O");  // openClose
}

TEST(MessageWriter, PortfolioValue) {
    PortfolioFields p;
    p.contract = stock();
    p.contract.exchange = "SMART";  // not carried
    p.position = -200;
    p.marketPrice = 101.5;
    p.marketValue = -20300;
    p.averageCost = 100.25;
    p.unrealizedPnl = -250;
    p.realizedPnl = 12.5;
    p.accountName = "DU1";
    const std::string bytes = composePortfolioValue(p);
    EXPECT_EQ(fieldCount(bytes), 17);
    Contract expected = p.contract;
    expected.exchange.clear();
    EXPECT_EQ(decode(bytes), std::vector<std::string>{eventLine("onPortfolioValue", expected, -200, 101.5, -20300.0,
                                                                100.25, -250.0, 12.5, std::string("DU1"))});
}

TEST(MessageWriter, ContractDetails) {
    ContractDetails d;
    d.summary = stock();
    d.summary.multiplier = "1";
    d.summary.localSymbol = "IBM";
    d.marketName = "IBM";
    d.tradingClass = "IBM";
    d.minTick = 0.01;
    d.orderTypes = "LMT,MKT";
    d.validExchanges = "SMART,NYSE";
    d.priceMagnifier = 1;
    const std::string bytes = composeContractDetails(d);
    EXPECT_EQ(fieldCount(bytes), 18);
    EXPECT_EQ(decode(bytes), std::vector<std::string>{eventLine("onContractDetails", d)});
}

TEST(MessageWriter, ExecutionDetails) {
    Execution e;
    e.execId = "0000e0d5.00000001.01.01";
    e.time = "20261216  09:30:01";
    e.acctNumber = "DU1";
    e.exchange = "SMART";
    e.side = "BOT";
    e.shares = 100;
    e.price = 26.75;
    e.permId = 1000007;
    e.clientId = 0;
    e.orderId = 1;
    e.liquidation = 0;
    Contract c = stock();
    c.localSymbol = "IBM";
    const std::string bytes = composeExecutionDetails(1, c, e);
    EXPECT_EQ(fieldCount(bytes), 22);
    EXPECT_EQ(decode(bytes), std::vector<std::string>{eventLine("onExecutionDetails", 1, c, e)});
}

}  // namespace
}  // namespace twsim
