// What the outgoing pacer tells the rest of the program: when requests
// begin and stop waiting for TWS's message limit, and what became of those
// that could not go out.
#pragma once

#include <cstddef>

namespace ordrelay {

class PacingListener {
public:
    // A request had to wait: more were made than the limit lets out now.
    virtual void onPacingStarted(std::size_t waiting) = 0;
    // Everything that waited has gone out: `waited` requests in all, and
    // `merged` refresh requests that joined one already waiting.
    virtual void onPacingEnded(std::size_t waited, std::size_t merged) = 0;
    // The connection went while `count` requests waited. Each is then
    // reported as a request made while disconnected.
    virtual void onWaitingDropped(std::size_t count) = 0;
    // Too many requests wait already: this one (with the id a request made
    // while disconnected reports) is not taken.
    virtual void onRequestRefused(int id, std::size_t waiting) = 0;

protected:
    ~PacingListener() = default;
};

}  // namespace ordrelay
