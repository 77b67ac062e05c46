#include "desk/pacing_reporter.h"

#include <string>

#include "desk/tws_handler.h"

namespace ordrelay {

namespace {

std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void PacingReporter::tell(bool waiting) {
    handler_.StateListeners().notify([waiting](DeskStateListener& l) { l.pacingChanged(waiting); });
}

void PacingReporter::onPacingStarted(std::size_t /*waiting*/) {
    const std::string rate = pacing_ ? std::to_string(pacing_->maxRate()) + " " : std::string();
    handler_.Log("Pacing started: requests wait their turn to stay within " + rate + "messages a second", false);
    tell(true);
}

void PacingReporter::onPacingEnded(std::size_t waited, std::size_t merged) {
    handler_.Log("Pacing ended: " + count(waited, "request", "requests") + " waited, " +
                     count(merged, "refresh request", "refresh requests") + " merged into one waiting",
                 false);
    tell(false);
}

void PacingReporter::onWaitingDropped(std::size_t n) {
    // An attempt refused before TWS gave its next valid id (a client id in
    // use, a wrong port) held only the handshake, made again at the next
    // attempt: a line here would push TWS's reason off the top of the log.
    // Orders among them are told one by one as not sent.
    if (!handler_.AttemptReachedConnected()) return tell(false);
    handler_.Log("The connection went with " + count(n, "request", "requests") +
                     " waiting; each is treated as made while not connected",
                 true);
    tell(false);
}

void PacingReporter::onRequestRefused(int id, std::size_t waiting) {
    // No id in the text, so a run of refusals merges into one line with a count.
    handler_.Log("Request refused: " + std::to_string(waiting) + " requests are waiting for TWS already", true);
    handler_.RequestNotSent(id);
}

}  // namespace ordrelay
