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
    setDefaultColumnWidth(ColStatus, FIT_WIDTH, order_status::NOT_YET_TRANSMITTED);
    setDefaultColumnWidth(ColType, FIT_WIDTH, "STP LMT");
    setDefaultColumnWidth(ColLastError, REST_WIDTH);
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

void PendingOrdersPage::Sweep(bool autoCancel, TwsClient& client) {
    for (int row = RowCount() - 1; row >= 0; --row) {
        const std::string status = StatusAt(row);
        if (order_status::isSweptAway(status)) {
            DeleteRow(row);
        } else if (status == order_status::ERROR && autoCancel) {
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
    contract.localSymbol = contract.secType != "STK" ? CellText(row, ColSymbol) : std::string();
    order.totalQuantity = readInt(CellText(row, ColQuantity));
    order.lmtPrice = readDouble(CellText(row, ColLimitPrice));
    order.auxPrice = readDouble(CellText(row, ColStopPrice));
    contract.exchange = CellText(row, ColExchange);
    order.tif = CellText(row, ColTimeInForce);
    order.goodAfterTime = CellText(row, ColGoodAfterTime);
    order.goodTillDate = CellText(row, ColGoodTillDate);
    std::string attributes = CellText(row, ColAttributes);
    ConvertAttributes(order, attributes, false);
    order.parentId = readInt(CellText(row, ColParentId));
    order.ocaGroup = CellText(row, ColOcaGroup);
    order.ocaType = readInt(CellText(row, ColOcaType));
    std::string fa = CellText(row, ColFaParams);
    ConvertFaParams(order, fa, false);
    order.account = defaultAccount;
    return true;
}

std::vector<std::string> PendingOrdersPage::RenderCells(const OrderRecord& record) {
    std::vector<std::string> cells(20);
    const Contract& contract = record.contract;
    Order copy = record.order;  // the converters take a non-const order
    std::string attributes;
    ConvertAttributes(copy, attributes, true);
    std::string fa;
    ConvertFaParams(copy, fa, true);
    cells[ColOrderId] = formatInt(record.key.orderId);
    cells[ColAction] = copy.action;
    cells[ColStatus] = record.status;
    cells[ColType] = copy.orderType;
    cells[ColSymbol] = contract.localSymbol.empty() ? contract.symbol : contract.localSymbol;
    cells[ColQuantity] = formatInt(copy.totalQuantity);
    cells[ColLimitPrice] = formatExact(copy.lmtPrice);
    cells[ColStopPrice] = formatExact(copy.auxPrice);
    cells[ColExchange] = contract.exchange;
    cells[ColTimeInForce] = copy.tif;
    cells[ColSecType] = contract.secType;
    cells[ColLastError] = record.lastErrorText();
    cells[ColGoodAfterTime] = copy.goodAfterTime;
    cells[ColGoodTillDate] = copy.goodTillDate;
    cells[ColAttributes] = attributes;
    if (copy.parentId != 0) cells[ColParentId] = formatInt(copy.parentId);
    cells[ColOcaGroup] = copy.ocaGroup;
    if (copy.ocaType != 0) cells[ColOcaType] = formatInt(copy.ocaType);
    cells[ColFaParams] = fa;
    cells[ColAccount] = copy.account;
    return cells;
}

void PendingOrdersPage::Show(const OrderRecord& record, bool insert) {
    const int orderId = record.key.orderId;
    int row = FindRowByData(orderId);
    if (row < 0) {
        if (!insert) return;
        row = InsertRow(RowCount(), formatInt(orderId));
        SetRowData(row, orderId);
    }
    const std::vector<std::string> cells = RenderCells(record);
    for (int column = 1; column < columnCount(); ++column)
        SetCellText(row, column, cells[static_cast<std::size_t>(column)]);
}

int PendingOrdersPage::OrderIdAt(int row) const { return readInt(CellText(row, ColOrderId)); }

}  // namespace ordrelay
