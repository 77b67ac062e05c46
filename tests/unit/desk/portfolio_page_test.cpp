#include "desk/portfolio_page.h"

#include <gtest/gtest.h>

#include "desk/ticker.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using Pf = PortfolioPage;
using testing::RecordingTwsClient;

class PortfolioPageTest : public ::testing::Test {
protected:
    PortfolioPage page;
    RecordingTwsClient client;

    static Contract contract(const char* symbol, const char* local, const char* type, const char* currency = "USD") {
        Contract c;
        c.symbol = symbol;
        c.localSymbol = local;
        c.secType = type;
        c.currency = currency;
        return c;
    }
    void update(const Contract& c, int position, const char* account = "U1") {
        page.UpdatePosition(c, position, 95.5, position * 95.5, 90.25, 1.5, -2.0, account, client);
    }
    static Contract parsed(const char* ticker) {
        Contract c;
        ParseTicker(ticker, c);
        return c;
    }
};

TEST_F(PortfolioPageTest, TitlesAndIdentifier) {
    EXPECT_EQ(page.controlId(), 12);
    EXPECT_EQ(page.columnTitles(),
              (std::vector<std::string>{"Symbol", "Type", "Exchange", "Expiry", "Strike", "Currency", "Position",
                                        "Mkt. Price", "Mkt. Value", "Avg. Cost", "Unrealized PNL", "Realized PNL",
                                        "Account"}));
    // Scripts address the same titles, column for column.
    ASSERT_EQ(Pf::FIELDS.size(), page.columnTitles().size());
    for (std::size_t c = 0; c < Pf::FIELDS.size(); ++c) EXPECT_EQ(Pf::FIELDS[c].title, page.columnTitles()[c]);
    EXPECT_EQ(FieldByTitle(Pf::FIELDS, "unrealized pnl"), Pf::ColUnrealizedPnl);
    EXPECT_EQ(FieldByTitle(Pf::FIELDS, "Unrealized"), -1);
}

TEST_F(PortfolioPageTest, UsDollarStockRow) {
    update(contract("IBM", "", "STK"), 100);
    ASSERT_EQ(page.RowCount(), 1);
    const std::vector<std::string> row = {"IBM", "STK", "", "", "0", "USD", "100", "95.5", "9550", "90.25",
                                          "1.5", "-2", "U1"};
    for (int c = 0; c < page.columnCount(); ++c) EXPECT_EQ(page.CellText(0, c), row[c]) << c;
    EXPECT_TRUE(client.calls.empty());  // a US-dollar stock needs no details
    EXPECT_EQ(page.PositionAt(0), 100);
    EXPECT_EQ(page.AccountAt(0), "U1");
    EXPECT_EQ(page.TickerAt(0), "IBM");
}

TEST_F(PortfolioPageTest, PricesCostsAndAmountsKeepEveryDigit) {
    // Six significant digits would give 17890.2, 1.78902e+06 and 512256.
    page.UpdatePosition(contract("NQ", "", "STK"), 100, 17890.25, 1789025, 512255.5, -1234567.89, 0.1, "U1",
                        client);
    EXPECT_EQ(page.CellText(0, Pf::ColMarketPrice), "17890.25");
    EXPECT_EQ(page.CellText(0, Pf::ColMarketValue), "1789025");
    EXPECT_EQ(page.CellText(0, Pf::ColAverageCost), "512255.5");
    EXPECT_EQ(page.CellText(0, Pf::ColUnrealizedPnl), "-1234567.89");
    EXPECT_EQ(page.CellText(0, Pf::ColRealizedPnl), "0.1");
}

TEST_F(PortfolioPageTest, UnknownExchangeAsksForContractDetails) {
    Contract es = contract("ES", "ESZ0", "FUT");
    es.expiry = "20101217";
    update(es, -2);
    ASSERT_EQ(client.count("requestContractDetails"), 1u);
    EXPECT_EQ(client.calls[0].contract.localSymbol, "ESZ0");
    EXPECT_EQ(page.CellText(0, Pf::ColSymbol), "ESZ0");
    EXPECT_EQ(page.TickerAt(0), "ESZ0--FUT");

    Contract reply = es;
    reply.exchange = "GLOBEX";
    page.SetExchange(reply);
    EXPECT_EQ(page.CellText(0, Pf::ColExchange), "GLOBEX");
    EXPECT_EQ(page.TickerAt(0), "ESZ0-GLOBEX-FUT");

    // Every later update empties the cell and asks again.
    update(es, -3);
    EXPECT_EQ(page.CellText(0, Pf::ColExchange), "");
    EXPECT_EQ(client.count("requestContractDetails"), 2u);

    // A euro stock is not exempt; a contract with an exchange needs no request.
    update(contract("BMW", "", "STK", "EUR"), 10);
    EXPECT_EQ(client.count("requestContractDetails"), 3u);
    Contract withExchange = contract("SAP", "", "STK", "EUR");
    withExchange.exchange = "IBIS";
    update(withExchange, 10);
    EXPECT_EQ(client.count("requestContractDetails"), 3u);
    EXPECT_EQ(page.CellText(2, Pf::ColExchange), "IBIS");

    // Details for a contract without a row do nothing.
    page.SetExchange(contract("XYZ", "", "STK"));
    EXPECT_EQ(page.RowCount(), 3);
}

TEST_F(PortfolioPageTest, ZeroPositionsDeleteAndNeverCreate) {
    update(contract("AAPL", "", "STK"), 0);
    EXPECT_EQ(page.RowCount(), 0);
    update(contract("IBM", "", "STK"), 100);
    update(contract("MSFT", "", "STK"), 50);
    update(contract("IBM", "", "STK"), 0, "U2");  // any account's zero removes the shared row
    ASSERT_EQ(page.RowCount(), 1);
    update(contract("IBM", "", "STK"), 20);
    EXPECT_EQ(page.CellText(1, Pf::ColSymbol), "IBM");  // appended at the end again
}

TEST_F(PortfolioPageTest, SameKeyAndTypeShareOneRowAcrossAccounts) {
    update(contract("IBM", "", "STK"), 100, "U1");
    update(contract("IBM", "", "STK"), 40, "U2");
    ASSERT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.AccountAt(0), "U2");
    EXPECT_EQ(page.PositionAt(0), 40);
}

TEST_F(PortfolioPageTest, FindRowRules) {
    update(contract("ibm", "", "STK"), 1);      // row 0
    update(contract("IBM", "", "OPT"), 2);      // row 1 (key is symbol: local symbol empty)
    update(contract("IBM", "", "OPT"), 3);      // same row 1
    ASSERT_EQ(page.RowCount(), 2);
    Contract details = contract("IBM", "", "OPT");
    details.exchange = "CBOE";
    page.SetExchange(details);
    ASSERT_EQ(page.CellText(1, Pf::ColExchange), "CBOE");

    EXPECT_EQ(page.FindRow(parsed("IBM")), 0);  // case ignored on the key
    Contract opt = contract("", "IBM", "OPT");
    EXPECT_EQ(page.FindRow(opt), 1);
    opt.primaryExchange = "CBOE";
    EXPECT_EQ(page.FindRow(opt), 1);
    opt.primaryExchange = "ISE";
    EXPECT_EQ(page.FindRow(opt), -1);           // exchange set and different
    opt.secType = "opt";
    opt.primaryExchange.clear();
    EXPECT_EQ(page.FindRow(opt), -1);           // type is case-sensitive
    EXPECT_EQ(page.FindRow(contract("IB", "", "STK")), -1);
}

// The close-all filter must match what the position queries find: a
// stock row without exchange is found by the ticker "IBM" although its
// ticker text ("IBM") differs from the parsed ticker's ("IBM-SMART-STK").
TEST_F(PortfolioPageTest, FindRowsMatchesEveryRowTheQueriesWouldReport) {
    Contract nyse = contract("IBM", "", "STK");
    nyse.primaryExchange = "NYSE";
    update(nyse, 100);
    update(contract("MSFT", "", "STK"), 10);
    Contract island = nyse;
    island.primaryExchange = "ISLAND";
    update(island, -5);                         // a second IBM stock row on another exchange
    update(contract("IBM", "", "STK", "CAD"), 100);  // the first row's exchange becomes unknown
    update(contract("IBM", "", "STK"), 100);
    update(contract("IBM", "", "OPT"), 1);
    ASSERT_EQ(page.RowCount(), 4);
    ASSERT_EQ(page.CellText(0, Pf::ColExchange), "");
    ASSERT_EQ(page.CellText(2, Pf::ColExchange), "ISLAND");

    const Contract ibm = parsed("IBM");
    EXPECT_NE(page.TickerAt(0), TickerText(ibm));
    EXPECT_EQ(page.FindRow(ibm), 0);
    EXPECT_EQ(page.FindRows(ibm), (std::vector<int>{0, 2}));
    EXPECT_EQ(page.FindRows(parsed("ibm-island")), (std::vector<int>{0, 2}));
    EXPECT_EQ(page.FindRows(parsed("IBM--OPT")), (std::vector<int>{3}));
    EXPECT_TRUE(page.FindRows(parsed("AAPL")).empty());
}

// Each row shows exactly what its record renders, and the records follow
// their rows as positions come, go from the middle and are cleared.
TEST_F(PortfolioPageTest, RowsRenderTheirRecordsThroughEveryChange) {
    auto expectRowsShowRecords = [&](const std::vector<std::string>& symbols) {
        ASSERT_EQ(page.RowCount(), static_cast<int>(symbols.size()));
        for (int row = 0; row < page.RowCount(); ++row) {
            EXPECT_EQ(page.RecordAt(row).symbol, symbols[static_cast<std::size_t>(row)]);
            for (int c = 0; c < page.columnCount(); ++c)
                EXPECT_EQ(page.CellText(row, c), Pf::Render(page.RecordAt(row), c)) << row << "," << c;
        }
    };
    update(contract("IBM", "", "STK"), 100);
    update(contract("ES", "ESZ0", "FUT"), 2);
    update(contract("VOD", "", "STK", "GBP"), 300);
    Contract withExchange = contract("ES", "ESZ0", "FUT");
    withExchange.exchange = "GLOBEX";
    page.SetExchange(withExchange);
    expectRowsShowRecords({"IBM", "ESZ0", "VOD"});
    EXPECT_EQ(page.CellText(1, Pf::ColExchange), "GLOBEX");
    EXPECT_EQ(page.TickerAt(1), "ESZ0-GLOBEX-FUT");

    update(contract("ES", "ESZ0", "FUT"), 0);
    expectRowsShowRecords({"IBM", "VOD"});
    EXPECT_EQ(page.PositionAt(1), 300);
    EXPECT_EQ(page.PositionAt(5), 0);  // no such row

    page.ClearRows();
    update(contract("MSFT", "", "STK"), 7);
    expectRowsShowRecords({"MSFT"});
}

}  // namespace
}  // namespace ordrelay
