// Tells the operator, in the message log, when requests begin and stop
// waiting for TWS's message limit and what became of those that could not
// go out; a request refused for a full queue is treated as one made while
// disconnected.
#pragma once

#include <cstddef>

#include "protocol/pacing_listener.h"
#include "protocol/request_pacing.h"

namespace ordrelay {

class TwsHandler;

class PacingReporter final : public PacingListener {
public:
    explicit PacingReporter(TwsHandler& handler) : handler_(handler) {}

    // The pacer the texts speak of (its rate); not owned, may be null.
    void setPacing(const RequestPacing* pacing) { pacing_ = pacing; }

    void onPacingStarted(std::size_t waiting) override;
    void onPacingEnded(std::size_t waited, std::size_t merged) override;
    void onWaitingDropped(std::size_t count) override;
    void onRequestRefused(int id, std::size_t waiting) override;

private:
    // The desk's state listeners hear that requests began or stopped waiting.
    void tell(bool waiting);

    TwsHandler& handler_;
    const RequestPacing* pacing_ = nullptr;
};

}  // namespace ordrelay
