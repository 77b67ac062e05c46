// The automation calls in the journal: each call as one entry (method,
// arguments by their parameter names, result or error, the caller's bus name
// and process id), except read-only calls that succeed, which are counted
// per caller, method and minute unless the settings ask for every one. A call that hands
// an order id to a script is on disk before its reply goes out.
#pragma once

#include <chrono>

#include "automation/call_listener.h"

namespace ordrelay {

class JournalRecorder;

class JournalCalls final : public CallListener {
public:
    explicit JournalCalls(JournalRecorder& recorder) : recorder_(recorder) {}
    void callAnswered(const CallRecord& call) override;
    void waitWritten(std::chrono::milliseconds atMost) override;

private:
    JournalRecorder& recorder_;
};

}  // namespace ordrelay
