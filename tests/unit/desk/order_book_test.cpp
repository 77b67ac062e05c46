/*
 * Checks OrderBook, which holds order records keyed by client id and order id. Listeners hear each
 * change with the record before and after it, and hear each dropped record. Find by id prefers our
 * own client's record. Finished records are limited, and a day turn drops finished records of
 * earlier days. Records can be rekeyed. The index of working orders by instrument, of stand-alone
 * open quantity per side and of untransmitted children by parent is compared with full scans after
 * every step. setStatus creates or changes every record through Change with origin Script.
 */
#include "desk/order_book.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/guard_types.h"
#include "desk/order_status.h"

namespace ordrelay {
namespace {

struct Told {
    bool hadBefore;
    std::string statusBefore;
    std::string statusAfter;
    OrderKey key;
};

class Recorder final : public OrderBookListener {
public:
    void orderChanged(const OrderRecord* before, const OrderRecord& after) override {
        // before is null when Change created the record.
        told.push_back({before != nullptr, before ? before->status : std::string(), after.status, after.key});
    }
    void orderDropped(const OrderRecord& record) override { dropped.push_back(record.key.orderId); }
    std::vector<Told> told;
    std::vector<int> dropped;
};

void setStatus(OrderBook& book, OrderKey key, const char* status) {
    // Change creates the record when the key is new, as the first test's hadBefore=false shows.
    book.Change(key, OrderOrigin::Script, [&](OrderRecord& r) { r.status = status; });
}

TEST(OrderBookTest, ListenersHearEachChangeWithTheRecordBeforeAndAfter) {
    OrderBook book;
    Recorder recorder;
    book.Listeners().add(&recorder);
    setStatus(book, {0, 7}, order_status::PRE_SUBMITTED);
    setStatus(book, {0, 7}, "Submitted");
    setStatus(book, {0, 7}, "Submitted");  // no change, nothing told
    // Only two calls: the third set left the record as it was, so no listener was told.
    ASSERT_EQ(recorder.told.size(), 2u);
    EXPECT_FALSE(recorder.told[0].hadBefore);
    EXPECT_EQ(recorder.told[0].statusAfter, "PreSubmitted");
    EXPECT_TRUE(recorder.told[1].hadBefore);
    EXPECT_EQ(recorder.told[1].statusBefore, "PreSubmitted");
    EXPECT_EQ(recorder.told[1].statusAfter, "Submitted");
    book.Listeners().remove(&recorder);
}

TEST(OrderBookTest, AnotherClientsOrderWithTheSameIdIsARecordOfItsOwnAndOursWins) {
    OrderBook book;
    setStatus(book, {5, 7}, "Submitted");
    ASSERT_NE(book.Find(7), nullptr);
    // With only client 5's record, Find(7) returns it, but FindOwn does not.
    EXPECT_EQ(book.Find(7)->key.clientId, 5);
    EXPECT_EQ(book.FindOwn(7), nullptr);
    setStatus(book, {0, 7}, order_status::PRE_SUBMITTED);
    EXPECT_EQ(book.size(), 2u);
    // Once our record exists, Find returns ours; client 5's record stays reachable by its full
    // key.
    EXPECT_EQ(book.Find(7)->key.clientId, 0);
    EXPECT_EQ(book.Find(7)->status, "PreSubmitted");
    EXPECT_EQ(book.Find(OrderKey{5, 7})->status, "Submitted");
}

TEST(OrderBookTest, OwnClientIdNamesOurs) {
    OrderBook book;
    book.SetOwnClientId(3);
    setStatus(book, {0, 9}, "Submitted");
    setStatus(book, {3, 9}, "Filled");
    // With own client id 3, record {3,9} counts as ours, and Find prefers it over {0,9}.
    EXPECT_EQ(book.Find(9)->status, "Filled");
    EXPECT_EQ(book.FindOwn(9)->key.clientId, 3);
}

TEST(OrderBookTest, PastTheLimitTheOldestFinishedRecordsGoFirst) {
    // Keeps at most 2 finished records; working ones are not counted.
    OrderBook book(2);
    Recorder recorder;
    book.Listeners().add(&recorder);
    setStatus(book, {0, 1}, "Submitted");
    setStatus(book, {0, 2}, order_status::FILLED);
    setStatus(book, {0, 3}, order_status::CANCELLED);
    setStatus(book, {0, 4}, "Submitted");
    // Records 2 and 3 are finished, within the limit, so all four stay.
    EXPECT_EQ(book.size(), 4u);
    setStatus(book, {0, 1}, order_status::FILLED);  // the oldest, finished last: 2 goes
    EXPECT_EQ(recorder.dropped, std::vector<int>{2});
    EXPECT_EQ(book.Find(2), nullptr);
    EXPECT_NE(book.Find(1), nullptr);
    // Record 1 is now dropped. Records 3 and 5 remain finished, which is the count of 2 below.
    setStatus(book, {0, 5}, order_status::FILLED);
    EXPECT_EQ(recorder.dropped, (std::vector<int>{2, 1}));
    EXPECT_NE(book.Find(4), nullptr);  // working orders stay, whatever their number
    EXPECT_EQ(book.finishedCount(), 2u);
    book.Listeners().remove(&recorder);
}

// At the day's turn the records that finished on earlier days go; the
// day's own, working ones, and those the caller keeps stay.
TEST(OrderBookTest, AtTheDaysTurnTheFinishedRecordsOfEarlierDaysGo) {
    OrderBook book;
    Recorder recorder;
    book.Listeners().add(&recorder);
    setStatus(book, {0, 1}, order_status::FILLED);  // finished before the first turn: that day's
    // The first turn drops nothing since record 1 has no earlier day.
    book.TurnDay(20260316);
    setStatus(book, {0, 2}, order_status::CANCELLED);
    setStatus(book, {0, 3}, order_status::FILLED);   // its row still shown: kept
    setStatus(book, {0, 4}, "Submitted");
    setStatus(book, {0, 5}, order_status::NOT_YET_TRANSMITTED);
    setStatus(book, {7, 6}, order_status::CANCELLED);  // another client's
    book.TurnDay(20260316);                          // the same day: nothing goes
    EXPECT_TRUE(recorder.dropped.empty());
    // The predicate keeps record 3. The others that finished before this turn go, including
    // another client's. The order of drops is not fixed, so the list is sorted.
    book.TurnDay(20260317, [](const OrderRecord& r) { return r.key.orderId == 3; });
    std::vector<int> dropped = recorder.dropped;
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(book.Find(1), nullptr);
    EXPECT_EQ(book.Find(OrderKey{7, 6}), nullptr);
    for (int id : {3, 4, 5}) EXPECT_NE(book.Find(id), nullptr) << id;
    // One of yesterday that finishes today is of today: it goes at the next turn.
    setStatus(book, {0, 4}, order_status::FILLED);
    // Records 3 and 4 are the two finished records left.
    EXPECT_EQ(book.finishedCount(), 2u);
    // No predicate this time, so record 3 goes as well. Record 5, not yet transmitted, is not
    // finished and stays.
    book.TurnDay(20260318);
    EXPECT_EQ(book.Find(3), nullptr);  // no longer kept
    EXPECT_EQ(book.Find(4), nullptr);
    EXPECT_NE(book.Find(5), nullptr);
    EXPECT_EQ(book.finishedCount(), 0u);
    book.Listeners().remove(&recorder);
}

TEST(OrderBookTest, ARecordOfAnUnknownClientMovesToTheClientTwsNames) {
    OrderBook book;
    setStatus(book, {UNKNOWN_OTHER_CLIENT, 4}, "Submitted");
    // Rekey returns true and moves the record, so the old key finds nothing and the count stays 1.
    EXPECT_TRUE(book.Rekey({UNKNOWN_OTHER_CLIENT, 4}, {8, 4}));
    EXPECT_EQ(book.Find(OrderKey{UNKNOWN_OTHER_CLIENT, 4}), nullptr);
    EXPECT_EQ(book.Find(4)->key.clientId, 8);
    EXPECT_EQ(book.size(), 1u);
}

// The index against a walk of the whole book: the working count, the working
// records of every instrument, and the untransmitted children of every parent.
void expectIndexMatchesScan(const OrderBook& book, const std::string& step) {
    SCOPED_TRACE(step);
    // Seeded keys with no records must give empty index results too.
    std::set<std::string> instruments{"STK IBM USD", "STK MSFT USD"};
    std::set<int> parents{1, 9};
    std::size_t working = 0;
    book.ForEachUnordered([&](const OrderRecord& r) {
        instruments.insert(InstrumentKey(r.contract));
        // Collects parent 0 as well. The scan below never counts parent 0, so the index must give
        // nothing for it.
        parents.insert(r.order.parentId);
        if (r.working()) ++working;
    });
    EXPECT_EQ(book.WorkingCount(), working);
    const auto sorted = [](std::vector<std::pair<int, int>> keys) {
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    for (const std::string& instrument : instruments) {
        std::vector<std::pair<int, int>> scanned, indexed;
        book.ForEachUnordered([&](const OrderRecord& r) {
            if (r.working() && InstrumentKey(r.contract) == instrument)
                scanned.emplace_back(r.key.clientId, r.key.orderId);
        });
        book.ForEachWorking(instrument,
                            [&](const OrderRecord& r) { indexed.emplace_back(r.key.clientId, r.key.orderId); });
        EXPECT_EQ(sorted(indexed), sorted(scanned)) << instrument;

        // What MaxPosition reads: stand-alone orders summed per side, the rest one by one.
        long long open[2] = {0, 0};
        std::vector<std::pair<int, int>> groupedScan, groupedIndex;
        book.ForEachUnordered([&](const OrderRecord& r) {
            if (!r.working() || InstrumentKey(r.contract) != instrument) return;
            if (r.order.ocaGroup.empty() && r.order.parentId == 0)
                open[GuardIsBuy(r.order.action)] += GuardOpenQuantity(r.order.totalQuantity, r.filled, r.remaining);
            else
                groupedScan.emplace_back(r.key.clientId, r.key.orderId);
        });
        book.ForEachWorkingGrouped(
            instrument, [&](const OrderRecord& r) { groupedIndex.emplace_back(r.key.clientId, r.key.orderId); });
        EXPECT_EQ(sorted(groupedIndex), sorted(groupedScan)) << instrument;
        EXPECT_EQ(book.WorkingStandAlone(instrument).open[0], open[0]) << instrument << " sells";
        EXPECT_EQ(book.WorkingStandAlone(instrument).open[1], open[1]) << instrument << " buys";
    }
    for (int parent : parents) {
        std::vector<std::pair<int, int>> scanned, indexed;
        book.ForEachUnordered([&](const OrderRecord& r) {
            if (parent != 0 && r.order.parentId == parent && r.status == order_status::NOT_YET_TRANSMITTED)
                scanned.emplace_back(r.key.clientId, r.key.orderId);
        });
        book.ForEachUntransmittedChild(parent, [&](const OrderRecord& r) {
            indexed.emplace_back(r.key.clientId, r.key.orderId);
        });
        EXPECT_EQ(sorted(indexed), sorted(scanned)) << "children of " << parent;
    }
}

TEST(OrderBookTest, TheIndexOfWorkingOrdersAndChildrenFollowsEveryChange) {
    // Each step applies one change and gives the working count expected after it.
    struct Step {
        const char* what;
        OrderKey key;
        const char* status;  // null: left as it is
        const char* symbol;  // null: left as it is
        int parentId;        // -1: left as it is
        std::size_t working;
        const char* action = nullptr;  // null: left as it is
        int remaining = -1;            // -1: left as it is
        const char* oca = nullptr;     // null: left as it is
    };
    const Step steps[] = {
        {"new, no status yet", {0, 1}, nullptr, "IBM", -1, 0},
        {"submitted", {0, 1}, "Submitted", nullptr, -1, 1, "BUY", 100},
        {"another on IBM", {0, 2}, order_status::PRE_SUBMITTED, "IBM", -1, 2, "SELL", 50},
        {"partly filled", {0, 2}, nullptr, nullptr, -1, 2, nullptr, 20},
        {"it joins an OCA group", {0, 2}, nullptr, nullptr, -1, 2, nullptr, -1, "g1"},
        {"and leaves it", {0, 2}, nullptr, nullptr, -1, 2, nullptr, -1, ""},
        {"turned to a sell", {0, 1}, nullptr, nullptr, -1, 2, "sell"},
        {"another client's, same id", {7, 1}, "Submitted", "MSFT", -1, 3},
        {"a child not yet sent", {0, 3}, order_status::NOT_YET_TRANSMITTED, "IBM", 1, 3},
        {"a second child", {0, 4}, order_status::NOT_YET_TRANSMITTED, "IBM", 1, 3},
        {"another client's child", {7, 5}, order_status::NOT_YET_TRANSMITTED, "IBM", 1, 3},
        {"the first child sent", {0, 3}, "Submitted", nullptr, -1, 4},
        {"a modification moves it to MSFT", {0, 1}, nullptr, "MSFT", -1, 4},
        {"re-parented child", {0, 4}, nullptr, nullptr, 9, 4},
        {"filled", {0, 2}, order_status::FILLED, nullptr, -1, 3},
        {"cancelled", {7, 1}, order_status::CANCELLED, nullptr, -1, 2},
        {"error", {0, 3}, order_status::ERROR, nullptr, -1, 1},
        {"the error lifted", {0, 3}, "Submitted", nullptr, -1, 2},
        {"a child in error", {0, 4}, order_status::ERROR, nullptr, -1, 2},
        {"pending cancel still works", {0, 1}, order_status::PENDING_CANCEL, nullptr, -1, 2},
        {"an unknown client's", {UNKNOWN_OTHER_CLIENT, 6}, "Submitted", "IBM", -1, 3},
    };
    // Both ways the book changes a record: with a listener (before and after
    // compared) and without.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "no listener");
        // A limit of 1 makes finished records go during the run, so the index must lose their
        // entries too.
        OrderBook book(1);  // finished records go soon: their index entries with them
        Recorder recorder;
        if (listening) book.Listeners().add(&recorder);
        for (const Step& step : steps) {
            book.Change(step.key, OrderOrigin::Script, [&](OrderRecord& r) {
                if (step.status) r.status = step.status;
                if (step.symbol) {
                    r.contract.symbol = step.symbol;
                    r.contract.currency = "USD";
                }
                if (step.parentId >= 0) r.order.parentId = step.parentId;
                if (step.action) r.order.action = step.action;
                if (step.remaining >= 0) {
                    // Raises the total quantity when needed so remaining never exceeds it.
                    r.order.totalQuantity = std::max(r.order.totalQuantity, step.remaining);
                    r.remaining = step.remaining;
                }
                if (step.oca) r.order.ocaGroup = step.oca;
            });
            EXPECT_EQ(book.WorkingCount(), step.working) << step.what;
            expectIndexMatchesScan(book, step.what);
        }
        EXPECT_EQ(book.finishedCount(), 1u);  // one of the finished records went
        ASSERT_TRUE(book.Rekey({UNKNOWN_OTHER_CLIENT, 6}, {8, 6}));
        expectIndexMatchesScan(book, "rekeyed");
        std::set<std::pair<int, int>> onIbm;
        book.ForEachWorking("STK IBM USD", [&](const OrderRecord& r) { onIbm.emplace(r.key.clientId, r.key.orderId); });
        // What is left on IBM after the steps: child {0,3}, sent and working, and the rekeyed
        // {8,6}. Record 1 moved to MSFT, record 2 filled and record 4 is in error.
        EXPECT_EQ(onIbm, (std::set<std::pair<int, int>>{{0, 3}, {8, 6}}));
        if (listening) book.Listeners().remove(&recorder);
    }
}

TEST(OrderBookTest, LastErrorKeepsCodeAndTextApart) {
    OrderRecord r;
    EXPECT_EQ(r.lastErrorText(), "");
    r.lastError = {201, "Order rejected", false};
    // Code, then ". ", then text; a default record gives the empty string.
    EXPECT_EQ(r.lastErrorText(), "201. Order rejected");
    r.lastError = {202, "Order Canceled - reason:", true};
    // A bare error shows its text alone, without the code.
    EXPECT_EQ(r.lastErrorText(), "Order Canceled - reason:");
}

TEST(OrderBookTest, ForEachVisitsInOrderOfCreation) {
    OrderBook book;
    for (int id : {30, 10, 20}) setStatus(book, {0, id}, "Submitted");
    std::vector<int> ids;
    book.ForEach([&](const OrderRecord& r) { ids.push_back(r.key.orderId); });
    // Creation order, not order-id order.
    EXPECT_EQ(ids, (std::vector<int>{30, 10, 20}));
}

}  // namespace
}  // namespace ordrelay
