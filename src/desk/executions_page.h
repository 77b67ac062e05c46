// The executions table: one row per order id that reached it, kept until
// the page is cleared, so finished orders' final statuses stay queryable.
// Each row renders its ExecutionRecord; scripts address the cells by title
// (GetExecInfo) through FIELDS.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "desk/execution_record.h"
#include "desk/record_page.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

// The executions table's columns in order: each title and the text its cell shows.
extern const std::array<FieldColumn<ExecutionRecord>, 11> EXECUTION_FIELDS;

class ExecutionsPage : public RecordPage<ExecutionRecord, EXECUTION_FIELDS> {
public:
    static constexpr int CONTROL_ID = 11;
    static constexpr const char* TITLES =
        "Order ID,Action,Status,Symbol,Filled,Remaining,Avg. Price,Currency,Exchange,Account,Type";

    enum Column : int {
        ColOrderId = 0, ColAction, ColStatus, ColSymbol, ColFilled, ColRemaining, ColAvgPrice,
        ColCurrency, ColExchange, ColAccount, ColType
    };

    static constexpr const auto& FIELDS = EXECUTION_FIELDS;

    ExecutionsPage();

    // Finds or appends the order's row; ignored once "Filled" with Remaining 0.
    void UpdateStatus(int orderId, const std::string& status, int filled, int remaining,
                      double avgFillPrice, int permId, int parentId, double lastFillPrice, int clientId);
    // Finds or appends the order's row; ignored once "Filled".
    void UpdateOrder(int orderId, const Contract& contract, const Order& order);
    // Error 202 marks the order's row "Cancelled"; other codes change nothing.
    void MarkCancelled(int orderId, int code, const std::string& message);
    // Shows `record` in its order's row again (a refused change puts back
    // what the row showed before it); the id stays the row's own.
    void Restore(int row, const ExecutionRecord& record);
    // Appends the row of an order restored from the journal, from the cells
    // it showed; nothing when the order has a row already.
    void RestoreFromCells(int orderId, const std::vector<std::string>& cells);

    const std::string& StatusAt(int row) const { return RecordAt(row).status; }
    int OrderIdAt(int row) const { return RecordAt(row).orderId; }

private:
    int findOrAppend(int orderId);
};

}  // namespace ordrelay
