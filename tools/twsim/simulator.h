// The paper-trading TWS behind the sockets: handshakes, requests, the order
// book, fills against the seeded market, positions and account values.
// Sans I/O: bytes come in through receive(), messages go out through the
// send callback, and time is whatever the caller passes in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/contract.h"
#include "protocol/order.h"
#include "twsim/market.h"
#include "twsim/request_parser.h"

namespace twsim {

struct SimOptions {
    int serverVersion = 39;
    std::vector<std::string> accounts{"DU1234567"};
    std::uint64_t seed = 1;
    int fillDelayMs = 0;
    int partSize = 500;      // largest quantity of one fill
    int tickMs = 200;        // one market step per tick
    int pacingLimit = 50;    // requests per second and client
    int closeAfterRefusals = 0;  // close a connection after more refusals than this within REFUSAL_SPAN_MS; 0: never
    int accountUpdateMs = 0; // 0: account updates only after fills
    double startingCash = 1000000.0;
};

// How far back refusals for the rate count towards closing the connection.
inline constexpr long long REFUSAL_SPAN_MS = 5000;

// Texts the simulator sends, in one place.
namespace texts {
inline constexpr const char* PACING = "Max rate of messages per second has been exceeded";
inline constexpr const char* DUPLICATE_ID = "Duplicate order id";
inline constexpr const char* CANCELLED = "Order Canceled - reason:";
inline constexpr const char* REJECTED = "Order rejected - reason:";
inline constexpr const char* CLIENT_ID_IN_USE =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
// TWS's own notices about its link to IB's servers and its port.
inline constexpr const char* IB_LOST = "Connectivity between IB and Trader Workstation has been lost";
inline constexpr const char* IB_RESTORED_DATA_LOST = "Connectivity between IB and TWS has been restored- data lost.";
inline constexpr const char* IB_RESTORED = "Connectivity between IB and TWS has been restored- data maintained.";
inline constexpr const char* PORT_RESET =
    "TWS socket port has been reset and this connection is being dropped. Please reconnect on the new port - ";
}  // namespace texts

// The codes of those notices.
inline constexpr int IB_LOST_CODE = 1100;
inline constexpr int IB_RESTORED_DATA_LOST_CODE = 1101;
inline constexpr int IB_RESTORED_CODE = 1102;
inline constexpr int PORT_RESET_CODE = 1300;

class Simulator {
public:
    using SendFn = std::function<void(int conn, const std::string& message)>;
    using CloseFn = std::function<void(int conn)>;
    using WallClockFn = std::function<long long()>;  // seconds since the epoch

    Simulator(SimOptions options, SendFn send, CloseFn close);

    void setWallClock(WallClockFn clock) { wallClock_ = std::move(clock); }

    // Connections. openConnection returns the handle used everywhere else.
    int openConnection(long long nowMs);
    void closeConnection(int conn);  // the peer went away (or was dropped)
    void receive(int conn, const char* data, std::size_t size, long long nowMs);
    // Market steps due by nowMs, then fills.
    void advance(long long nowMs);

    // Control.
    void setServerVersion(int version) { options_.serverVersion = version; }
    int serverVersion() const { return options_.serverVersion; }
    void setPrice(const std::string& symbol, double price, long long nowMs);
    double price(const std::string& symbol) { return market_.price(symbol); }
    void setWalking(bool walking) { market_.setWalking(walking); }
    void sendTo(int conn, const std::string& bytes) { send_(conn, bytes); }
    // "all" or a client id; "all" includes connections still in the handshake.
    std::vector<int> connectionsFor(const std::string& target) const;
    std::vector<std::string> bookLines() const;
    std::vector<std::string> clientLines() const;
    int clientIdOf(int conn) const;

    // IB's servers out of reach for `durationMs` from now (a running outage
    // ends then instead): 1100 to every client at once; fills go on at IB but
    // their reports wait until it ends, then 1102 (or 1101 with `dataLost`,
    // which also ends the account subscriptions). 0 ends a running one now.
    void beginIbOutage(long long nowMs, long long durationMs, bool dataLost);
    bool ibOutage() const { return outageEndsAt_ >= 0; }
    // TWS restarts (the caller closes every socket): orders, fills and ids
    // stay as IB's servers keep them; orders never transmitted are lost.
    void restartTws();

private:
    enum class Phase { AwaitVersion, AwaitClientId, Ready, Closed };
    struct Connection {
        Phase phase = Phase::AwaitVersion;
        int clientVersion = 0;
        int clientId = -1;
        int serverVersion = 0;
        std::string in;
        std::deque<long long> recent;  // times of accepted requests in the last second
        std::deque<long long> refusals;  // times of requests refused for the rate, within REFUSAL_SPAN_MS
        std::set<std::string> subscribedAccounts;
    };
    struct SimOrder {
        ordrelay::Contract contract;
        ordrelay::Order order;
        std::string account;  // the resolved account
        std::string status;   // Inactive, PreSubmitted, Submitted, Filled, Cancelled
        int filled = 0;
        double avgFillPrice = 0.0;
        double lastFillPrice = 0.0;
        long long workingSince = 0;
        bool stopTriggered = false;
        long long sequence = 0;
        int remaining() const { return order.totalQuantity - filled; }
        // Transmitted and not finished: a stop not yet triggered waits as
        // "PreSubmitted", as TWS shows it; every other working order is "Submitted".
        bool working() const { return status == "Submitted" || status == "PreSubmitted"; }
        bool live() const { return status == "Inactive" || working(); }
    };
    struct Position {
        ordrelay::Contract contract;
        int quantity = 0;
        double averagePrice = 0.0;
        double realizedPnl = 0.0;
    };
    struct Fill {
        std::string execId;
        std::string time;
        std::string account;
        int clientId = 0;
        int orderId = 0;
        int permId = 0;
        ordrelay::Contract contract;
        std::string side;
        int shares = 0;
        double price = 0.0;
    };
    struct Account {
        double cash = 0.0;
        std::map<std::string, Position> positions;  // by position key
    };
    using OrderKey = std::pair<int, int>;  // client id, order id

    void handle(int conn, Connection& c, const Request& r, long long nowMs);
    void finishHandshake(int conn, Connection& c);
    void placeOrder(int conn, Connection& c, const Request& r, long long nowMs);
    void cancelOrder(int conn, Connection& c, int orderId);
    void sendOpenOrders(int conn, bool allClients, int clientId);
    void subscribeAccount(int conn, Connection& c, bool subscribe, const std::string& code);
    void sendAccount(int conn, const std::string& account);
    void sendAccountValues(int conn, const std::string& account);
    void sendPortfolio(int conn, const std::string& account, const Position& p);
    void sendContractDetails(int conn, const ordrelay::Contract& contract);
    void sendExecutions(int conn, const ordrelay::ExecutionFilter& filter);
    void processFills(long long nowMs);
    bool tryFill(SimOrder& o, long long nowMs);
    void applyFill(SimOrder& o, int quantity, double price);
    void cancelChildrenAndOca(const SimOrder& o, bool filled);
    void markCancelled(SimOrder& o);
    void notifyOrder(const SimOrder& o, bool withStatus);
    std::string composeStatus(const SimOrder& o) const;
    std::string composeOpen(const SimOrder& o) const;
    std::vector<int> connectionsOfClient(int clientId) const;
    int nextValidId(int clientId) const;
    std::string resolveAccount(const std::string& code) const;
    double marketPriceOf(const ordrelay::Contract& contract);
    std::string connectionTimeText() const;
    std::string executionTimeText() const;
    std::string accountTimeText() const;
    void reject(int conn, int orderId, const std::string& reason);
    // A report about a fill: held back while IB's servers are out of reach.
    void report(int clientId, const std::string& bytes);
    void holdView(const SimOrder& o);
    void endIbOutage();

    SimOptions options_;
    SendFn send_;
    CloseFn close_;
    WallClockFn wallClock_;
    Market market_;
    long long nextTickAt_ = -1;
    long long nextAccountUpdateAt_ = -1;
    int nextConn_ = 1;
    std::map<int, Connection> connections_;
    std::map<OrderKey, SimOrder> orders_;
    std::map<std::string, Account> accounts_;
    std::vector<Fill> fills_;
    long long sequence_ = 0;
    int nextPermId_ = 0;
    int nextExecId_ = 1;
    std::map<int, int> highestId_;  // by client id: ids stay used after their order is gone

    // An outage of IB's servers: when it ends (-1: none), the reports held
    // back, what TWS still shows of the orders they are about, the fills
    // from this index on, and the positions they moved.
    long long outageEndsAt_ = -1;
    bool outageDataLost_ = false;
    std::vector<std::pair<int, std::string>> held_;  // client id, message
    std::map<OrderKey, SimOrder> shownAs_;
    std::size_t heldFrom_ = 0;
    std::set<std::pair<std::string, std::string>> heldPositions_;  // account, position key
};

// Helpers shared with the control interface and the tests.
std::string positionKey(const ordrelay::Contract& contract);
std::string priceSymbol(const ordrelay::Contract& contract);
int contractIdOf(const ordrelay::Contract& contract);
bool equalsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace twsim
