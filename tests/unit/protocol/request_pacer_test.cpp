// The pacer core under a fake clock: random bursts of mixed requests with
// every rule checked at every write and after every step, then the shapes
// the program relies on (a PANIC, the settling round after a reconnect, a
// dropped connection, a full queue, a link that stops taking bytes).
#include "protocol/request_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fake_pacer_timer.h"

namespace ordrelay {
namespace {

using namespace std::chrono_literals;
using testing::FakePacerTimer;
using TimePoint = PacerTimer::TimePoint;
using Outcome = RequestPacer::Outcome;

constexpr int OPEN_ORDERS = 1;
constexpr int ALL_OPEN_ORDERS = 2;

struct Made {
    RequestClass cls;
    int mergeKey;
    int orderId;       // order requests: which order
    Outcome outcome;
    bool written = false;
    bool dropped = false;
};

// Makes requests, records every write and checks the rules as it goes.
class Harness : public PacingListener {
public:
    Harness(int rate, RequestPacer::Duration window, std::size_t capacity = RequestPacer::DEFAULT_CAPACITY)
        : rate_(rate), window_(window), pacer(timer, rate, window, capacity) {
        pacer.setListener(this);
        pacer.setOutputReady([this] { return ready; });
    }

    FakePacerTimer timer;
    bool ready = true;  // the link below takes bytes
    int rate_;
    RequestPacer::Duration window_;
    RequestPacer pacer;
    std::vector<Made> made;
    std::vector<std::size_t> writes;  // indexes into `made`, in write order
    std::vector<TimePoint> writeTimes;
    std::vector<int> refused;
    int started = 0;
    int ended = 0;
    std::size_t lastWaited = 0, lastMerged = 0;

    std::size_t place(int orderId) { return make(RequestClass::Order, 0, orderId); }
    std::size_t cancel(int orderId) { return make(RequestClass::Order, 0, orderId); }
    std::size_t openOrders() { return make(RequestClass::Yielding, OPEN_ORDERS); }
    std::size_t allOpenOrders() { return make(RequestClass::Yielding, ALL_OPEN_ORDERS); }
    std::size_t accountUpdates() { return make(RequestClass::Yielding, 0); }
    std::size_t ordinary() { return make(RequestClass::Ordinary, 0); }

    std::size_t make(RequestClass cls, int mergeKey, int orderId = -1) {
        const std::size_t i = made.size();
        made.push_back({cls, mergeKey, orderId, Outcome::Queued});
        // Below the limit nothing waits: with an empty queue and room in the
        // window the request must leave at once.
        const bool roomNow = ready && pacer.waiting() == 0 && inWindow(timer.now()) < rate_;
        const Outcome out = pacer.submit({cls, mergeKey, static_cast<int>(i), [this, i] { onWrite(i); }});
        made[i].outcome = out;
        EXPECT_EQ(out == Outcome::Sent, roomNow) << "request " << i;
        if (out == Outcome::Merged) {
            // It joins the newest waiting refresh of its kind.
            std::size_t target = 0;
            bool found = false;
            for (std::size_t k : pending_) {
                if (made[k].cls == RequestClass::Yielding && made[k].mergeKey == mergeKey) {
                    target = k;
                    found = true;
                }
            }
            EXPECT_TRUE(found) << "request " << i << " merged with no refresh of its kind waiting";
            if (found) mergedInto_[target].push_back(i);
        }
        if (out == Outcome::Queued) {
            pending_.insert(i);
            if (cls == RequestClass::Order) pendingOrders_.insert(i);
        }
        if (out == Outcome::Sent) {
            EXPECT_TRUE(made[i].written);
        }
        return i;
    }

    // Moves time on, then checks that nothing waits without need.
    void advance(RequestPacer::Duration by) {
        timer.advance(by);
        checkIdleOnlyWhenFull();
    }

    void checkIdleOnlyWhenFull() {
        // The pacer knows which order requests wait (ids are made indexes here).
        for (std::size_t i : pendingOrders_) EXPECT_TRUE(pacer.holdsOrderRequest(static_cast<int>(i)));
        for (auto it = writes.rbegin(); it != writes.rend() && it - writes.rbegin() < 10; ++it)
            EXPECT_FALSE(pacer.holdsOrderRequest(static_cast<int>(*it)));
        if (pacer.waiting() == 0) return;
        EXPECT_TRUE(timer.armed());
        // A late alarm that has not fired yet is the one wait the window has room for.
        if (timer.due() <= timer.now()) return;
        EXPECT_EQ(inWindow(timer.now()), rate_) << "requests wait while the window has room";
        // The alarm is for the moment the oldest write in the window leaves it.
        const auto rate = static_cast<std::size_t>(rate_);
        if (ready && writeTimes.size() >= rate) {
            EXPECT_EQ(timer.due(), writeTimes[writeTimes.size() - rate] + window_);
        }
    }

    std::vector<PacedRequest> drop() {
        std::vector<PacedRequest> taken = pacer.takeWaiting();
        std::size_t previous = 0;
        bool first = true;
        EXPECT_EQ(taken.size(), pending_.size());
        auto it = pending_.begin();
        for (const PacedRequest& r : taken) {
            const auto i = static_cast<std::size_t>(r.id);
            if (!first) {
                EXPECT_LT(previous, i) << "dropped requests come in the order made";
            }
            first = false;
            previous = i;
            if (it != pending_.end()) {
                EXPECT_EQ(*it++, i);
            }
            made[i].dropped = true;
        }
        pending_.clear();
        pendingOrders_.clear();
        mergedInto_.clear();
        inEpisode_ = false;
        EXPECT_EQ(pacer.waiting(), 0u);
        return taken;
    }

    // The halt's drop of the order requests `which` names (indexes).
    std::size_t dropOrders(const std::set<std::size_t>& which) {
        const std::size_t n = pacer.dropWaitingOrders([&](int id) { return which.count(static_cast<std::size_t>(id)) != 0; });
        for (std::size_t i : which) {
            if (pendingOrders_.erase(i) == 0) continue;
            pending_.erase(i);
            made[i].dropped = true;
        }
        if (pending_.empty()) inEpisode_ = false;
        return n;
    }

    // Writes inside the window that ends at t: (t - window, t].
    int inWindow(TimePoint t) const {
        int n = 0;
        for (auto it = writeTimes.rbegin(); it != writeTimes.rend() && *it > t - window_; ++it) ++n;
        return n;
    }

    void onPacingStarted(std::size_t waiting) override {
        EXPECT_FALSE(inEpisode_);
        EXPECT_GT(waiting, 0u);
        inEpisode_ = true;
        ++started;
        episodeWrites_ = 0;
    }
    void onPacingEnded(std::size_t waited, std::size_t merged) override {
        EXPECT_TRUE(inEpisode_);
        EXPECT_EQ(waited, episodeWrites_);
        inEpisode_ = false;
        ++ended;
        lastWaited = waited;
        lastMerged = merged;
    }
    void onWaitingDropped(std::size_t) override { ADD_FAILURE() << "the core never reports drops"; }
    void onRequestRefused(int id, std::size_t waiting) override {
        EXPECT_EQ(waiting, pacer.waiting());
        refused.push_back(id);
    }

    bool inEpisode() const { return inEpisode_; }

private:
    void onWrite(std::size_t i) {
        const TimePoint now = timer.now();
        Made& m = made[i];
        EXPECT_FALSE(m.written) << "written twice: " << i;
        EXPECT_FALSE(m.dropped) << "written after it was dropped: " << i;
        m.written = true;
        writes.push_back(i);
        writeTimes.push_back(now);
        if (inEpisode_) ++episodeWrites_;

        // The sliding window: never more than `rate` writes in any window.
        EXPECT_LE(inWindow(now), rate_) << "window rule broken at write " << writes.size();

        // Order: whatever was made earlier and still waits may be passed only
        // by an order request, and only when it is a Yielding one. So order
        // requests keep their order among themselves, and a change or cancel
        // never overtakes an earlier request for the same order.
        for (auto it = pending_.begin(); it != pending_.end() && *it < i; ++it) {
            const Made& earlier = made[*it];
            EXPECT_TRUE(m.cls == RequestClass::Order && earlier.cls == RequestClass::Yielding)
                << "request " << i << " overtook request " << *it;
            if (m.cls == RequestClass::Order && earlier.cls == RequestClass::Order) {
                EXPECT_NE(m.orderId, earlier.orderId);
            }
        }
        pending_.erase(i);
        pendingOrders_.erase(i);

        // A refresh that was merged into this one asked to come after every
        // order request made before it: all of those must be out by now.
        auto merged = mergedInto_.find(i);
        if (merged != mergedInto_.end()) {
            for (std::size_t j : merged->second) {
                EXPECT_TRUE(pendingOrders_.empty() || *pendingOrders_.begin() > j)
                    << "merged refresh " << j << " would miss order request " << *pendingOrders_.begin();
            }
            mergedInto_.erase(merged);
        }
    }

    std::set<std::size_t> pending_;
    std::set<std::size_t> pendingOrders_;
    std::map<std::size_t, std::vector<std::size_t>> mergedInto_;  // waiting refresh -> those merged into it
    bool inEpisode_ = false;
    std::size_t episodeWrites_ = 0;
};

// The window is kept on the times requests were really written, also when
// the alarm comes late, and by a different amount each time, as the
// program's does on a busy event loop.
TEST(RequestPacer, RandomBurstsKeepTheWindowAndTheOrderOnEveryStep) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const bool lateAlarms = seed > 12;
        SCOPED_TRACE("seed " + std::to_string(seed) + (lateAlarms ? ", late alarms" : ""));
        std::mt19937 rng(seed);
        const int rates[] = {1, 3, 45, 50};
        const int rate = rates[seed % 4];
        Harness h(rate, 1s, 1000000);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        if (lateAlarms) {
            h.timer.setLateness([&] { return std::chrono::microseconds(pick(10) < 8 ? pick(3000) : pick(60000)); });
        }

        for (int step = 0; step < 300; ++step) {
            // Quiet spells, trickles and bursts far above the limit.
            const int shape = pick(10);
            const int burst = shape < 3 ? 0 : shape < 7 ? pick(4) : pick(3 * rate + 20);
            for (int k = 0; k < burst; ++k) {
                const int order = pick(8);  // few orders, so requests about the same one meet
                switch (pick(12)) {
                    case 0: case 1: case 2: h.place(order); break;
                    case 3: case 4: h.cancel(order); break;
                    case 5: case 6: h.openOrders(); break;
                    case 7: h.allOpenOrders(); break;
                    case 8: h.accountUpdates(); break;
                    default: h.ordinary(); break;
                }
                if (pick(4) == 0) h.advance(std::chrono::milliseconds(pick(3)));
            }
            if (pick(60) == 0) h.drop();
            h.advance(std::chrono::milliseconds(pick(10) < 8 ? pick(400) : pick(3000)));
        }
        h.advance(std::chrono::seconds(h.made.size() / static_cast<std::size_t>(rate) + 2));

        EXPECT_EQ(h.pacer.waiting(), 0u);
        EXPECT_FALSE(h.timer.armed());
        for (std::size_t i = 0; i < h.made.size(); ++i) {
            const Made& m = h.made[i];
            EXPECT_TRUE(m.written || m.dropped || m.outcome == Outcome::Merged) << "request " << i << " was lost";
            if (m.outcome == Outcome::Merged) {
                EXPECT_NE(m.mergeKey, 0);
            }
        }
        EXPECT_FALSE(h.inEpisode());
        EXPECT_GT(h.started, 0);
        EXPECT_TRUE(h.refused.empty());
    }
}

TEST(RequestPacer, BelowTheLimitEveryRequestLeavesAtOnce) {
    Harness h(45, 1s);
    for (int i = 0; i < 45; ++i) h.place(1000 + i);
    EXPECT_EQ(h.writes.size(), 45u);
    EXPECT_FALSE(h.timer.armed());
    EXPECT_EQ(h.started, 0);
    // A second later the window is empty again.
    h.advance(1s);
    for (int i = 0; i < 45; ++i) h.openOrders();
    EXPECT_EQ(h.writes.size(), 90u);
    EXPECT_EQ(h.started, 0);
}

// CancelAllPendingOrders then CloseAllOpenPositions: one cancel per working
// order, then per position a place and an open-orders refresh.
TEST(RequestPacer, PanicGoesAtTheLimitAndSendsOneRefresh) {
    const int rate = 45;
    Harness h(rate, 1s);
    const TimePoint start = h.timer.now();
    for (int i = 0; i < 100; ++i) h.cancel(2000 + i);
    for (int i = 0; i < 100; ++i) {
        h.place(3000 + i);
        h.openOrders();
    }
    EXPECT_EQ(h.started, 1);
    EXPECT_EQ(h.pacer.expectedDrain(), 4s);  // 201 messages: 45 now, then 45 a second
    while (h.pacer.waiting() > 0) h.advance(100ms);

    ASSERT_EQ(h.writes.size(), 201u);
    for (std::size_t k = 0; k < 200; ++k) EXPECT_EQ(h.made[h.writes[k]].cls, RequestClass::Order);
    EXPECT_EQ(h.made[h.writes[200]].mergeKey, OPEN_ORDERS);
    EXPECT_EQ(h.writeTimes.back() - start, 4s);
    EXPECT_EQ(h.ended, 1);
    EXPECT_EQ(h.lastWaited, 201u - rate);
    EXPECT_EQ(h.lastMerged, 99u);
}

// An alarm that comes late costs the PANIC that lateness once per window:
// whatever is due by then goes in the same turn, and nothing waits for a
// further alarm.
TEST(RequestPacer, ALateAlarmDelaysAWindowByItsLatenessOnly) {
    const int rate = 45;
    Harness h(rate, 1s);
    h.timer.setLateness([] { return 3ms; });
    const TimePoint start = h.timer.now();
    for (int i = 0; i < 201; ++i) h.cancel(2000 + i);
    while (h.pacer.waiting() > 0) h.advance(1ms);

    ASSERT_EQ(h.writes.size(), 201u);
    EXPECT_EQ(h.writeTimes.back() - start, 4 * (1s + 3ms));
}

// The settling round after a reconnect ends with executions and a current
// time request; TWS answers in order, so the mark must follow the refresh
// and the executions even while a burst of orders is draining.
TEST(RequestPacer, TheEndMarkOfTheSettlingRoundStaysBehindWhatItWaitsFor) {
    Harness h(10, 1s);
    for (int i = 0; i < 30; ++i) h.place(100 + i);
    const std::size_t refresh = h.openOrders();
    const std::size_t autoOpen = h.accountUpdates();
    const std::size_t executions = h.ordinary();
    const std::size_t mark = h.ordinary();
    const std::size_t later = h.place(200);
    h.openOrders();  // merges: the waiting one still follows every order made before it
    while (h.pacer.waiting() > 0) h.advance(1s);

    auto at = [&](std::size_t i) { return std::find(h.writes.begin(), h.writes.end(), i) - h.writes.begin(); };
    EXPECT_LT(at(refresh), at(autoOpen));
    EXPECT_LT(at(autoOpen), at(executions));
    EXPECT_LT(at(executions), at(mark));
    // An order request never passes an ordinary request made before it.
    EXPECT_LT(at(mark), at(later));
    EXPECT_EQ(h.made.back().outcome, Outcome::Queued) << "a refresh behind a mark is not merged into one before it";
}

TEST(RequestPacer, ARefreshIsMergedOnlyIntoOneThatFollowsEveryEarlierOrder) {
    Harness h(1, 1s);
    h.ordinary();                       // fills the window
    const std::size_t first = h.openOrders();
    h.place(7);                         // passes the waiting refresh
    const std::size_t second = h.openOrders();
    EXPECT_EQ(h.made[second].outcome, Outcome::Merged);
    const std::size_t all1 = h.allOpenOrders();
    const std::size_t all2 = h.allOpenOrders();
    EXPECT_EQ(h.made[all1].outcome, Outcome::Queued);
    EXPECT_EQ(h.made[all2].outcome, Outcome::Merged) << "each kind of refresh merges with its own kind";
    while (h.pacer.waiting() > 0) h.advance(1s);
    EXPECT_EQ(h.writes, (std::vector<std::size_t>{0, 2, first, all1}));
}

TEST(RequestPacer, ADroppedQueueIsHandedBackAndNeverWritten) {
    Harness h(2, 1s);
    h.place(1);
    h.place(2);
    h.openOrders();
    h.cancel(1);
    h.ordinary();
    EXPECT_EQ(h.started, 1);
    const std::vector<PacedRequest> dropped = h.drop();
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].cls, RequestClass::Yielding);
    EXPECT_EQ(dropped[1].cls, RequestClass::Order);
    EXPECT_EQ(dropped[2].cls, RequestClass::Ordinary);
    EXPECT_FALSE(h.timer.armed());
    h.advance(5s);
    EXPECT_EQ(h.writes.size(), 2u);
    EXPECT_EQ(h.ended, 0) << "a drop is no end of pacing";
    // The window still counts what was written: the next burst is paced anew.
    h.place(3);
    h.place(4);
    h.place(5);
    EXPECT_EQ(h.writes.size(), 4u);
    EXPECT_EQ(h.started, 2);
}

TEST(RequestPacer, AFullQueueRefusesAndHoldsNoMore) {
    Harness h(1, 1s, 3);
    h.place(1);
    h.place(2);
    h.openOrders();
    h.cancel(2);
    const std::size_t fourth = h.place(4);
    const std::size_t fifth = h.ordinary();
    EXPECT_EQ(h.pacer.waiting(), 3u);
    EXPECT_EQ(h.made[fourth].outcome, Outcome::Refused);
    EXPECT_EQ(h.made[fifth].outcome, Outcome::Refused);
    EXPECT_EQ(h.refused, (std::vector<int>{static_cast<int>(fourth), static_cast<int>(fifth)}));
    EXPECT_EQ(h.made[h.openOrders()].outcome, Outcome::Merged) << "a merged refresh costs no room";
    while (h.pacer.waiting() > 0) h.advance(1s);
    EXPECT_EQ(h.writes.size(), 4u);
}

TEST(RequestPacer, NothingIsWrittenWhileTheLinkHoldsUnsentBytes) {
    Harness h(45, 1s);
    h.ready = false;
    h.place(1);
    h.place(2);
    EXPECT_TRUE(h.writes.empty());
    EXPECT_EQ(h.timer.due() - h.timer.now(), RequestPacer::BACKLOG_RETRY);
    h.timer.advance(200ms);
    EXPECT_TRUE(h.writes.empty());
    h.ready = true;
    h.timer.advance(RequestPacer::BACKLOG_RETRY);
    EXPECT_EQ(h.writes.size(), 2u);
    EXPECT_EQ(h.ended, 1);
}

TEST(RequestPacer, ExpectedDrainFollowsTheWindow) {
    Harness h(10, 1s);
    EXPECT_EQ(h.pacer.expectedDrain(), 0s);
    for (int i = 0; i < 25; ++i) h.place(i);
    EXPECT_EQ(h.pacer.waiting(), 15u);
    EXPECT_EQ(h.pacer.expectedDrain(), 2s);
    h.advance(500ms);
    EXPECT_EQ(h.pacer.expectedDrain(), 1500ms);
    h.advance(500ms);
    EXPECT_EQ(h.pacer.waiting(), 5u);
    EXPECT_EQ(h.pacer.expectedDrain(), 1s);
}

TEST(RequestPacer, ALowerRateTakesEffectAtTheNextRequest) {
    Harness h(5, 1s);
    for (int i = 0; i < 5; ++i) h.ordinary();
    h.advance(1s);
    h.pacer.setMaxRate(2);
    h.rate_ = 2;
    for (int i = 0; i < 6; ++i) h.ordinary();
    EXPECT_EQ(h.writes.size(), 7u);
    while (h.pacer.waiting() > 0) h.advance(250ms);
    EXPECT_EQ(h.writes.size(), 11u);
}

// A write may make further requests (an event handler reacting to what the
// link below reported) or end the connection.
TEST(RequestPacer, WritesThatComeBackInKeepTheOrder) {
    FakePacerTimer timer;
    RequestPacer pacer(timer, 1, 1s);
    std::vector<std::string> wire;
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] { wire.push_back("a"); }});
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] {
                      wire.push_back("b");
                      pacer.submit({RequestClass::Ordinary, 0, -1, [&] { wire.push_back("d"); }});
                  }});
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] { wire.push_back("c"); }});
    timer.advance(10s);
    EXPECT_EQ(wire, (std::vector<std::string>{"a", "b", "c", "d"}));

    std::vector<PacedRequest> taken;
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] { wire.push_back("e"); }});
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] { taken = pacer.takeWaiting(); }});
    pacer.submit({RequestClass::Ordinary, 0, -1, [&] { wire.push_back("never"); }});
    timer.advance(10s);
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(pacer.waiting(), 0u);
    EXPECT_EQ(wire.size(), 5u);
}

// The halt: the waiting requests of the orders named go unwritten, the rest
// keep their places, and a queue left empty ends the episode.
TEST(RequestPacer, DroppedOrderRequestsAreNeverWrittenAndTheRestKeepTheirPlaces) {
    Harness h(2, 1s);
    h.place(1);
    h.place(2);
    const std::size_t newOrder = h.place(3);
    const std::size_t refresh = h.openOrders();
    const std::size_t closing = h.place(4);
    const std::size_t newOrderAgain = h.cancel(3);
    EXPECT_EQ(h.dropOrders({newOrder, newOrderAgain}), 2u);
    EXPECT_FALSE(h.pacer.holdsOrderRequest(static_cast<int>(newOrder)));
    EXPECT_TRUE(h.pacer.holdsOrderRequest(static_cast<int>(closing)));
    EXPECT_EQ(h.pacer.waiting(), 2u);
    h.advance(5s);
    ASSERT_EQ(h.writes.size(), 4u);
    EXPECT_EQ(h.writes[2], closing);  // an order request still passes the waiting refresh
    EXPECT_EQ(h.writes[3], refresh);
    EXPECT_EQ(h.ended, 1);

    h.place(5);
    h.place(6);
    const std::size_t last = h.place(7);
    EXPECT_EQ(h.started, 2);
    EXPECT_EQ(h.dropOrders({last}), 1u);
    EXPECT_EQ(h.ended, 2) << "nothing waits any more";
    EXPECT_FALSE(h.timer.armed());
}


}  // namespace
}  // namespace ordrelay
