// The order table: one row per order id (rowData), twenty text cells per
// row, the status in one of them. It is a view of the order book
// (order_book.h): every row shows what its record renders (RenderCells),
// written by Show as the record changes; the rules of statuses and errors
// live with the records (order_rules). The sweep takes rows out, never
// records.
#pragma once

#include <string>
#include <string_view>

#include "desk/list_page.h"
#include "desk/order_record.h"
#include "desk/ticker.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

class TwsClient;

class PendingOrdersPage : public ListPage {
public:
    static constexpr int CONTROL_ID = 10;
    static constexpr const char* TITLES =
        "Order ID,Action,Status,Type,Symbol,Quantity,Limit Price,Stop Price,Exchange,TimeInForce,"
        "SecType,Last Error,GoodAfterTime,GoodTillDate,Attributes,ParentID,OCAGroup,OCAType,"
        "FA Group;Profile;Method;Percentage,Account";

    enum Column : int {
        ColOrderId = 0, ColAction, ColStatus, ColType, ColSymbol, ColQuantity, ColLimitPrice,
        ColStopPrice, ColExchange, ColTimeInForce, ColSecType, ColLastError, ColGoodAfterTime,
        ColGoodTillDate, ColAttributes, ColParentId, ColOcaGroup, ColOcaType, ColFaParams, ColAccount
    };

    PendingOrdersPage();

    // From the last row to the first: drops "NoStatus", "Filled" and
    // "Cancelled" rows; with autoCancel, drops "Error" rows whose error code
    // is 135 and sends a cancel for every other "Error" row.
    void Sweep(bool autoCancel, TwsClient& client);
    // Rebuilds the row into fresh records; `account` becomes defaultAccount.
    // False (records untouched) for a row that does not exist.
    bool ReadOrder(int row, Contract& contract, Order& order, const std::string& defaultAccount) const;

    // The twenty cells a row of the record shows.
    static std::vector<std::string> RenderCells(const OrderRecord& record);
    // Shows the record in the row of its id, every cell from the record;
    // with `insert`, appends that row when there is none.
    void Show(const OrderRecord& record, bool insert = false);
    // Shows a change of the record's status or last error alone: only those
    // two cells are written again (the rest of its row shows it already).
    void ShowStatus(const OrderRecord& record);

    const std::string& StatusAt(int row) const { return CellText(row, ColStatus); }
    const std::string& LastErrorAt(int row) const { return CellText(row, ColLastError); }
    // Leading integer of the Order ID cell.
    int OrderIdAt(int row) const;
};

}  // namespace ordrelay
