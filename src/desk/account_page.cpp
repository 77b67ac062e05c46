/*
 * Keeps one table row per account value. A value finds its row by name, or a new row is inserted
 * at its byte-order place after row 0, which holds the last-update time. FindValue reads the value
 * column back, trying the plain key first and then its "[USD]" form.
 */
#include "desk/account_page.h"

#include "desk/desk_format.h"

namespace ordrelay {

namespace {

// Unsigned byte order, case-sensitive.
bool byteGreater(const std::string& a, const std::string& b) {
    return std::string_view(a).compare(b) > 0;  // char_traits<char> compares as unsigned char
}

}  // namespace

AccountPage::AccountPage(const Clock& clock) : ListPage(CONTROL_ID, TITLES), clock_(clock) {
    setDefaultColumnWidth(ColName, 300);
    setDefaultColumnWidth(ColValue, 150);
    setDefaultColumnWidth(ColCurrency, 50);
}

void AccountPage::SetValue(const std::string& key, const std::string& value, const std::string& currency,
                           const std::string& /*accountName*/) {
    if (RowCount() == 0) InsertRow(0, TIME_STAMP_NAME);

    std::string name = key;
    if (!currency.empty() && currency != "BASE") name = "[" + currency + "]" + key;

    int row = FindRowByText(name, -1);
    if (row < 0) {
        // Row 0 stays the time stamp even for a name that sorts before it.
        int at = 1;
        while (at < RowCount() && !byteGreater(CellText(at, ColName), name)) ++at;
        // Example: with rows [stamp, "A", "C"], a new "B" stops at 2, because "A" is not greater
        // than "B" and "C" is.
        row = InsertRow(at, name);
    }
    SetCellText(row, ColValue, value);
    SetCellText(row, ColCurrency, currency);

    // The key is compared ignoring case, and the stamp goes into row 0's value column.
    if (equalsIgnoreCase(key, "NetLiquidation")) SetCellText(0, ColValue, clock_.localeTimeText());
}

std::string AccountPage::FindValue(const std::string& key) const {
    int row = FindRowByText(key, -1);
    if (row < 0) row = FindRowByText("[USD]" + key, -1);
    return row < 0 ? std::string() : CellText(row, ColValue);
}

}  // namespace ordrelay
