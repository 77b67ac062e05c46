/*
 * Checks that the order story reader answers each read through a callback on a thread other than
 * the caller's. The answer holds the journal lines of one order, in time order, and a journal that
 * does not exist gives an empty story that is not busy. A second test fills the reader's queue.
 * One read holds the worker, MAX_WAITING more may wait, and every read beyond those is answered
 * busy at once on the caller's thread. Destroying the reader while reads are still waiting must
 * return without hanging.
 */
#include "journal/order_story_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "journal/journal_store.h"
#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

// A journal on disk with two entries of order 6 and one of order 5.
std::string journalWithTwoOrders(const TempFolder& dir) {
    const std::string path = dir.file("journal.sqlite3");
    JournalStore store;
    EXPECT_EQ(store.openForWriting(path, 100).status, JournalStore::OpenStatus::Ok);
    JournalEntry e;
    e.kind = EntryKind::Request;
    e.timeUs = 1000;
    e.orderId = 5;
    e.name = "placeOrder";
    // placed and cancelled are copies of e, so all three entries share the kind Request. Only
    // their time, order id and name differ.
    JournalEntry placed = e;
    placed.timeUs = 2000;
    placed.orderId = 6;
    JournalEntry cancelled = placed;
    cancelled.timeUs = 3000;
    cancelled.name = "cancelOrder";
    EXPECT_TRUE(store.append({e, placed, cancelled}, {}, 6).ok());
    return path;
}

TEST(OrderStoryReaderTest, ReadsTheOrdersLinesOnItsOwnThread) {
    TempFolder dir;
    OrderStoryReader reader(journalWithTwoOrders(dir));
    std::promise<std::pair<std::thread::id, OrderStoryReader::Story>> answered;
    reader.read(6, [&](OrderStoryReader::Story story) {
        answered.set_value({std::this_thread::get_id(), std::move(story)});
    });
    // get() blocks until the callback has run. So the checks below see the id of the thread the
    // callback ran on, and the story it was given.
    auto [thread, story] = answered.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id()) << "the disk is read off the caller's thread";
    EXPECT_FALSE(story.busy);
    // The order-5 entry must be left out. Only the two order-6 entries come back, placeOrder at
    // time 2000 before cancelOrder at 3000.
    ASSERT_EQ(story.lines.size(), 2u);
    EXPECT_THAT(story.lines[0], HasSubstr("placeOrder"));
    EXPECT_THAT(story.lines[1], HasSubstr("cancelOrder"));

    // No journal (yet) is an empty story, not an error.
    OrderStoryReader none(dir.file("none.sqlite3"));
    std::promise<OrderStoryReader::Story> empty;
    none.read(6, [&](OrderStoryReader::Story s) { empty.set_value(std::move(s)); });
    const auto s = empty.get_future().get();
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.lines.empty());
}

TEST(OrderStoryReaderTest, TooManyWaitingAreAnsweredBusyAndStoppingDropsTheRest) {
    TempFolder dir;
    const std::string path = journalWithTwoOrders(dir);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    int answered = 0, busy = 0;
    {
        OrderStoryReader reader(path);
        // The first read holds the reader's thread until released.
        reader.read(6, [&](OrderStoryReader::Story) {
            holding.set_value();
            released.wait_for(std::chrono::seconds(10));  // not forever, should it be answered inline
        });
        holding.get_future().wait();
        // With the worker held, MAX_WAITING + 3 reads arrive. MAX_WAITING of them fit in the
        // queue, and the 3 beyond it are answered busy.
        for (std::size_t i = 0; i < OrderStoryReader::MAX_WAITING + 3; ++i)
            reader.read(6, [&](OrderStoryReader::Story s) { s.busy ? ++busy : ++answered; });
        EXPECT_EQ(busy, 3) << "answered at once, on the caller's thread";
        release.set_value();
        // Going away with reads waiting answers none of them and does not hang.
    }
    EXPECT_EQ(busy, 3);
    // Queued reads may run after the release or be dropped when the reader goes away, so only an
    // upper bound on the answered count can be checked.
    EXPECT_LE(answered, static_cast<int>(OrderStoryReader::MAX_WAITING));
}

}  // namespace
}  // namespace ordrelay
