// What the journal is told of every automation call: the method, the
// arguments as the script sent them, the outcome, and who called. Told on
// the program's thread after the call ran and before its reply goes out, so
// a listener can make sure of something (an order id on disk) first.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "automation/automation_value.h"

namespace ordrelay {

struct MethodSpec;

struct CallRecord {
    std::chrono::system_clock::time_point started;  // when the call began to run
    std::string_view method;                    // as the script named it
    const MethodSpec* spec = nullptr;           // null for an unknown method
    const std::vector<AutomationValue>* args = nullptr;
    const CallOutcome* outcome = nullptr;
    std::string_view caller;                    // the holder's key, e.g. the bus's unique name ":1.42"
    std::optional<int> pid;                     // the caller's process, where the bus told it
};

class CallListener {
public:
    virtual ~CallListener() = default;
    virtual void callAnswered(const CallRecord& call) = 0;
    // The call handed an order id to the script: return once what was told
    // is on disk, or after `atMost`.
    virtual void waitWritten(std::chrono::milliseconds /*atMost*/) {}
};

}  // namespace ordrelay
