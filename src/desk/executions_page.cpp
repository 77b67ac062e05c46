#include "desk/executions_page.h"

#include "desk/desk_format.h"
#include "desk/order_status.h"

namespace ordrelay {

ExecutionsPage::ExecutionsPage() : ListPage(CONTROL_ID, TITLES) {
    fitColumnsToTitles();
    setDefaultColumnWidth(ColStatus, FIT_WIDTH, order_status::NOT_YET_TRANSMITTED);
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

int ExecutionsPage::findOrAppend(int orderId) {
    int row = FindRowByData(orderId);
    if (row < 0) {
        row = InsertRow(RowCount(), formatInt(orderId));
        SetRowData(row, orderId);
    }
    return row;
}

void ExecutionsPage::UpdateStatus(int orderId, const std::string& status, int filled, int remaining,
                                  double avgFillPrice, int /*permId*/, int /*parentId*/,
                                  double /*lastFillPrice*/, int /*clientId*/) {
    const int row = findOrAppend(orderId);
    // A complete fill is final.
    if (StatusAt(row) == order_status::FILLED && CellText(row, ColRemaining) == "0") return;
    SetCellText(row, ColStatus, status);
    SetCellText(row, ColFilled, formatInt(filled));
    SetCellText(row, ColRemaining, formatInt(remaining));
    // Scripts read the fill price back (GetExecInfo): every digit counts.
    SetCellText(row, ColAvgPrice, formatExact(avgFillPrice));
}

void ExecutionsPage::UpdateOrder(int orderId, const Contract& contract, const Order& order) {
    const int row = findOrAppend(orderId);
    if (StatusAt(row) == order_status::FILLED) return;
    SetCellText(row, ColAction, order.action);
    SetCellText(row, ColSymbol, contract.localSymbol.empty() ? contract.symbol : contract.localSymbol);
    SetCellText(row, ColCurrency, contract.currency);
    SetCellText(row, ColExchange, contract.exchange);
    SetCellText(row, ColAccount, order.account);
    SetCellText(row, ColType, contract.secType);
}

void ExecutionsPage::MarkCancelled(int orderId, int code, const std::string& /*message*/) {
    if (code != order_status::CANCELLED_CODE) return;
    const int row = FindRowByData(orderId);
    if (row >= 0) SetCellText(row, ColStatus, order_status::CANCELLED);
}

int ExecutionsPage::OrderIdAt(int row) const { return readInt(CellText(row, ColOrderId)); }

}  // namespace ordrelay
