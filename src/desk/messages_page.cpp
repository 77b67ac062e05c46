/*
 * Keeps the message log on a list page with the newest line at row 0. A text equal to row 0's
 * merges into that row, raising its repeat count and renewing its time. Any other text inserts a
 * new top row and drops the bottom row once the limit is passed. After each line, the highlight
 * handler runs if asked for and the log listeners are told.
 */
#include "desk/messages_page.h"

#include <climits>

#include "desk/desk_format.h"

namespace ordrelay {

MessagesPage::MessagesPage(const Clock& clock, const Settings& settings)
    : ListPage(CONTROL_ID, TITLES), clock_(clock) {
    setDefaultColumnWidth(ColMessage, FULL_WIDTH);
    ApplyMaxErrors(settings);
}

void MessagesPage::AddMessage(const std::string& text, bool highlight, int id, int code) {
    if (RowCount() > 0 && CellText(0, ColMessage) == text) {
        // A row added once has an empty Repeat cell; a count of 0 stands for one, so the second
        // occurrence shows 2.
        int n = readInt(CellText(0, ColRepeat));
        if (n == 0) n = 1;
        // At INT_MAX the count stays put instead of overflowing.
        SetCellText(0, ColRepeat, formatInt(n < INT_MAX ? n + 1 : n));
        SetCellText(0, ColTime, clock_.timeText());
    } else {
        InsertRow(0, text);
        SetCellText(0, ColTime, clock_.timeText());
        // Each add inserts exactly one row, so dropping one bottom row keeps the page at the
        // limit.
        if (maxErrors_ > 0 && RowCount() > maxErrors_) DeleteRow(RowCount() - 1);
    }
    if (highlight && highlight_) highlight_();
    logListeners_.notify([&](MessageLogListener& l) { l.messageLogged(id, code, text, highlight); });
}

void MessagesPage::ApplyMaxErrors(const Settings& settings) {
    maxErrors_ = settings.readInt(settings_keys::SECTION, settings_keys::MAX_ERRORS,
                                  settings_keys::DEFAULT_MAX_ERRORS);
    trimTo(maxErrors_);
}

void MessagesPage::trimTo(int limit) {
    // A limit of 0 or below means no limit.
    if (limit <= 0) return;
    while (RowCount() > limit) DeleteRow(RowCount() - 1);
}

}  // namespace ordrelay
