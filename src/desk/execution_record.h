// One row of the executions table, typed: the order's action, instrument and
// account as last described, its status and fill figures as last reported.
#pragma once

#include <string>

namespace ordrelay {

struct ExecutionRecord {
    int orderId = 0;
    std::string action;
    std::string status;
    // The local symbol when the contract has one, else the symbol.
    std::string symbol;
    // Filled, Remaining and Avg. Price show nothing until a status report
    // (or the program's own submit) gives them.
    bool hasFill = false;
    int filled = 0;
    int remaining = 0;
    double avgPrice = 0.0;
    std::string currency;
    std::string exchange;
    std::string account;
    std::string secType;

    bool operator==(const ExecutionRecord&) const = default;
};

}  // namespace ordrelay
