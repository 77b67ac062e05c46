// A simulator driven in memory: clients speak through the client's own
// request composers, and what the simulator sends is read by the client's
// own decoder into a short trace per connection.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/requests.h"
#include "support/decode_pump.h"
#include "support/recording_events.h"
#include "twsim/simulator.h"

namespace twsim::testing {

using namespace ordrelay;

// One line per event, with the fields the simulator's behaviour is about.
class TraceEvents : public ordrelay::testing::RecordingEvents {
public:
    // One short line per event, in arrival order; the tests compare these lines as whole
    // sequences.
    std::vector<std::string> trace;
    std::map<std::string, std::string> values;  // "key currency" -> value
    std::vector<Execution> executions;
    // Message texts of onError, kept apart from the trace so tests can check the wording.
    std::vector<std::string> errorTexts;
    std::vector<double> fillPrices;

    // Each override records its line first and then forwards to RecordingEvents. That keeps the
    // base class's log complete, which the market-data test compares.
    void onOrderStatus(int orderId, const std::string& status, int filled, int remaining, double avgFillPrice,
                       int permId, int parentId, double lastFillPrice, int clientId,
                       const std::string& whyHeld) override {
        trace.push_back("status " + std::to_string(orderId) + " " + status + " " + std::to_string(filled) + " " +
                        std::to_string(remaining));
        // Only statuses with some fill add a price, so fillPrices.back() is the average price as
        // of the latest fill.
        if (filled > 0) fillPrices.push_back(avgFillPrice);
        RecordingEvents::onOrderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                                       lastFillPrice, clientId, whyHeld);
    }
    void onOpenOrder(int orderId, const Contract& c, const Order& o, const OrderState& s) override {
        trace.push_back("open " + std::to_string(orderId) + " " + s.status);
        RecordingEvents::onOpenOrder(orderId, c, o, s);
    }
    void onExecutionDetails(int orderId, const Contract& c, const Execution& e) override {
        trace.push_back("exec " + std::to_string(orderId) + " " + e.side + " " + std::to_string(e.shares));
        executions.push_back(e);
        RecordingEvents::onExecutionDetails(orderId, c, e);
    }
    void onError(int id, int code, std::string message) override {
        trace.push_back("error " + std::to_string(id) + " " + std::to_string(code));
        errorTexts.push_back(message);
        RecordingEvents::onError(id, code, message);
    }
    void onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                        const std::string& account) override {
        // Account values add only a bare "value" line. The value itself goes into values under key
        // and currency, such as "CashBalance USD", or "AccountCode " when the currency is empty.
        trace.push_back("value");
        values[key + " " + currency] = value;
        RecordingEvents::onAccountValue(key, value, currency, account);
    }
    void onPortfolioValue(const Contract& c, int position, double marketPrice, double marketValue,
                          double averageCost, double unrealizedPnl, double realizedPnl,
                          const std::string& account) override {
        trace.push_back("portfolio " + c.symbol + " " + std::to_string(position));
        RecordingEvents::onPortfolioValue(c, position, marketPrice, marketValue, averageCost, unrealizedPnl,
                                          realizedPnl, account);
    }
    void onAccountTime(const std::string& t) override {
        trace.push_back("time");
        RecordingEvents::onAccountTime(t);
    }
    void onNextValidId(int id) override {
        trace.push_back("nextId " + std::to_string(id));
        RecordingEvents::onNextValidId(id);
    }
    void onManagedAccounts(const std::string& list) override {
        trace.push_back("accounts " + list);
        RecordingEvents::onManagedAccounts(list);
    }
    void onContractDetails(const ContractDetails& d) override {
        trace.push_back("details " + d.summary.symbol + " " + d.summary.exchange);
        RecordingEvents::onContractDetails(d);
    }
    void onCurrentTime(int t) override {
        trace.push_back("currentTime " + std::to_string(t));
        RecordingEvents::onCurrentTime(t);
    }
};

// Trace lines without the account-value lines (there are many of them).
inline std::vector<std::string> withoutValues(const std::vector<std::string>& trace) {
    std::vector<std::string> out;
    for (const auto& t : trace)
        if (t != "value") out.push_back(t);
    return out;
}

class SimTest : public ::testing::Test {
protected:
    static constexpr long long WALL_CLOCK = 1797412200;  // a fixed second

    // The simulator reads these when it is first built, so tests change options before their first
    // call to simulator(), connect() or feed().
    SimOptions options;
    std::unique_ptr<Simulator> sim;
    std::map<int, std::string> raw;  // bytes per connection not yet decoded
    std::map<int, std::unique_ptr<TraceEvents>> events;
    std::set<int> closed;
    // Simulated time in milliseconds, passed with every receive and advanced by wait().
    long long now = 1000;

    Simulator& simulator() {
        // The simulator is built lazily, so a test can set options first.
        if (!sim) {
            // Everything the simulator sends is appended to raw for its connection and decoded
            // only in ev(); a close is just recorded.
            sim = std::make_unique<Simulator>(
                options, [this](int c, const std::string& m) { raw[c] += m; },
                [this](int c) { closed.insert(c); });
            // A fixed wall clock makes the current-time answer predictable.
            sim->setWallClock([] { return WALL_CLOCK; });
        }
        return *sim;
    }

    void feed(int conn, const std::string& bytes) { simulator().receive(conn, bytes.data(), bytes.size(), now); }

    // A connection through the handshake; its trace starts after it.
    int connect(int clientId) {
        const int conn = simulator().openConnection(now);
        // Sends the client version "37" as one field.
        feed(conn, std::string("37\0", 3));
        const std::string answer = raw[conn];
        // The answer begins with the server version; this three-byte check assumes a two-digit
        // version.
        EXPECT_EQ(answer.substr(0, 3), std::to_string(options.serverVersion) + std::string(1, '\0'));
        // The handshake answer is not an event stream for the decoder, so it is dropped before the
        // client id is sent.
        raw[conn].clear();
        // This is the client id field. What the simulator sends after it (next id and accounts, or
        // a refusal) stays in raw and shows up in the first take().
        feed(conn, std::to_string(clientId) + std::string(1, '\0'));
        events[conn] = std::make_unique<TraceEvents>();
        return conn;
    }

    // Decodes whatever arrived since the last call into the connection's TraceEvents, creating
    // them for connections opened without connect().
    TraceEvents& ev(int conn) {
        auto& e = events[conn];
        if (!e) e = std::make_unique<TraceEvents>();
        ordrelay::testing::DecodePump pump(*e);
        pump.feed(raw[conn]);
        // The simulator must send only whole messages, so nothing may be left half decoded.
        EXPECT_TRUE(pump.pending().empty());
        raw[conn].clear();
        return *e;
    }

    // Returns the trace and clears it. values, executions, errorTexts and fillPrices are not
    // cleared and keep accumulating.
    std::vector<std::string> take(int conn, bool keepValues = false) {
        TraceEvents& e = ev(conn);
        std::vector<std::string> t = keepValues ? e.trace : withoutValues(e.trace);
        e.trace.clear();
        return t;
    }

    static Contract stock(const std::string& symbol) {
        Contract c;
        c.symbol = symbol;
        c.secType = "STK";
        c.exchange = "SMART";
        c.currency = "USD";
        return c;
    }

    static Order order(const std::string& action, int quantity, const std::string& type, double lmt = 0,
                       double aux = 0, bool transmit = true) {
        Order o;
        o.action = action;
        o.totalQuantity = quantity;
        o.orderType = type;
        o.lmtPrice = lmt;
        o.auxPrice = aux;
        o.tif = "DAY";
        o.transmit = transmit;
        return o;
    }

    // Composed at the simulator's server version, so version-dependent fields match what it reads.
    void place(int conn, int id, const Order& o, const std::string& symbol = "IBM") {
        std::string bytes;
        composePlaceOrder(bytes, options.serverVersion, id, stock(symbol), o);
        feed(conn, bytes);
    }

    void cancel(int conn, int id) {
        std::string bytes;
        composeCancelOrder(bytes, id);
        feed(conn, bytes);
    }

    // Takes a composer whose only argument is the output buffer.
    void send(int conn, void (*compose)(std::string&)) {
        std::string bytes;
        compose(bytes);
        feed(conn, bytes);
    }

    // Moves the clock and lets the simulator run its timed work. Changing now directly only stamps
    // the next receive.
    void wait(long long ms) {
        now += ms;
        simulator().advance(now);
    }
};

}  // namespace twsim::testing
