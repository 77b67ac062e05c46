/*
 * Keeps one row per order id in the executions table and fills each row's ExecutionRecord from
 * status reports, order descriptions and cancel errors, redrawing only the columns a call changed
 * through show. EXECUTION_FIELDS turns a record into each cell's text, writing numbers into a
 * scratch string so the returned view points into it. findOrAppend is the shared way in: it finds
 * the row whose row data is the order id, or appends one. Restore and RestoreFromCells put saved
 * figures back while the row keeps its own id.
 */
#include "desk/executions_page.h"

#include "desk/desk_format.h"
#include "desk/order_status.h"

namespace ordrelay {

namespace {

using R = ExecutionRecord;

using Scratch = std::string;

// Gives an empty cell until hasFill, so an order with no report shows blank rather than "0";
// otherwise the view points into s and lasts only until s is written again.
std::string_view fillFigure(const R& r, int R::*field, Scratch& s) {
    return r.hasFill ? std::string_view(s = formatInt(r.*field)) : std::string_view();
}

}  // namespace

// Entries must stay in the order of the Column enum and TITLES, since the other methods name cells
// by Column.
const std::array<FieldColumn<ExecutionRecord>, 11> EXECUTION_FIELDS{{
    {"Order ID", [](const R& r, Scratch& s) -> std::string_view { return s = formatInt(r.orderId); }},
    {"Action", [](const R& r, Scratch&) -> std::string_view { return r.action; }},
    {"Status", [](const R& r, Scratch&) -> std::string_view { return r.status; }},
    {"Symbol", [](const R& r, Scratch&) -> std::string_view { return r.symbol; }},
    {"Filled", [](const R& r, Scratch& s) { return fillFigure(r, &R::filled, s); }},
    {"Remaining", [](const R& r, Scratch& s) { return fillFigure(r, &R::remaining, s); }},
    // Scripts read the fill price back (GetExecInfo): every digit counts.
    {"Avg. Price",
     [](const R& r, Scratch& s) { return r.hasFill ? std::string_view(s = formatExact(r.avgPrice)) : std::string_view(); }},
    {"Currency", [](const R& r, Scratch&) -> std::string_view { return r.currency; }},
    {"Exchange", [](const R& r, Scratch&) -> std::string_view { return r.exchange; }},
    {"Account", [](const R& r, Scratch&) -> std::string_view { return r.account; }},
    {"Type", [](const R& r, Scratch&) -> std::string_view { return r.secType; }},
}};

ExecutionsPage::ExecutionsPage() : RecordPage(CONTROL_ID, TITLES) {
    fitColumnsToTitles();
    setDefaultColumnWidth(ColStatus, FIT_WIDTH, order_status::NOT_YET_TRANSMITTED);
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

// The new row's record gets its id before SetRowData, so the record and the row data always agree.
int ExecutionsPage::findOrAppend(int orderId) {
    int row = FindRowByData(orderId);
    if (row < 0) {
        row = InsertRow(RowCount(), formatInt(orderId));
        recordAt(row).orderId = orderId;
        SetRowData(row, orderId);
    }
    return row;
}

void ExecutionsPage::UpdateStatus(int orderId, const std::string& status, int filled, int remaining,
                                  double avgFillPrice, int /*permId*/, int /*parentId*/,
                                  double /*lastFillPrice*/, int /*clientId*/) {
    const int row = findOrAppend(orderId);
    ExecutionRecord& r = recordAt(row);
    // A complete fill is final.
    if (r.status == order_status::FILLED && r.hasFill && r.remaining == 0) return;
    r.status = status;
    r.hasFill = true;
    r.filled = filled;
    r.remaining = remaining;
    r.avgPrice = avgFillPrice;
    show(row, {ColStatus, ColFilled, ColRemaining, ColAvgPrice});
}

void ExecutionsPage::UpdateOrder(int orderId, const Contract& contract, const Order& order) {
    const int row = findOrAppend(orderId);
    ExecutionRecord& r = recordAt(row);
    // Unlike UpdateStatus, any Filled status ends updates here, whatever remains.
    if (r.status == order_status::FILLED) return;
    r.action = order.action;
    r.symbol = contract.localSymbol.empty() ? contract.symbol : contract.localSymbol;
    r.currency = contract.currency;
    r.exchange = contract.exchange;
    r.account = order.account;
    r.secType = contract.secType;
    show(row, {ColAction, ColSymbol, ColCurrency, ColExchange, ColAccount, ColType});
}

void ExecutionsPage::MarkCancelled(int orderId, int code, const std::string& /*message*/) {
    if (code != order_status::CANCELLED_CODE) return;
    // Only finds rows and never appends one, so a cancel for an unknown order adds nothing.
    const int row = FindRowByData(orderId);
    if (row < 0) return;
    recordAt(row).status = order_status::CANCELLED;
    show(row, {ColStatus});
}

void ExecutionsPage::Restore(int row, const ExecutionRecord& record) {
    if (row < 0 || row >= RowCount()) return;
    ExecutionRecord& r = recordAt(row);
    // The row's id is kept even when record carries another, so the record still matches the row
    // data.
    const int orderId = r.orderId;
    r = record;
    r.orderId = orderId;
    show(row, {ColAction, ColStatus, ColSymbol, ColFilled, ColRemaining, ColAvgPrice, ColCurrency, ColExchange,
               ColAccount, ColType});
}

void ExecutionsPage::RestoreFromCells(int orderId, const std::vector<std::string>& cells) {
    // An empty cell list or an order that already has a row changes nothing, so replaying the
    // journal adds no duplicate row.
    if (cells.empty() || FindRowByData(orderId) >= 0) return;
    auto cell = [&](Column c) -> const std::string& {
        static const std::string none;
        // A cell past the end of the list reads as an empty string.
        return static_cast<std::size_t>(c) < cells.size() ? cells[static_cast<std::size_t>(c)] : none;
    };
    ExecutionRecord r;
    r.orderId = orderId;
    r.action = cell(ColAction);
    r.status = cell(ColStatus);
    r.symbol = cell(ColSymbol);
    // The fill figures count as reported when any of the three cells had text.
    r.hasFill = !cell(ColFilled).empty() || !cell(ColRemaining).empty() || !cell(ColAvgPrice).empty();
    r.filled = readInt(cell(ColFilled));
    r.remaining = readInt(cell(ColRemaining));
    r.avgPrice = readDouble(cell(ColAvgPrice));
    r.currency = cell(ColCurrency);
    r.exchange = cell(ColExchange);
    r.account = cell(ColAccount);
    r.secType = cell(ColType);
    const int row = InsertRow(RowCount(), cells[0]);
    recordAt(row).orderId = orderId;
    SetRowData(row, orderId);
    Restore(row, r);
}

}  // namespace ordrelay
