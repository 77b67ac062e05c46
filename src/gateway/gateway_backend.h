// What the network gateway needs from the rest of the program, as one plain
// abstract class: run a call by method name, hand out what happened since a
// sequence number, and post work onto the program's thread. The gateway
// itself never reaches below this; the composition adapts the automation
// core to it. No Qt, no Boost here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/automation_value.h"
#include "automation/script_signals.h"

namespace ordrelay {

// Who made a call over the network: the token's name (never the token) and
// the peer's address as the gateway believes it (the proxy's client when a
// trusted proxy forwarded the request).
struct GatewayCaller {
    std::string tokenName;
    std::string peerAddress;
};

// The guard's halt switched on or off (GuardChanged(b Halted, s Reason)).
struct GuardReport {
    bool halted = false;
    std::string reason;
    bool operator==(const GuardReport&) const = default;
};

// One event as scripts are told it, with the journal's sequence number
// (increasing; a client that reconnects asks for what came after the last
// one it saw).
struct GatewayEvent {
    using Report = std::variant<OrderReport, ExecutionReport, ConnectionReport, LogReport, GuardReport>;
    std::uint64_t sequence = 0;
    Report what;
};

// Where the numbering of events stands: the id of this run of the program
// (the next run numbers from 1 again) and the last number handed out.
struct EventsPosition {
    std::string run;
    std::uint64_t last = 0;
};

// An alert the gateway accepted or refused, for the journal. The token is
// never in it, only its name.
struct AlertRecord {
    std::string tokenName;
    std::string peerAddress;
    std::string key;
    bool accepted = false;
    std::string detail;  // what was done, or why it was refused
};

// What the dashboard shows at a glance, read on the program's thread in one
// go, with the sequence number of the last event it already includes (the
// page asks the event stream for what came after).
// A table whole (`full`), or, for the tables keyed by order id, the rows
// changed after the version the page asked from, with every id in order.
struct DashboardTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    bool full = true;
    std::vector<std::string> ids;  // when not full
};

struct DashboardLogLine {
    std::int64_t timeMs = 0;  // since 1970
    int code = 0;             // TWS's code; 0 for the program's own lines
    std::string text;
    bool highlighted = false;
};

struct DashboardAlert {
    std::int64_t timeMs = 0;
    AlertRecord alert;
};

// What the journal holds of one order, oldest first, a line each; or
// `busy` when too many reads wait and nothing was read.
struct OrderStory {
    bool busy = false;
    std::vector<std::string> lines;
};

struct DashboardState {
    std::uint64_t sequence = 0;
    std::uint64_t tableVersion = 0;  // what a page asks its next tables after
    int connectionState = 0;
    std::string connectionText;   // as the window's indicator says it
    std::string target;           // host:port
    std::int64_t sinceMs = 0;     // when the connection state last changed
    int reconnectsToday = 0;
    std::int64_t lastMessageMs = 0;  // the last bytes from TWS; 0: none yet
    bool paper = false;
    GuardReport guard;
    std::size_t requestsWaiting = 0;
    std::int64_t drainMs = 0;
    // Rows of each table by name ("orders", "executions", "portfolio",
    // "account"), always: a page sees rows leave (the sweep) without an event.
    std::vector<std::pair<std::string, int>> rowCounts;
    // By name: the tables asked for.
    std::vector<std::pair<std::string, DashboardTable>> tables;
    std::vector<DashboardLogLine> log;  // newest last; when asked for
    std::vector<DashboardAlert> alerts;  // newest last
    std::vector<std::pair<std::int64_t, double>> netLiquidation;  // (ms, value) through the day
};

class GatewayBackend {
public:
    virtual ~GatewayBackend() = default;

    // Runs one call on the program's thread (the gateway only calls it from
    // work it posted) and answers as the D-Bus front would.
    virtual CallOutcome call(std::string_view method, const std::vector<AutomationValue>& args,
                             const GatewayCaller& caller) = 0;

    // The events after `sequence`, oldest first, at most `limit` of them; on
    // the program's thread.
    virtual std::vector<GatewayEvent> eventsSince(std::uint64_t sequence, std::size_t limit) = 0;

    // Where the numbering stands; on the program's thread.
    virtual EventsPosition eventsPosition() { return {}; }

    // Runs `work` on the program's thread soon; callable from any thread.
    // Work posted from one thread runs in the order it was posted.
    virtual void post(std::function<void()> work) = 0;

    // --- who holds the automation object (the window's close rule) ---
    // A connection made its first authenticated call, or opened the event
    // stream: it holds the object until connectionReleased. `connection` is
    // the connection's own number, never anything of its token. Both come
    // on the program's thread in the order the network thread saw them, so
    // a connection that closed before its call ran is released after it.
    virtual void connectionHolds(std::uint64_t connection) { (void)connection; }
    virtual void connectionReleased(std::uint64_t connection) { (void)connection; }
    // The gateway stopped: no connection holds the object any more. On the
    // thread that stopped it.
    virtual void allConnectionsReleased() {}

    // Told on the program's thread of every alert decided; the journal keeps it.
    virtual void alertDecided(const AlertRecord& alert) { (void)alert; }

    // --- the dashboard; each on the program's thread ---
    // The state; `tables` names the tables wanted (the keyed ones as changed
    // after `tableVersion`, 0: whole), `withLog` the message log.
    virtual DashboardState dashboardState(const std::vector<std::string>& tables, bool withLog,
                                          std::uint64_t tableVersion) {
        (void)tables;
        (void)withLog;
        (void)tableVersion;
        return {};
    }
    // The journal's story of one order. Started on the program's thread,
    // read elsewhere (the disk is never read on the program's thread):
    // `answer` is called once, from any thread.
    virtual void orderStory(int orderId, std::function<void(OrderStory)> answer) {
        (void)orderId;
        answer(OrderStory{});
    }
    // The operator's buttons: "PANIC", "Halt" (with the reason), "Resume";
    // journaled with the caller's token name.
    virtual CallOutcome operatorAction(std::string_view action, const std::string& reason, const GatewayCaller& caller) {
        (void)reason;
        (void)caller;
        CallOutcome out;
        out.status = CallOutcome::Status::UnknownMethod;
        out.error = "no operator action " + std::string(action);
        return out;
    }
    // A sign-in with a token that is not good for the dashboard; never the token.
    virtual void signInRefused(const std::string& peerAddress, const std::string& why) {
        (void)peerAddress;
        (void)why;
    }
};

}  // namespace ordrelay
