#include "desk/order_book.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        told.push_back({before != nullptr, before ? before->status : std::string(), after.status, after.key});
    }
    void orderDropped(const OrderRecord& record) override { dropped.push_back(record.key.orderId); }
    std::vector<Told> told;
    std::vector<int> dropped;
};

void setStatus(OrderBook& book, OrderKey key, const char* status) {
    book.Change(key, OrderOrigin::Script, [&](OrderRecord& r) { r.status = status; });
}

TEST(OrderBookTest, ListenersHearEachChangeWithTheRecordBeforeAndAfter) {
    OrderBook book;
    Recorder recorder;
    book.Listeners().add(&recorder);
    setStatus(book, {0, 7}, order_status::PRE_SUBMITTED);
    setStatus(book, {0, 7}, "Submitted");
    setStatus(book, {0, 7}, "Submitted");  // no change, nothing told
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
    EXPECT_EQ(book.Find(7)->key.clientId, 5);
    EXPECT_EQ(book.FindOwn(7), nullptr);
    setStatus(book, {0, 7}, order_status::PRE_SUBMITTED);
    EXPECT_EQ(book.size(), 2u);
    EXPECT_EQ(book.Find(7)->key.clientId, 0);
    EXPECT_EQ(book.Find(7)->status, "PreSubmitted");
    EXPECT_EQ(book.Find(OrderKey{5, 7})->status, "Submitted");
}

TEST(OrderBookTest, OwnClientIdNamesOurs) {
    OrderBook book;
    book.SetOwnClientId(3);
    setStatus(book, {0, 9}, "Submitted");
    setStatus(book, {3, 9}, "Filled");
    EXPECT_EQ(book.Find(9)->status, "Filled");
    EXPECT_EQ(book.FindOwn(9)->key.clientId, 3);
}

TEST(OrderBookTest, PastTheLimitTheOldestFinishedRecordsGoFirst) {
    OrderBook book(2);
    Recorder recorder;
    book.Listeners().add(&recorder);
    setStatus(book, {0, 1}, "Submitted");
    setStatus(book, {0, 2}, order_status::FILLED);
    setStatus(book, {0, 3}, order_status::CANCELLED);
    setStatus(book, {0, 4}, "Submitted");
    EXPECT_EQ(book.size(), 4u);
    setStatus(book, {0, 1}, order_status::FILLED);  // the oldest, finished last: 2 goes
    EXPECT_EQ(recorder.dropped, std::vector<int>{2});
    EXPECT_EQ(book.Find(2), nullptr);
    EXPECT_NE(book.Find(1), nullptr);
    setStatus(book, {0, 5}, order_status::FILLED);
    EXPECT_EQ(recorder.dropped, (std::vector<int>{2, 1}));
    EXPECT_NE(book.Find(4), nullptr);  // working orders stay, whatever their number
    EXPECT_EQ(book.finishedCount(), 2u);
    book.Listeners().remove(&recorder);
}

TEST(OrderBookTest, ARecordOfAnUnknownClientMovesToTheClientTwsNames) {
    OrderBook book;
    setStatus(book, {UNKNOWN_OTHER_CLIENT, 4}, "Submitted");
    EXPECT_TRUE(book.Rekey({UNKNOWN_OTHER_CLIENT, 4}, {8, 4}));
    EXPECT_EQ(book.Find(OrderKey{UNKNOWN_OTHER_CLIENT, 4}), nullptr);
    EXPECT_EQ(book.Find(4)->key.clientId, 8);
    EXPECT_EQ(book.size(), 1u);
}

TEST(OrderBookTest, LastErrorKeepsCodeAndTextApart) {
    OrderRecord r;
    EXPECT_EQ(r.lastErrorText(), "");
    r.lastError = {201, "Order rejected", false};
    EXPECT_EQ(r.lastErrorText(), "201. Order rejected");
    r.lastError = {202, "Order Canceled - reason:", true};
    EXPECT_EQ(r.lastErrorText(), "Order Canceled - reason:");
}

TEST(OrderBookTest, ForEachVisitsInOrderOfCreation) {
    OrderBook book;
    for (int id : {30, 10, 20}) setStatus(book, {0, id}, "Submitted");
    std::vector<int> ids;
    book.ForEach([&](const OrderRecord& r) { ids.push_back(r.key.orderId); });
    EXPECT_EQ(ids, (std::vector<int>{30, 10, 20}));
}

}  // namespace
}  // namespace ordrelay
