// What the journal keeps: entries (one per call, request, TWS message,
// connection event or operator command, with a time stamp) and the current
// rows of the order and executions tables, from which a restart rebuilds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordrelay {

enum class EntryKind {
    Call,        // an automation call: method, arguments, result or error, caller
    Request,     // a request written to TWS: its kind, order id and fields
    Tws,         // a message from TWS that changed a table
    Connection,  // a connection event
    Operator,    // an operator command
    Reads,       // read-only calls of one caller and method in one minute, counted
    Alert,       // a webhook alert, accepted or refused: the token's name, the peer, the key and why
};

inline constexpr int ENTRY_KIND_COUNT = static_cast<int>(EntryKind::Alert) + 1;

// The text stored in the kind column: "call", "request", "tws", "connection", "operator", "reads",
// "alert".
const char* EntryKindText(EntryKind kind);
std::optional<EntryKind> EntryKindFromText(std::string_view text);
// Kinds whose entries are state that other rules keep in the journal (none
// of these so far): the size bound never removes them.
bool EntryKindIsKeptState(EntryKind kind);

struct JournalEntry {
    std::int64_t timeUs = 0;       // microseconds since 1970-01-01 UTC
    EntryKind kind = EntryKind::Call;
    std::optional<int> orderId;    // the order concerned, if any
    std::string name;              // method, request, message, event or command
    std::string detail;            // arguments or fields, as "name=value" pairs
    std::string outcome;           // a call's result or error
    std::string caller;            // a call's bus name
    std::optional<int> pid;        // the caller's process id, where the bus told it
};

// The tables whose rows a restart brings back.
enum class JournalTable { PendingOrders = 0, Executions = 1 };

// One change of a row, in the order the changes happened.
struct RowChange {
    enum class Op { Upsert, Delete, Clear };
    Op op = Op::Upsert;
    JournalTable table = JournalTable::PendingOrders;
    int orderId = 0;                 // not used by Clear
    std::int64_t timeUs = 0;
    std::int64_t position = 0;       // Upsert: the row's place among the table's rows (ascending)
    bool inserted = false;           // Upsert: a new row (takes `position`); else the row keeps its place
    std::vector<std::string> cells;  // Upsert: every cell of the row
    std::string target;              // Upsert, Clear: the TWS the rows come from ("host:port")
};

// A row as a restart brings it back.
struct RestoredRow {
    int orderId = 0;
    std::vector<std::string> cells;
    // An order of the order table that this program placed (a PlaceOrder or
    // ModifyOrder call handed out its id, or its placeOrder went out); false
    // for one TWS reported of another client.
    bool placedHere = true;
    // TWS reported the order (its status or the order itself) before.
    bool reportedByTws = false;
};

struct RestoredState {
    std::vector<RestoredRow> pendingOrders;  // in table order
    std::vector<RestoredRow> executions;     // in table order
    int highestOrderId = 0;                  // 0 when no id was ever handed out
    std::int64_t nextPosition = 1;           // above every stored row's position
};

// Cells in one blob: each cell as "<length>:<bytes>", so any byte may occur.
std::string PackCells(const std::vector<std::string>& cells);
// False for a blob that is not such a list (the row is then skipped).
bool UnpackCells(std::string_view packed, std::vector<std::string>& cells);

}  // namespace ordrelay
