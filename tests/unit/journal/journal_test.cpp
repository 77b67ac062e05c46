#include "journal/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempFolder;
using namespace std::chrono_literals;

struct LogLine {
    std::string text;
    bool highlight;
};

// A journal in a throw-away folder whose log lines are kept.
class JournalFixture : public ::testing::Test {
protected:
    Journal::Options options() {
        Journal::Options o;
        o.path = dir.file("data/Ordrelay/journal.sqlite3");
        o.retryInterval = 5ms;
        o.writeBusyTimeoutMs = 20;
        return o;
    }
    std::unique_ptr<Journal> make(Journal::Options o) {
        return std::make_unique<Journal>(std::move(o), [this](const std::string& t, bool h) { log.push_back({t, h}); });
    }
    // Turns the loop until `done` holds (the writer reports at a turn's end).
    bool turnUntil(Journal& j, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            j.EndTurn();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::vector<std::string> storedNames(const std::string& path) {
        JournalStore reader;
        std::vector<std::string> names;
        if (reader.openReadOnly(path, 500).status != JournalStore::OpenStatus::Ok) return names;
        reader.query({}, [&](const StoredEntry& s) {
            names.push_back(s.entry.name);
            return true;
        });
        return names;
    }

    static JournalEntry entry(std::string name, std::int64_t time = JournalNowUs()) {
        JournalEntry e;
        e.timeUs = time;
        e.kind = EntryKind::Tws;
        e.name = std::move(name);
        return e;
    }
    static RowChange row(int id, std::int64_t position, bool inserted, std::string status) {
        RowChange c;
        c.table = JournalTable::PendingOrders;
        c.orderId = id;
        c.timeUs = JournalNowUs();
        c.position = position;
        c.inserted = inserted;
        c.cells = {std::to_string(id), "BUY", std::move(status)};
        return c;
    }

    TempFolder dir;
    std::vector<LogLine> log;
};

TEST_F(JournalFixture, WhatIsWaitedForIsStoredAndComesBackAtTheNextStart) {
    const std::int64_t today = LocalMidnightUs(JournalNowUs());
    {
        auto j = make(options());
        RestoredState restored;
        ASSERT_TRUE(j->Start(today, "", restored));
        EXPECT_TRUE(restored.pendingOrders.empty());
        j->Add(entry("PlaceOrder"));
        j->AddRowChange(row(1000, 1, true, "PreSubmitted"));
        j->NoteOrderId(1000);
        EXPECT_TRUE(j->WaitWritten(5s));
        // Before the writer stops: another program reads it.
        EXPECT_THAT(storedNames(j->path()), ElementsAre("PlaceOrder"));
        j->AddRowChange(row(1000, 2, false, "Submitted"));
        j->AddRowChange(row(1001, 2, true, "NotYetTransmitted"));
        j->NoteOrderId(1001);
    }  // what is still collected is written on the way out
    EXPECT_TRUE(log.empty());

    auto j = make(options());
    RestoredState restored;
    ASSERT_TRUE(j->Start(today, "", restored));
    ASSERT_EQ(restored.pendingOrders.size(), 2u);
    EXPECT_THAT(restored.pendingOrders[0].cells, ElementsAre("1000", "BUY", "Submitted"));
    EXPECT_EQ(restored.pendingOrders[1].orderId, 1001);
    EXPECT_EQ(restored.highestOrderId, 1001);
    EXPECT_EQ(restored.nextPosition, 3);
}

TEST_F(JournalFixture, AWaitEndsTheHoldOfABatchAndWhatIsHeldIsWrittenOnTheWayOut) {
    Journal::Options o = options();
    o.groupDelay = std::chrono::hours(1);  // held for good unless someone waits
    {
        auto j = make(o);
        RestoredState restored;
        ASSERT_TRUE(j->Start(0, "", restored));
        j->Add(entry("reqCurrentTime"));
        j->EndTurn();
        j->Add(entry("PlaceOrder"));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(j->WaitWritten(30s));  // an id a script gets back is not held
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
        EXPECT_THAT(storedNames(j->path()), ElementsAre("reqCurrentTime", "PlaceOrder"));
        j->Add(entry("orderStatus"));
        j->EndTurn();
    }
    EXPECT_THAT(storedNames(o.path), ElementsAre("reqCurrentTime", "PlaceOrder", "orderStatus"));
}

// Retention and the rows of earlier days: a finished order's row goes at
// the next start; one of ours still pending comes back, and its entries
// (which say it is ours) stay past the retention while its row does.
TEST_F(JournalFixture, OldEntriesAndRowsGoAtStartButNotThoseOfOrdersStillPending) {
    const std::int64_t now = JournalNowUs();
    const std::int64_t day = 86400LL * 1000000;
    {
        Journal::Options keepAll = options();
        keepAll.daysKept = 0;
        auto j = make(keepAll);
        RestoredState restored;
        ASSERT_TRUE(j->Start(0, "", restored));
        j->Add(entry("forty days ago", now - 40 * day));
        JournalEntry placed = entry("placeOrder", now - 40 * day);
        placed.kind = EntryKind::Request;
        placed.orderId = 6;
        j->Add(placed);
        j->Add(entry("two days ago", now - 2 * day));
        j->Add(entry("now", now));
        RowChange finished = row(5, 1, true, "Filled");
        finished.timeUs = now - 2 * day;
        j->AddRowChange(finished);
        RowChange pending = row(6, 2, true, "NotYetTransmitted");
        pending.timeUs = now - 40 * day;
        j->AddRowChange(pending);
        ASSERT_TRUE(j->WaitWritten(5s));
    }
    EXPECT_EQ(storedNames(options().path).size(), 4u);
    Journal::Options o = options();
    o.daysKept = 30;
    o.removeChunk = 1;  // several rounds of the sweep
    {
        auto j = make(o);
        RestoredState restored;
        ASSERT_TRUE(j->Start(LocalMidnightUs(now), "", restored));
        ASSERT_EQ(restored.pendingOrders.size(), 1u);  // the finished one was last changed before today
        EXPECT_EQ(restored.pendingOrders[0].orderId, 6);
        EXPECT_TRUE(restored.pendingOrders[0].placedHere);
        ASSERT_TRUE(turnUntil(*j, [&] { return storedNames(o.path).size() == 3; }));
    }
    EXPECT_THAT(storedNames(o.path), ElementsAre("placeOrder", "two days ago", "now"));
    // Rows from before the day are forgotten, so they do not come back even
    // when the day of the restart is an earlier one; the pending one stays.
    auto j = make(options());
    RestoredState restored;
    ASSERT_TRUE(j->Start(0, "", restored));
    ASSERT_EQ(restored.pendingOrders.size(), 1u);
    EXPECT_EQ(restored.pendingOrders[0].orderId, 6);
}

// The size bound on a real file: past it the oldest day goes first, then
// the next; today's entries, the rows a restart brings back and the id mark
// stay whatever the size.
TEST_F(JournalFixture, PastItsBoundTheOldestDaysGoButNeverTodayNorWhatARestartNeeds) {
    const std::int64_t now = JournalNowUs();
    const std::int64_t today = LocalMidnightUs(now);
    const std::int64_t day = 86400LL * 1000000;
    const std::string detail(1000, 'x');
    auto many = [&](Journal& j, const std::string& name, std::int64_t time) {
        for (int i = 0; i < 200; ++i) {
            JournalEntry e = entry(name, time + i);
            e.detail = detail;
            j.Add(std::move(e));
        }
    };
    Journal::Options unbounded = options();
    unbounded.maxBytes = 0;
    {
        auto j = make(unbounded);
        RestoredState restored;
        ASSERT_TRUE(j->Start(today, "", restored));
        many(*j, "three days ago", today - 3 * day + 3600LL * 1000000);
        many(*j, "two days ago", today - 2 * day + 3600LL * 1000000);
        many(*j, "today", now);
        j->AddRowChange(row(1000, 1, true, "Submitted"));
        j->NoteOrderId(1234);
        ASSERT_TRUE(j->WaitWritten(5s));
    }
    auto count = [&](const std::string& name) {
        const auto names = storedNames(unbounded.path);
        return std::count(names.begin(), names.end(), name);
    };
    ASSERT_EQ(count("three days ago"), 200);
    JournalStore reader;
    ASSERT_EQ(reader.openReadOnly(unbounded.path, 500).status, JournalStore::OpenStatus::Ok);
    const std::int64_t full = reader.usedBytes();
    reader.close();

    // A bound that the oldest day's going brings the journal under.
    Journal::Options o = options();
    o.maxBytes = full - 100 * 1024;
    o.sizeCheckInterval = 0ms;
    o.removeChunk = 64;  // the day goes in several rounds
    {
        auto j = make(o);
        RestoredState restored;
        ASSERT_TRUE(j->Start(today, "", restored));
        ASSERT_TRUE(turnUntil(*j, [&] { return !log.empty(); }));
        EXPECT_EQ(restored.highestOrderId, 1234);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0].text, HasSubstr("over its bound"));
    EXPECT_THAT(log[0].text, HasSubstr("(" + [&] {
                                           char d[16];
                                           const std::time_t t = (today - 3 * day + 3600LL * 1000000) / 1000000;
                                           std::tm tm{};
                                           localtime_r(&t, &tm);
                                           std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
                                           return std::string(d);
                                       }() + ", 200)"));
    EXPECT_EQ(count("three days ago"), 0);
    EXPECT_EQ(count("two days ago"), 200);
    EXPECT_EQ(count("today"), 200);

    // A bound today's entries alone are over: every earlier day goes, today stays, said once.
    log.clear();
    o.maxBytes = 1;
    {
        auto j = make(o);
        RestoredState restored;
        ASSERT_TRUE(j->Start(today, "", restored));
        ASSERT_TRUE(turnUntil(*j, [&] { return log.size() == 2; }));
        j->Add(entry("today"));
        ASSERT_TRUE(j->WaitWritten(5s));
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[1].text, HasSubstr("today's entries alone; they are kept"));
    EXPECT_EQ(count("two days ago"), 0);
    EXPECT_EQ(count("today"), 201);
    auto j = make(unbounded);
    RestoredState restored;
    ASSERT_TRUE(j->Start(today, "", restored));
    EXPECT_EQ(restored.highestOrderId, 1234);
    ASSERT_EQ(restored.pendingOrders.size(), 1u);
    EXPECT_EQ(restored.pendingOrders[0].orderId, 1000);
}

TEST_F(JournalFixture, DamagedFileIsMovedAsideAndANewOneBegun) {
    Journal::Options o = options();
    std::filesystem::create_directories(std::filesystem::path(o.path).parent_path());
    std::ofstream(o.path) << std::string(4096, '\x7f');
    auto j = make(o);
    RestoredState restored;
    ASSERT_TRUE(j->Start(0, "", restored));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].highlight);
    EXPECT_THAT(log[0].text, HasSubstr("moved aside as " + o.path + ".corrupt-"));
    EXPECT_THAT(log[0].text, HasSubstr("a new journal begun"));
    j->Add(entry("after"));
    ASSERT_TRUE(j->WaitWritten(5s));
    EXPECT_THAT(storedNames(o.path), ElementsAre("after"));
}

TEST_F(JournalFixture, AFileThatCannotBeMadeCostsOneLineAndNothingWaits) {
    Journal::Options o = options();
    std::ofstream(dir.file("data")) << "a file where the folder should be";
    auto j = make(o);
    RestoredState restored;
    EXPECT_FALSE(j->Start(0, "", restored));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].highlight);
    EXPECT_THAT(log[0].text, HasSubstr("Journal: cannot write " + o.path));
    EXPECT_THAT(log[0].text, HasSubstr("trading goes on"));
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        j->Add(entry("lost"));
        EXPECT_FALSE(j->WaitWritten(5s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(JournalFixture, ALockedFileCostsOneLineAndWritingResumesWithNothingLost) {
    Journal::Options o = options();
    o.maxWaiting = 1000;
    auto j = make(o);
    RestoredState restored;
    ASSERT_TRUE(j->Start(0, "", restored));
    int resyncs = 0;
    j->SetResyncHandler([&] { ++resyncs; });

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(o.path.c_str(), &other), SQLITE_OK);
    // The writer may still hold the lock for a moment after Start: wait for it.
    sqlite3_busy_timeout(other, 60000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    j->Add(entry("while locked 1"));
    EXPECT_FALSE(j->WaitWritten(5s));
    j->Add(entry("while locked 2"));
    ASSERT_TRUE(turnUntil(*j, [&] { return !log.empty(); }));
    EXPECT_TRUE(log[0].highlight);
    EXPECT_THAT(log[0].text, HasSubstr("is locked by another program"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_TRUE(turnUntil(*j, [&] { return log.size() == 2; }));
    EXPECT_EQ(log[1].text, "Journal: writing again");
    EXPECT_FALSE(log[1].highlight);
    EXPECT_TRUE(j->WaitWritten(5s));
    EXPECT_THAT(storedNames(o.path), ElementsAre("while locked 1", "while locked 2"));
    EXPECT_EQ(resyncs, 0);  // no row change was lost
}

TEST_F(JournalFixture, ASlowDiskCostsOneTimeoutNotOnePerCall) {
    Journal::Options o = options();
    o.writeBusyTimeoutMs = 60000;  // the writer waits for the lock a long time
    auto j = make(o);
    RestoredState restored;
    ASSERT_TRUE(j->Start(0, "", restored));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(o.path.c_str(), &other), SQLITE_OK);
    // The writer may still hold the lock for a moment after Start: wait for it.
    sqlite3_busy_timeout(other, 60000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    j->Add(entry("first"));
    EXPECT_FALSE(j->WaitWritten(20ms));
    j->Add(entry("second"));
    // Returns at once: a wait would last until the writer gave up on the lock.
    EXPECT_FALSE(j->WaitWritten(600s));
    j->EndTurn();
    EXPECT_TRUE(log.empty());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(turnUntil(*j, [&] { return j->committedEntries() == 2; }));
    j->Add(entry("third"));
    EXPECT_TRUE(j->WaitWritten(60s));  // caught up: waits again
    EXPECT_THAT(storedNames(o.path), ElementsAre("first", "second", "third"));
}

TEST_F(JournalFixture, WhatOverflowsWhileLockedIsCountedAndTheRowsWrittenAgain) {
    Journal::Options o = options();
    o.maxWaiting = 10;
    auto j = make(o);
    RestoredState restored;
    ASSERT_TRUE(j->Start(0, "", restored));
    int resyncs = 0;
    j->SetResyncHandler([&] {
        ++resyncs;
        RowChange clear;
        clear.op = RowChange::Op::Clear;
        j->AddRowChange(clear);
        j->AddRowChange(row(7, 1, true, "Submitted"));
    });

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(o.path.c_str(), &other), SQLITE_OK);
    // The writer may still hold the lock for a moment after Start: wait for it.
    sqlite3_busy_timeout(other, 60000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 12; ++i) j->Add(entry("dropped"));
    j->AddRowChange(row(6, 1, true, "Submitted"));
    ASSERT_TRUE(turnUntil(*j, [&] { return !log.empty(); }));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    j->Add(entry("kept"));
    ASSERT_TRUE(turnUntil(*j, [&] { return log.size() == 2 && resyncs == 1; }));
    EXPECT_EQ(log[1].text, "Journal: writing again; 12 entries could not be kept");
    ASSERT_TRUE(j->WaitWritten(5s));
    EXPECT_THAT(storedNames(o.path), ElementsAre("kept"));
    j.reset();
    auto again = make(options());
    ASSERT_TRUE(again->Start(0, "", restored));
    ASSERT_EQ(restored.pendingOrders.size(), 1u);
    EXPECT_EQ(restored.pendingOrders[0].orderId, 7);
}

}  // namespace
}  // namespace ordrelay
