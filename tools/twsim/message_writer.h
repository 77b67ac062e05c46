// Composes the messages the simulator sends, with the client's own field
// writers, in exactly the layouts the client's decoder reads. Each function
// returns one whole message.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/contract_details.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/order_state.h"

namespace twsim {

// Incoming (to the client) message ids.
namespace msg {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int ACCT_VALUE = 6;
inline constexpr int PORTFOLIO_VALUE = 7;
inline constexpr int ACCT_UPDATE_TIME = 8;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int TICK_SNAPSHOT_END = 57;
}  // namespace msg

struct OrderStatusFields {
    int orderId = 0;
    std::string status;
    int filled = 0;
    int remaining = 0;
    double avgFillPrice = 0.0;
    int permId = 0;
    int parentId = 0;
    double lastFillPrice = 0.0;
    int clientId = 0;
    std::string whyHeld;
};

struct PortfolioFields {
    ordrelay::Contract contract;
    int position = 0;
    double marketPrice = 0.0;
    double marketValue = 0.0;
    double averageCost = 0.0;
    double unrealizedPnl = 0.0;
    double realizedPnl = 0.0;
    std::string accountName;
};

// The handshake answer: server version and, from version 20 on, the time text.
std::string composeHandshake(int serverVersion, const std::string& connectionTime);

std::string composeOrderStatus(const OrderStatusFields& s);
std::string composeError(int id, int code, const std::string& text);
std::string composeOpenOrder(const ordrelay::Contract& contract, const ordrelay::Order& order,
                             const ordrelay::OrderState& state);
std::string composeAccountValue(const std::string& key, const std::string& value,
                                const std::string& currency, const std::string& account);
std::string composePortfolioValue(const PortfolioFields& p);
std::string composeAccountTime(const std::string& timeStamp);
std::string composeNextValidId(int orderId);
std::string composeContractDetails(const ordrelay::ContractDetails& details);
std::string composeExecutionDetails(int orderId, const ordrelay::Contract& contract,
                                    const ordrelay::Execution& execution);
std::string composeManagedAccounts(const std::string& accounts);
std::string composeCurrentTime(long long epochSeconds);
// A price tick carries its size too (bid, ask and last).
std::string composeTickPrice(int tickerId, int tickType, double price, int size, int canAutoExecute);
std::string composeTickSnapshotEnd(int tickerId);

}  // namespace twsim
