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

// An alert the gateway accepted or refused, for the journal. The token is
// never in it, only its name.
struct AlertRecord {
    std::string tokenName;
    std::string peerAddress;
    std::string key;
    bool accepted = false;
    std::string detail;  // what was done, or why it was refused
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

    // Runs `work` on the program's thread soon; callable from any thread.
    // Work posted from one thread runs in the order it was posted.
    virtual void post(std::function<void()> work) = 0;

    // Told on the program's thread of every alert decided; the journal keeps it.
    virtual void alertDecided(const AlertRecord& alert) { (void)alert; }
};

}  // namespace ordrelay
