// The executions table: one row per order id that reached it, kept until
// the page is cleared, so finished orders' final statuses stay queryable.
#pragma once

#include <string>

#include "desk/list_page.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

class ExecutionsPage : public ListPage {
public:
    static constexpr int CONTROL_ID = 11;
    static constexpr const char* TITLES =
        "Order ID,Action,Status,Symbol,Filled,Remaining,Avg. Price,Currency,Exchange,Account,Type";

    enum Column : int {
        ColOrderId = 0, ColAction, ColStatus, ColSymbol, ColFilled, ColRemaining, ColAvgPrice,
        ColCurrency, ColExchange, ColAccount, ColType
    };

    ExecutionsPage();

    // Finds or appends the order's row; ignored once "Filled" with Remaining "0".
    void UpdateStatus(int orderId, const std::string& status, int filled, int remaining,
                      double avgFillPrice, int permId, int parentId, double lastFillPrice, int clientId);
    // Finds or appends the order's row; ignored once "Filled".
    void UpdateOrder(int orderId, const Contract& contract, const Order& order);
    // Error 202 marks the order's row "Cancelled"; other codes change nothing.
    void MarkCancelled(int orderId, int code, const std::string& message);

    const std::string& StatusAt(int row) const { return CellText(row, ColStatus); }
    int OrderIdAt(int row) const;

private:
    int findOrAppend(int orderId);
};

}  // namespace ordrelay
