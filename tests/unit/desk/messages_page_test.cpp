/*
 * Checks MessagesPage, a list page with Message, Time and Repeat columns. AddMessage puts the
 * newest message on top and stamps it with the clock's time. A message equal to the top row merges
 * into it, raising the repeat count and updating the time. Rows beyond the MaxErrors setting are
 * dropped, and a highlighted message calls the highlight handler. The fixture sets the fixed
 * clock's time string and writes settings before building a page.
 */
#include "desk/messages_page.h"

#include <gtest/gtest.h>

#include "support/fixed_clock.h"

namespace ordrelay {
namespace {

using M = MessagesPage;

class MessagesPageTest : public ::testing::Test {
protected:
    testing::FixedClock clock;
    MemorySettings settings;
    int highlights = 0;

    // Lists the message column from the top row down, newest first.
    std::vector<std::string> texts(const MessagesPage& page) const {
        std::vector<std::string> out;
        for (int r = 0; r < page.RowCount(); ++r) out.push_back(page.CellText(r, M::ColMessage));
        return out;
    }
};

TEST_F(MessagesPageTest, TitlesIdentifierAndWidths) {
    MessagesPage page(clock, settings);
    EXPECT_EQ(page.controlId(), 14);
    EXPECT_EQ(page.columnTitles(), (std::vector<std::string>{"Message", "Time", "Repeat"}));
    EXPECT_EQ(page.defaultColumnWidths(), (std::vector<int>{ListPage::FULL_WIDTH, 100, 100}));
    // Zero with nothing set, which RowLimit shows means no limit.
    EXPECT_EQ(page.maxErrors(), 0);
}

TEST_F(MessagesPageTest, ConsecutiveRepeatsMerge) {
    MessagesPage page(clock, settings);
    clock.time = "10:00:00";
    page.AddMessage("A", false);
    EXPECT_EQ(page.CellText(0, M::ColTime), "10:00:00");
    // A first occurrence leaves the repeat cell empty, not "1".
    EXPECT_EQ(page.CellText(0, M::ColRepeat), "");
    clock.time = "10:00:01";
    page.AddMessage("A", false);
    clock.time = "10:00:02";
    page.AddMessage("A", false);
    ASSERT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.CellText(0, M::ColRepeat), "3");
    EXPECT_EQ(page.CellText(0, M::ColTime), "10:00:02");

    // Differs from the top row only by case, so it opens a new row.
    page.AddMessage("a", false);  // case-sensitive
    page.AddMessage("B", false);
    page.AddMessage("A", false);
    // Only the top row merges: after "B" the last "A" gets its own row, leaving the merged "A" at
    // the bottom.
    EXPECT_EQ(texts(page), (std::vector<std::string>{"A", "B", "a", "A"}));
    EXPECT_EQ(page.CellText(0, M::ColRepeat), "");
}

TEST_F(MessagesPageTest, RowLimit) {
    // Written before the page is built, so the page picks up the limit of 3 when constructed.
    settings.writeInt("Settings", "MaxErrors", 3);
    MessagesPage page(clock, settings);
    for (const char* t : {"1", "2", "3", "4"}) page.AddMessage(t, false);
    // The fourth message pushes out the oldest, "1".
    EXPECT_EQ(texts(page), (std::vector<std::string>{"4", "3", "2"}));
    page.AddMessage("4", false);  // a merge removes nothing
    EXPECT_EQ(page.RowCount(), 3);

    settings.writeInt("Settings", "MaxErrors", 2);
    // ApplyMaxErrors re-reads the limit and trims at once, keeping the two newest.
    page.ApplyMaxErrors(settings);
    EXPECT_EQ(texts(page), (std::vector<std::string>{"4", "3"}));

    settings.writeInt("Settings", "MaxErrors", 0);
    page.ApplyMaxErrors(settings);
    // A limit of 0 keeps everything: 2 old rows plus 50 new makes 52.
    for (int i = 0; i < 50; ++i) page.AddMessage(std::to_string(i), false);
    EXPECT_EQ(page.RowCount(), 52);
}

TEST_F(MessagesPageTest, HighlightCallsTheHandler) {
    MessagesPage page(clock, settings);
    page.AddMessage("quiet", true);  // no handler set: nothing to call
    page.setHighlightHandler([this] { ++highlights; });
    page.AddMessage("Connection established OK. Next Order Id=1", false);
    EXPECT_EQ(highlights, 0);
    page.AddMessage("ID=-1. Error 502. Couldn't connect to TWS.", true);
    // A merge into a highlighted row still calls the handler, so the two adds give 2 calls.
    page.AddMessage("ID=-1. Error 502. Couldn't connect to TWS.", true);  // merged, still highlighted
    EXPECT_EQ(highlights, 2);
}

TEST_F(MessagesPageTest, RepeatCountReadsLeniently) {
    MessagesPage page(clock, settings);
    page.AddMessage("A", false);
    page.SetCellText(0, M::ColRepeat, "junk");
    // The non-numeric repeat cell counts as one occurrence, so this merge writes "2".
    page.AddMessage("A", false);
    EXPECT_EQ(page.CellText(0, M::ColRepeat), "2");
}

}  // namespace
}  // namespace ordrelay
