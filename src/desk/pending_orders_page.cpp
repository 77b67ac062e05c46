/*
 * Implements the order table. The renderCells template maps a record's fields to columns, and both
 * Show (cell by cell into the table) and RenderCells (into a vector) use it, so the two always
 * agree. ReadOrder goes the other way, from a row's cells back to a Contract and Order, and Sweep
 * removes finished rows or asks TWS to cancel failed ones. Rows are found by their rowData, which
 * Show sets to the order id.
 */
#include "desk/pending_orders_page.h"

#include "desk/desk_format.h"
#include "desk/order_params.h"
#include "desk/order_status.h"
#include "protocol/tws_client.h"
#include "protocol/tws_codes.h"

namespace ordrelay {

namespace {

// Error code after which TWS holds no order to cancel.
constexpr int NOTHING_TO_CANCEL_CODE = tws_codes::NOTHING_TO_CANCEL;

}  // namespace

PendingOrdersPage::PendingOrdersPage() : ListPage(CONTROL_ID, TITLES) {
    // Readable at a glance in the window's first size: the longest status the
    // desk writes, and the reason an order failed.
    fitColumnsToTitles();
    // "NotYetTransmitted" is used as the width sample because it is the longest status the desk
    // writes.
    setDefaultColumnWidth(ColStatus, FIT_WIDTH, order_status::NOT_YET_TRANSMITTED);
    setDefaultColumnWidth(ColType, FIT_WIDTH, "STP LMT");
    setDefaultColumnWidth(ColLastError, REST_WIDTH);
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

void PendingOrdersPage::Sweep(bool autoCancel, TwsClient& client) {
    // Walking from the last row keeps DeleteRow from shifting rows not yet visited.
    for (int row = RowCount() - 1; row >= 0; --row) {
        const std::string status = StatusAt(row);
        if (order_status::isSweptAway(status)) {
            DeleteRow(row);
        } else if (status == order_status::ERROR && autoCancel) {
            // The code read from the Last Error cell ("code. text") decides the case: after that
            // code TWS holds no order, so the row goes. Otherwise a cancel is sent and the row
            // stays until a later status sweeps it. Without autoCancel, "Error" rows are kept.
            if (readInt(LastErrorAt(row)) == NOTHING_TO_CANCEL_CODE)
                DeleteRow(row);
            else
                client.cancelOrder(RowData(row));
        }
    }
}

bool PendingOrdersPage::ReadOrder(int row, Contract& contract, Order& order,
                                  const std::string& defaultAccount) const {
    if (row < 0 || row >= RowCount()) return false;
    order.orderId = readInt(CellText(row, ColOrderId));
    order.action = CellText(row, ColAction);
    order.orderType = CellText(row, ColType);
    contract.secType = CellText(row, ColSecType);
    contract.symbol = CellText(row, ColSymbol);
    // The Symbol cell shows localSymbol when one was set, so for a non-STK row it goes back into
    // both symbol and localSymbol, while an STK row clears localSymbol.
    contract.localSymbol = contract.secType != "STK" ? CellText(row, ColSymbol) : std::string();
    order.totalQuantity = readInt(CellText(row, ColQuantity));
    order.lmtPrice = readDouble(CellText(row, ColLimitPrice));
    order.auxPrice = readDouble(CellText(row, ColStopPrice));
    contract.exchange = CellText(row, ColExchange);
    order.tif = CellText(row, ColTimeInForce);
    order.goodAfterTime = CellText(row, ColGoodAfterTime);
    order.goodTillDate = CellText(row, ColGoodTillDate);
    std::string attributes = CellText(row, ColAttributes);
    // With toText false the converters parse the cell text into the order's flags and allocation
    // fields.
    ConvertAttributes(order, attributes, false);
    order.parentId = readInt(CellText(row, ColParentId));
    order.ocaGroup = CellText(row, ColOcaGroup);
    order.ocaType = readInt(CellText(row, ColOcaType));
    std::string fa = CellText(row, ColFaParams);
    ConvertFaParams(order, fa, false);
    // The Account cell is never read; the caller's default account is always used.
    order.account = defaultAccount;
    return true;
}

namespace {

// Hands each cell of the record's row after the id to `put(column, text)`,
// in column order, without copying the order.
template <typename Put>
void renderCells(const OrderRecord& record, Put&& put) {
    using P = PendingOrdersPage;
    const Contract& contract = record.contract;
    const Order& order = record.order;
    // The converters only read the order when they write the text.
    Order& readOnly = const_cast<Order&>(order);
    std::string attributes;
    ConvertAttributes(readOnly, attributes, true);
    std::string fa;
    ConvertFaParams(readOnly, fa, true);
    put(P::ColAction, order.action);
    put(P::ColStatus, record.status);
    put(P::ColType, order.orderType);
    put(P::ColSymbol, contract.localSymbol.empty() ? contract.symbol : contract.localSymbol);
    put(P::ColQuantity, formatInt(order.totalQuantity));
    // Prices are rebuilt from these cells when the order is sent again, so
    // they must read back to exactly the price that was placed.
    put(P::ColLimitPrice, formatExact(order.lmtPrice));
    put(P::ColStopPrice, formatExact(order.auxPrice));
    put(P::ColExchange, contract.exchange);
    put(P::ColTimeInForce, order.tif);
    put(P::ColSecType, contract.secType);
    put(P::ColLastError, record.lastError.empty() ? std::string() : record.lastErrorText());
    put(P::ColGoodAfterTime, order.goodAfterTime);
    put(P::ColGoodTillDate, order.goodTillDate);
    put(P::ColAttributes, attributes);
    // A parent id or OCA type of 0 is written as an empty cell.
    put(P::ColParentId, order.parentId != 0 ? formatInt(order.parentId) : std::string());
    put(P::ColOcaGroup, order.ocaGroup);
    put(P::ColOcaType, order.ocaType != 0 ? formatInt(order.ocaType) : std::string());
    put(P::ColFaParams, fa);
    put(P::ColAccount, order.account);
}

}  // namespace

std::vector<std::string> PendingOrdersPage::RenderCells(const OrderRecord& record) {
    // Twenty slots, one per column from ColOrderId to ColAccount. The id is written here because
    // renderCells starts after it.
    std::vector<std::string> cells(20);
    cells[ColOrderId] = formatInt(record.key.orderId);
    renderCells(record, [&](int column, std::string_view text) { cells[static_cast<std::size_t>(column)] = text; });
    return cells;
}

void PendingOrdersPage::Show(const OrderRecord& record, bool insert) {
    const int orderId = record.key.orderId;
    // The row is looked up by rowData. When none exists and insert is false, nothing is shown.
    int row = FindRowByData(orderId);
    if (row < 0) {
        if (!insert) return;
        // A new row goes at the end, with the id as its text and as its rowData, before the other
        // cells are written.
        row = InsertRow(RowCount(), formatInt(orderId));
        SetRowData(row, orderId);
    }
    renderCells(record, [&](int column, std::string_view text) { SetCellText(row, column, text); });
}

void PendingOrdersPage::ShowStatus(const OrderRecord& record) {
    const int row = FindRowByData(record.key.orderId);
    // A record with no row is ignored.
    if (row < 0) return;
    SetCellText(row, ColStatus, record.status);
    SetCellText(row, ColLastError, record.lastError.empty() ? std::string() : record.lastErrorText());
}

// Reads the visible Order ID text, not the rowData.
int PendingOrdersPage::OrderIdAt(int row) const { return readInt(CellText(row, ColOrderId)); }

}  // namespace ordrelay
