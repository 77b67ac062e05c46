// Fills reported by TWS, and the filter of the execution request.
#pragma once

#include <string>

namespace ordrelay {

struct ExecutionFilter {
    int clientId = 0;
    std::string acctCode;
    std::string time;
    std::string symbol;
    std::string secType;
    std::string exchange;
    std::string side;
};

struct Execution {
    std::string execId;
    std::string time;
    std::string acctNumber;
    std::string exchange;
    std::string side;
    int shares = 0;
    double price = 0.0;
    int permId = 0;
    int clientId = 0;
    int orderId = 0;   // copied from the message's order-id field
    int liquidation = 0;
};

}  // namespace ordrelay
