// The outgoing pacer's core: keeps every sliding window of `window` at or
// below `maxRate` written requests, and decides which waiting request goes
// next. Free of sockets and of the TwsClient interface: a request is a
// class, an id and a function that writes it; time comes from a PacerTimer.
//
// Order: requests leave in the order they were made, except that order
// requests pass waiting Yielding requests (refreshes and account requests).
// They never pass an Ordinary one, so a mark such as a current-time request
// still comes after everything made before it. A Yielding request with a
// merge key is not queued again while one with the same key waits behind
// every waiting Ordinary request: that one goes after every order request
// made so far, which is all a refresh after an order asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "protocol/pacer_timer.h"
#include "protocol/pacing_listener.h"

namespace ordrelay {

enum class RequestClass {
    Order,     // place and cancel: pass waiting Yielding requests
    Yielding,  // refresh and account requests
    Ordinary,  // everything else: keeps its place
};

struct PacedRequest {
    RequestClass cls = RequestClass::Ordinary;
    int mergeKey = 0;   // Yielding only; 0: never merged
    int id = -1;        // as a request made while disconnected reports it
    std::function<void()> write;
};

class RequestPacer {
public:
    using Duration = PacerTimer::Clock::duration;
    using TimePoint = PacerTimer::TimePoint;

    // About 90 s of requests at TWS's limit: far more than a PANIC of a large
    // book needs, and a bound on what a flood of calls can hold in memory.
    static constexpr std::size_t DEFAULT_CAPACITY = 4096;
    // While the link below still holds unsent bytes nothing more is written;
    // it is looked at again this often.
    static constexpr Duration BACKLOG_RETRY = std::chrono::milliseconds(20);

    enum class Outcome { Sent, Queued, Merged, Refused };

    // The timer is not owned and must outlive the pacer; its handler is set here.
    RequestPacer(PacerTimer& timer, int maxRate, Duration window, std::size_t capacity = DEFAULT_CAPACITY);
    ~RequestPacer();

    RequestPacer(const RequestPacer&) = delete;
    RequestPacer& operator=(const RequestPacer&) = delete;

    void setListener(PacingListener* listener) { listener_ = listener; }
    // Whether the link below takes a request now (no unsent bytes left).
    // Unset: always.
    void setOutputReady(std::function<bool()> ready) { outputReady_ = std::move(ready); }
    // At least 1. Takes effect for the next request.
    void setMaxRate(int maxRate);
    int maxRate() const { return maxRate_; }
    Duration window() const { return window_; }

    // True when a request made now may be written at once (nothing waits,
    // the window has room, the link is ready); the slot is then taken and
    // the caller writes the request itself, straight away.
    bool takeSlotNow();
    // Writes the request at once when takeSlotNow() allows, else queues it
    // (or merges or refuses it). The write may happen later, from the timer.
    Outcome submit(PacedRequest request);
    // Empties the queue without writing anything (the connection went):
    // the waiting requests in the order they were made. Ends the episode
    // without onPacingEnded.
    std::vector<PacedRequest> takeWaiting();
    // Takes the waiting order requests whose id `match` names, unwritten
    // (the halt: new orders that have not gone out never will); the rest keep
    // their places. Returns how many went.
    std::size_t dropWaitingOrders(const std::function<bool(int id)>& match);

    std::size_t waiting() const { return orders_.size() + others_.size(); }
    // Whether an order request (place or cancel) with this id waits.
    bool holdsOrderRequest(int id) const { return waitingOrderIds_.count(id) != 0; }
    int orderRequestsWaiting(int id) const {
        auto it = waitingOrderIds_.find(id);
        return it == waitingOrderIds_.end() ? 0 : it->second;
    }
    // When the last waiting request is expected to leave, from now, if no
    // more are made and the link stays ready.
    Duration expectedDrain() const;

private:
    struct Entry {
        std::uint64_t seq;
        PacedRequest request;
    };

    void onTimer();
    // Writes what the rules allow now; arms the timer for the rest.
    void drain();
    Entry popNext();
    // The earliest time a request may be written, given those written.
    TimePoint nextSlot(TimePoint now);
    void noteWritten(TimePoint now);
    bool ready() const { return !outputReady_ || outputReady_(); }

    PacerTimer& timer_;
    PacingListener* listener_ = nullptr;
    std::function<bool()> outputReady_;
    int maxRate_;
    Duration window_;
    std::size_t capacity_;

    std::uint64_t nextSeq_ = 1;
    std::deque<Entry> orders_;               // order requests, in the order made
    std::deque<Entry> others_;               // all others, in the order made
    std::deque<std::uint64_t> barriers_;     // seqs of the Ordinary entries of others_
    std::map<int, std::uint64_t> mergeable_; // merge key -> seq of the one waiting
    std::unordered_map<int, int> waitingOrderIds_;  // id -> order requests waiting with it
    std::deque<TimePoint> written_;          // write times inside the window, oldest first

    bool draining_ = false;
    bool pacing_ = false;          // an episode is on: something had to wait
    std::size_t waited_ = 0;       // written during the episode
    std::size_t merged_ = 0;       // merged during the episode
};

}  // namespace ordrelay
