// Checks that the order table shows what the order book holds: every row's
// cells are those its record renders, and the order a rebuild from the row
// gives is the one the record gives.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/order_book.h"
#include "desk/pending_orders_page.h"

namespace ordrelay::testing {

inline void ExpectRowsShowTheirRecords(const PendingOrdersPage& page, const OrderBook& book,
                                       const std::string& defaultAccount = "DU1") {
    for (int row = 0; row < page.RowCount(); ++row) {
        const OrderRecord* record = book.Find(page.RowData(row));
        ASSERT_NE(record, nullptr) << "row " << row << " (" << page.CellText(row, 0) << ") has no record";
        const std::vector<std::string> cells = PendingOrdersPage::RenderCells(*record);
        for (int column = 0; column < page.columnCount(); ++column)
            EXPECT_EQ(cells[static_cast<std::size_t>(column)], page.CellText(row, column))
                << "row " << row << " (" << page.CellText(row, 0) << "), column "
                << page.columnTitles()[static_cast<std::size_t>(column)];
        Contract fromRow, fromRecord;
        Order orderFromRow, orderFromRecord;
        page.ReadOrder(row, fromRow, orderFromRow, defaultAccount);
        order_rules::OrderAsShown(*record, defaultAccount, fromRecord, orderFromRecord);
        EXPECT_TRUE(fromRow == fromRecord) << "row " << row << ": the contract differs";
        EXPECT_TRUE(orderFromRow == orderFromRecord) << "row " << row << ": the order differs";
    }
}

}  // namespace ordrelay::testing
