// The order table: one row per order id (rowData), twenty text cells per
// row, the status in one of them. The order book (order_book.h) holds the
// same orders typed, filled at the same places; the desk reads orders,
// statuses and errors from there, and every row shows what its record
// renders (RenderCells; the desk's tests check it after each case). The
// cells are still written here, by the rules below.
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

    // Inserts (Status "NoStatus") or refreshes the order's row. Remembers a
    // futures contract in `futuresMap` first. A row in "Error" keeps its cells.
    void UpdateOrder(int orderId, const Contract& contract, const Order& order, FuturesMap& futuresMap);
    // Only the id and the status are used. "Error" and "Cancelled" are
    // sticky; "PendingCancel" on a "NoStatus" row gives "Cancelled".
    void UpdateStatus(int orderId, const std::string& status, int filled, int remaining,
                      double avgFillPrice, int permId, int parentId, double lastFillPrice, int clientId);
    // Code 202: "Cancelled" with the bare message; any other code: "Error"
    // with "code. message". Overrides any status.
    void SetOrderError(int orderId, int code, const std::string& message);
    // A change of the order (a cancel or a modification) did not go out: the
    // row shows `status` again and Last Error says why ("code. message").
    void KeepStatusWithError(int orderId, const std::string& status, int code, const std::string& message);
    // True when the order's row holds a working status that only TWS writes
    // (not one of the program's own, nor "Filled").
    bool ShowsWorkingAtTws(int orderId) const;
    // Ends an "Error" row's stickiness with the status TWS reports for it.
    void LiftError(int orderId, const std::string& status);
    // From the last row to the first: drops "NoStatus", "Filled" and
    // "Cancelled" rows; with autoCancel, drops "Error" rows whose error code
    // is 135 and sends a cancel for every other "Error" row.
    void Sweep(bool autoCancel, TwsClient& client);
    // Rebuilds the row into fresh records; `account` becomes defaultAccount.
    // False (records untouched) for a row that does not exist.
    bool ReadOrder(int row, Contract& contract, Order& order, const std::string& defaultAccount) const;

    // The twenty cells a row of the record shows, as UpdateOrder, the status
    // rules and the errors write them.
    static std::vector<std::string> RenderCells(const OrderRecord& record);

    const std::string& StatusAt(int row) const { return CellText(row, ColStatus); }
    const std::string& LastErrorAt(int row) const { return CellText(row, ColLastError); }
    // Leading integer of the Order ID cell.
    int OrderIdAt(int row) const;
    // Writes the Status cell directly, bypassing the status rules.
    void SetStatusAt(int row, std::string_view status) { SetCellText(row, ColStatus, status); }
};

}  // namespace ordrelay
