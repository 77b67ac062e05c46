/*
 * Checks the account page's table through a fixed clock. Each SetValue either updates the row
 * whose name matches ignoring letter case or inserts a new row, always below a leading time-stamp
 * row whose value NetLiquidation refreshes. The fixture reads rows back only through RowCount and
 * CellText, so the tests see exactly what the page renders. FindValue is checked for which
 * currency's row it prefers, and ClearRows for rebuilding the time-stamp row on the next value.
 */
#include "desk/account_page.h"

#include <gtest/gtest.h>

#include "support/fixed_clock.h"

namespace ordrelay {
namespace {

using A = AccountPage;

class AccountPageTest : public ::testing::Test {
protected:
    testing::FixedClock clock;
    // Declared after clock because members are built in declaration order, so the page is handed a
    // clock that already exists.
    AccountPage page{clock};

    // Collects the Name column of every row from top to bottom, so one expectation can compare the
    // whole row order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int r = 0; r < page.RowCount(); ++r) out.push_back(page.CellText(r, A::ColName));
        return out;
    }
};

TEST_F(AccountPageTest, TitlesIdentifierAndWidths) {
    EXPECT_EQ(page.controlId(), 13);
    EXPECT_EQ(page.columnTitles(), (std::vector<std::string>{"Name", "Value", "Currency"}));
    EXPECT_EQ(page.defaultColumnWidths(), (std::vector<int>{300, 150, 50}));
}

TEST_F(AccountPageTest, FirstValueCreatesTimeStampRowAndValueRow) {
    // On an empty page the first value also creates the time-stamp row at index 0, so the value
    // lands at row 1. An empty currency leaves the currency cell empty and adds no prefix to the
    // name.
    page.SetValue("AccountCode", "U1", "", "U1");
    EXPECT_EQ(names(), (std::vector<std::string>{" - Last update time -", "AccountCode"}));
    EXPECT_EQ(page.CellText(0, A::ColValue), "");
    EXPECT_EQ(page.CellText(1, A::ColValue), "U1");
    EXPECT_EQ(page.CellText(1, A::ColCurrency), "");
}

TEST_F(AccountPageTest, RowsStandInByteOrderOfNames) {
    page.SetValue("NetLiquidation", "1", "BASE", "U1");
    page.SetValue("CashBalance", "2", "EUR", "U1");
    page.SetValue("BuyingPower", "3", "USD", "U1");
    page.SetValue("AccruedCash", "4", "", "U1");
    page.SetValue("zeta", "5", "", "U1");
    page.SetValue("Zeta", "6", "", "U1");       // same name ignoring case: updates "zeta"
    page.SetValue("Equity", "7", "BASE", "U1");
    // A currency other than BASE or empty is shown as a "[EUR]" style prefix, and rows sort by
    // these shown names in byte order. Upper-case letters come before '[', and '[' comes before
    // lower-case letters, so "NetLiquidation" < "[EUR]CashBalance" < "zeta". "Zeta" found the
    // existing "zeta" row and only replaced its value.
    EXPECT_EQ(names(), (std::vector<std::string>{" - Last update time -", "AccruedCash", "Equity",
                                                  "NetLiquidation", "[EUR]CashBalance", "[USD]BuyingPower",
                                                  "zeta"}));
    // Row 6 is "zeta", which holds the "6" written through "Zeta".
    EXPECT_EQ(page.CellText(6, A::ColValue), "6");
    EXPECT_EQ(page.CellText(4, A::ColCurrency), "EUR");
    EXPECT_EQ(page.CellText(2, A::ColCurrency), "BASE");
}

// A name that sorts before the time-stamp name must not displace it, or
// the next NetLiquidation would overwrite that value with a time.
TEST_F(AccountPageTest, TimeStampRowStaysFirst) {
    // A recognisable clock text shows which row received the time.
    clock.localeTime = "T";
    page.SetValue("Zed", "1", "", "U1");
    // Both "" and " !odd" sort before " - Last update time -" by bytes: the empty name sorts
    // before everything, and '!' sorts before '-' after the shared leading space. Both still land
    // below row 0.
    page.SetValue("", "2", "", "U1");
    page.SetValue(" !odd", "3", "", "U1");
    page.SetValue("NetLiquidation", "4", "", "U1");
    EXPECT_EQ(names(), (std::vector<std::string>{" - Last update time -", "", " !odd", "NetLiquidation", "Zed"}));
    EXPECT_EQ(page.CellText(0, A::ColValue), "T");
    EXPECT_EQ(page.CellText(1, A::ColValue), "2");
    EXPECT_EQ(page.CellText(2, A::ColValue), "3");
}

TEST_F(AccountPageTest, UpdateFindsTheRowIgnoringCase) {
    page.SetValue("CashBalance", "1", "EUR", "U1");
    // The lower-case name finds the existing row: the count stays at two (time stamp plus one),
    // and the shown name keeps its first spelling.
    page.SetValue("cashbalance", "2", "EUR", "U1");
    EXPECT_EQ(page.RowCount(), 2);
    EXPECT_EQ(page.CellText(1, A::ColValue), "2");
    EXPECT_EQ(page.CellText(1, A::ColName), "[EUR]CashBalance");
}

TEST_F(AccountPageTest, NetLiquidationRefreshesTheTimeStamp) {
    clock.localeTime = "09:00:00 AM";
    page.SetValue("NetLiquidation", "1", "BASE", "U1");
    EXPECT_EQ(page.CellText(0, A::ColValue), "09:00:00 AM");
    clock.localeTime = "09:00:05 AM";
    // NetLiquidation refreshes the time whatever its currency or letter case.
    page.SetValue("NetLiquidation", "1", "USD", "U1");
    EXPECT_EQ(page.CellText(0, A::ColValue), "09:00:05 AM");
    clock.localeTime = "09:00:09 AM";
    page.SetValue("netliquidation", "1", "", "U1");
    EXPECT_EQ(page.CellText(0, A::ColValue), "09:00:09 AM");
    clock.localeTime = "10:00:00 AM";
    // A longer name that only starts with NetLiquidation does not count, so the time stays at
    // 09:00:09.
    page.SetValue("NetLiquidationX", "1", "", "U1");
    EXPECT_EQ(page.CellText(0, A::ColValue), "09:00:09 AM");
    EXPECT_EQ(page.CellText(0, A::ColCurrency), "");
}

TEST_F(AccountPageTest, FindValuePrefersBaseThenUsDollar) {
    page.SetValue("CashBalance", "100", "EUR", "U1");
    // Only a EUR row exists, so FindValue returns "": a row is read only when its currency is BASE
    // or USD.
    EXPECT_EQ(page.FindValue("CashBalance"), "");
    page.SetValue("CashBalance", "200", "USD", "U1");
    EXPECT_EQ(page.FindValue("CashBalance"), "200");
    EXPECT_EQ(page.FindValue("cashBALANCE"), "200");
    page.SetValue("CashBalance", "300", "BASE", "U1");
    // With both present, the BASE row wins over USD. An unknown name gives "".
    EXPECT_EQ(page.FindValue("CashBalance"), "300");
    EXPECT_EQ(page.FindValue("Missing"), "");
}

TEST_F(AccountPageTest, ClearedPageStartsAgainWithTimeStamp) {
    page.SetValue("A", "1", "", "U1");
    // ClearRows also drops the time-stamp row, so the next value recreates it first.
    page.ClearRows();
    page.SetValue("B", "2", "", "U1");
    EXPECT_EQ(names(), (std::vector<std::string>{" - Last update time -", "B"}));
}

}  // namespace
}  // namespace ordrelay
