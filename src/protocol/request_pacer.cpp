/*
 * Paces outgoing requests with a sliding-window limit. submit writes a request at once when
 * takeSlotNow allows, else queues it; drain writes queued ones whenever nextSlot and the
 * output-ready check allow, and arms the PacerTimer for the rest. Order requests and all others
 * wait in two deques linked by one sequence number, and barriers_ keeps the seqs of waiting
 * Ordinary requests so popNext never lets an order pass one. The draining_ flag stops a write made
 * inside drain from starting a nested drain, and pacing_ brackets an episode between
 * onPacingStarted and onPacingEnded.
 */
#include "protocol/request_pacer.h"

#include <algorithm>
#include <utility>

namespace ordrelay {

namespace {

// Clears a flag when the scope ends, also when a write throws.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

// A rate or capacity below 1 becomes 1, so a rate of 0 still lets one request through per window
// and a capacity of 0 still queues one.
RequestPacer::RequestPacer(PacerTimer& timer, int maxRate, Duration window, std::size_t capacity)
    : timer_(timer), maxRate_(std::max(1, maxRate)), window_(window), capacity_(std::max<std::size_t>(1, capacity)) {
    timer_.setHandler([this] { onTimer(); });
}

RequestPacer::~RequestPacer() {
    timer_.stop();
    timer_.setHandler(nullptr);
}

void RequestPacer::setMaxRate(int maxRate) { maxRate_ = std::max(1, maxRate); }

// Drops write times a full window old. With fewer than maxRate left, the slot is now. Otherwise it
// is when the write maxRate places from the end leaves the window. Example: rate 3, window 1 s,
// writes at 0.0, 0.2 and 0.5, now 0.6: the slot is written_[0] + 1 s = 1.0. Indexing from the end
// still works after setMaxRate lowers the rate while more times are kept.
RequestPacer::TimePoint RequestPacer::nextSlot(TimePoint now) {
    while (!written_.empty() && written_.front() + window_ <= now) written_.pop_front();
    const std::size_t rate = static_cast<std::size_t>(maxRate_);
    if (written_.size() < rate) return now;
    // The write that must leave the window before one more fits in it.
    return written_[written_.size() - rate] + window_;
}

void RequestPacer::noteWritten(TimePoint now) {
    written_.push_back(now);
    // Older writes no longer decide anything once maxRate newer ones exist.
    while (written_.size() > static_cast<std::size_t>(maxRate_)) written_.pop_front();
}

// Refuses while a drain runs or anything waits, so a request made now never overtakes a queued
// one; on success the slot is recorded before the caller writes.
bool RequestPacer::takeSlotNow() {
    if (draining_ || waiting() > 0 || !ready()) return false;
    const TimePoint now = timer_.now();
    if (nextSlot(now) > now) return false;
    noteWritten(now);
    return true;
}

RequestPacer::Outcome RequestPacer::submit(PacedRequest request) {
    if (takeSlotNow()) {
        request.write();
        return Outcome::Sent;
    }

    // A waiting entry with the same key absorbs this request only if it was queued after the
    // latest waiting Ordinary request; with none waiting, lastBarrier is 0 and any such entry
    // qualifies. This runs before the capacity check, so a full queue still merges.
    if (request.cls == RequestClass::Yielding && request.mergeKey != 0) {
        auto it = mergeable_.find(request.mergeKey);
        const std::uint64_t lastBarrier = barriers_.empty() ? 0 : barriers_.back();
        if (it != mergeable_.end() && it->second > lastBarrier) {
            ++merged_;
            return Outcome::Merged;
        }
    }
    if (waiting() >= capacity_) {
        if (listener_) listener_->onRequestRefused(request.id, waiting());
        return Outcome::Refused;
    }

    const std::uint64_t seq = nextSeq_++;
    if (request.cls == RequestClass::Order) {
        ++waitingOrderIds_[request.id];
        orders_.push_back({seq, std::move(request)});
    } else {
        if (request.cls == RequestClass::Ordinary) barriers_.push_back(seq);
        if (request.cls == RequestClass::Yielding && request.mergeKey != 0) mergeable_[request.mergeKey] = seq;
        others_.push_back({seq, std::move(request)});
    }
    // Inside a drain the loop under way writes it; otherwise start one,
    // which arms the timer when the request cannot go yet.
    if (!draining_) drain();
    return Outcome::Queued;
}

// Example: Yielding seq 1, Ordinary seq 2 and Order seq 3 wait. The first barrier is 2 and 3 is
// not below it, so others_ gives seq 1, then seq 2 (clearing its barrier), and only then the
// order.
RequestPacer::Entry RequestPacer::popNext() {
    // An order request goes first unless an Ordinary request made before it waits.
    const bool orderFirst =
        !orders_.empty() && (others_.empty() || barriers_.empty() || orders_.front().seq < barriers_.front());
    if (orderFirst) {
        Entry e = std::move(orders_.front());
        orders_.pop_front();
        // The per-id count falls as each order request leaves and is erased at zero, so
        // holdsOrderRequest turns false only when none with that id waits.
        auto it = waitingOrderIds_.find(e.request.id);
        if (it != waitingOrderIds_.end() && --it->second <= 0) waitingOrderIds_.erase(it);
        return e;
    }
    Entry e = std::move(others_.front());
    others_.pop_front();
    if (!barriers_.empty() && barriers_.front() == e.seq) barriers_.pop_front();
    if (e.request.mergeKey != 0) {
        auto it = mergeable_.find(e.request.mergeKey);
        if (it != mergeable_.end() && it->second == e.seq) mergeable_.erase(it);
    }
    return e;
}

void RequestPacer::drain() {
    {
        FlagScope scope(draining_);
        while (waiting() > 0) {
            const TimePoint now = timer_.now();
            if (!ready()) {
                timer_.start(now + BACKLOG_RETRY);
                break;
            }
            const TimePoint slot = nextSlot(now);
            if (slot > now) {
                timer_.start(slot);
                break;
            }
            Entry next = popNext();
            noteWritten(now);
            if (pacing_) ++waited_;
            // May come back here: a submit queues (draining_), a takeWaiting empties the queue.
            next.request.write();
        }
    }
    // Requests still wait, so the timer is armed. At the start of an episode the counters reset
    // and the listener hears how many wait.
    if (waiting() > 0) {
        if (!pacing_) {
            pacing_ = true;
            waited_ = 0;
            merged_ = 0;
            if (listener_) listener_->onPacingStarted(waiting());
        }
        return;
    }
    timer_.stop();
    if (pacing_) {
        pacing_ = false;
        if (listener_) listener_->onPacingEnded(waited_, merged_);
    }
}

void RequestPacer::onTimer() {
    if (!draining_) drain();
}

std::size_t RequestPacer::dropWaitingOrders(const std::function<bool(int id)>& match) {
    const std::size_t before = orders_.size();
    // Only orders_ is scanned, so barriers_ and mergeable_, which hold seqs from others_, need no
    // change.
    std::erase_if(orders_, [&](const Entry& e) {
        if (!match(e.request.id)) return false;
        auto it = waitingOrderIds_.find(e.request.id);
        if (it != waitingOrderIds_.end() && --it->second <= 0) waitingOrderIds_.erase(it);
        return true;
    });
    const std::size_t dropped = before - orders_.size();
    if (dropped > 0 && waiting() == 0) {
        // Nothing waits any more: the episode ends as any other.
        timer_.stop();
        // While a drain runs, the episode is left to it: its loop finds nothing waiting, stops the
        // timer and reports the end itself.
        if (pacing_ && !draining_) {
            pacing_ = false;
            if (listener_) listener_->onPacingEnded(waited_, merged_);
        }
    }
    return dropped;
}

std::vector<PacedRequest> RequestPacer::takeWaiting() {
    std::vector<PacedRequest> taken;
    taken.reserve(waiting());
    while (!orders_.empty() || !others_.empty()) {
        // Merging the two deques by seq returns the requests in the order they were made, whatever
        // popNext would have chosen.
        const bool orderFirst = !orders_.empty() && (others_.empty() || orders_.front().seq < others_.front().seq);
        std::deque<Entry>& from = orderFirst ? orders_ : others_;
        taken.push_back(std::move(from.front().request));
        from.pop_front();
    }
    barriers_.clear();
    mergeable_.clear();
    waitingOrderIds_.clear();
    pacing_ = false;
    if (!draining_) timer_.stop();
    return taken;
}

// Replays the pacing rule on a copy of written_ followed by the waiting requests. Example: rate 2,
// window 1 s, writes at 0.0 and 0.4, now 0.5, two waiting: they get 1.0 and 1.4, giving 0.9 s.
// Stale times older than a window give times before now, which max lifts to now.
RequestPacer::Duration RequestPacer::expectedDrain() const {
    const std::size_t n = waiting();
    if (n == 0) return Duration::zero();
    const TimePoint now = timer_.now();
    const std::size_t rate = static_cast<std::size_t>(maxRate_);
    // Leaving times of the written requests that still count, then of the
    // waiting ones: each goes a window after the one `rate` places before it.
    std::vector<TimePoint> times(written_.begin(), written_.end());
    times.reserve(times.size() + n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t x = times.size();
        TimePoint t = now;
        if (x >= rate) t = std::max(now, times[x - rate] + window_);
        times.push_back(t);
    }
    return times.back() - now;
}

}  // namespace ordrelay
