// One order as the desk knows it: the typed record behind the order table.
// Kept by the OrderBook (order_book.h), one per order, keyed by TWS's client
// id and order id; the perm id is kept beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desk/order_change.h"
#include "protocol/contract.h"
#include "protocol/order.h"

namespace ordrelay {

// Who brought the order into the book.
enum class OrderOrigin {
    Script,       // a script's call (PlaceOrder, CloseAllPositions, ...)
    Operator,     // the operator (PANIC, the window's commands)
    OtherClient,  // TWS reported it as another API client's order
    Journal,      // restored from the journal after a restart
    Tws,          // TWS reported it as ours, but this run did not place it
};

const char* OrderOriginName(OrderOrigin origin);

// An order's identity at TWS. Ours carry the program's own client id.
struct OrderKey {
    int clientId = 0;
    int orderId = 0;
    bool operator==(const OrderKey&) const = default;
};

struct OrderKeyHash {
    std::size_t operator()(const OrderKey& k) const noexcept {
        return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.clientId)) << 32) |
                                          static_cast<std::uint32_t>(k.orderId));
    }
};

// The client id of a restored order that another client placed, until TWS
// reports which client it is.
inline constexpr int UNKNOWN_OTHER_CLIENT = -1;

// The last error of an order, code and text apart. `bare`: shown without its
// code (error 202, the order was cancelled).
struct OrderError {
    int code = 0;
    std::string text;
    bool bare = false;
    bool empty() const { return code == 0 && text.empty() && !bare; }
    bool operator==(const OrderError&) const = default;
};

struct OrderRecord {
    OrderKey key;
    int permId = 0;
    OrderOrigin origin = OrderOrigin::Script;
    // The contract and the order as sent, or as TWS last described them (an
    // order in "Error" keeps what it had).
    Contract contract;
    Order order;
    // The status by the order table's rules ("Error" and "Cancelled" are
    // sticky; see order_status.h).
    std::string status;
    int filled = 0;
    int remaining = 0;
    double avgFillPrice = 0.0;
    double lastFillPrice = 0.0;
    OrderError lastError;
    // What TWS last confirmed: its last status report and its last
    // description of the order (both unset until TWS said anything).
    std::optional<std::string> confirmedStatus;
    std::optional<Contract> confirmedContract;
    std::optional<Order> confirmedOrder;
    // The cancel or modification of the order still waiting for TWS's word.
    std::optional<OrderChange::Kind> changeInFlight;
    // Order of creation in the book (the oldest finished records go first).
    std::uint64_t sequence = 0;

    bool ours(int ownClientId) const { return key.clientId == ownClientId; }
    // TWS has nothing more to do with the order: filled or cancelled.
    bool finished() const;
    // TWS is working on it: sent, and neither settled nor failed.
    bool working() const;
    // "code. text", or the bare text: the Last Error cell of the order table.
    std::string lastErrorText() const;
};

// Compares every field (the contract's leg list by identity).
bool SameRecord(const OrderRecord& a, const OrderRecord& b);

}  // namespace ordrelay

namespace ordrelay::order_rules {

// The order table's rules, applied to a record (pending_orders_page.h says
// the same of the cells).
// A description of the order (sent, or reported by TWS): a record in
// "Error" keeps what it has; a new one gets "NoStatus". A parent id or OCA
// type of 0 leaves the one it had.
void ApplyOrder(OrderRecord& record, const Contract& contract, const Order& order);
// A status: "Error" and "Cancelled" are sticky; "PendingCancel" on
// "NoStatus" gives "Cancelled".
void ApplyStatus(OrderRecord& record, const std::string& status);
// The fill figures of a status report; a complete fill is final.
void ApplyFill(OrderRecord& record, const std::string& status, int filled, int remaining, double avgFillPrice,
               double lastFillPrice);
// Code 202: "Cancelled" with the bare message; any other code: "Error".
void ApplyError(OrderRecord& record, int code, const std::string& message);
// A change did not go out: `status` again (unless empty), with the error.
void KeepStatusWithError(OrderRecord& record, const std::string& status, int code, const std::string& message);
// The order table shows the order in a new row (its earlier one was swept
// or cleared): what the table derived from the earlier one starts afresh
// (status, last error, the kept parent id and OCA type), as the new row
// does. What TWS confirmed, the fills and the origin stay.
void ShowAfresh(OrderRecord& record);
// The order as a rebuild from its row gives it: sets exactly the fields the
// order table keeps (the contract's type, symbol and exchange; the order's
// id, action, type, quantity, prices, time in force, dates, attributes,
// parent, OCA, allocation), with `defaultAccount` as the account; every
// other field is left as it is. What a modification, a transmit or a
// cancel by instrument sends (and so what TWS receives) stays as before.
void OrderAsShown(const OrderRecord& record, const std::string& defaultAccount, Contract& contract, Order& order);
// Ends an "Error" with the status TWS reports.
void LiftError(OrderRecord& record, const std::string& status);
// Reads a Last Error cell back: "code. text"; any other text is bare
// (with `bareCode`).
OrderError ReadLastError(const std::string& cell, int bareCode);

}  // namespace ordrelay::order_rules
