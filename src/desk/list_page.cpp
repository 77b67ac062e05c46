/*
 * Implements the row storage, change notices and rowData lookup of a list page. Every row change
 * tells listeners "about to" first, then changes the store, calls the subclass hook, bumps the
 * revision and tells them "done". The rowData-to-first-row map is updated in place when rows
 * change at the end. Any other change marks it stale, and FindRowByData rebuilds it on the next
 * lookup. The titles split at construction fix how many cells each row gets.
 */
#include "desk/list_page.h"

#include <algorithm>

#include "desk/desk_format.h"

namespace ordrelay {

namespace {

// Returned by reference for cells that do not exist, so it must outlive the call; a local would
// dangle.
const std::string EMPTY_TEXT;

}  // namespace

ListPage::ListPage(int controlId, std::string_view titles) : controlId_(controlId) {
    // Every comma starts a new column, empty pieces included.
    std::size_t start = 0;
    while (true) {
        std::size_t comma = titles.find(',', start);
        // When no comma is left, npos as the length takes the rest of the string. For example,
        // "A,,B" gives "A", "" and "B", and an empty list gives one empty title.
        titles_.emplace_back(titles.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    defaultWidths_.assign(titles_.size(), DEFAULT_COLUMN_WIDTH);
    defaultSamples_.assign(titles_.size(), std::string());
}

ListPage::~ListPage() = default;

void ListPage::setDefaultColumnWidth(int column, int width, std::string_view sample) {
    if (column < 0 || column >= columnCount()) return;
    defaultWidths_[static_cast<std::size_t>(column)] = width;
    defaultSamples_[static_cast<std::size_t>(column)] = std::string(sample);
}

void ListPage::fitColumnsToTitles() { defaultWidths_.assign(titles_.size(), FIT_WIDTH); }

std::string_view ListPage::defaultColumnSample(int column) const {
    if (column < 0 || column >= columnCount()) return {};
    return defaultSamples_[static_cast<std::size_t>(column)];
}

void ListPage::addListener(ListPageListener* listener) { listeners_.add(listener); }

void ListPage::removeListener(ListPageListener* listener) { listeners_.remove(listener); }

int ListPage::InsertRow(int index, std::string_view firstCell) {
    const int count = RowCount();
    // Index 7 on a 3-row page becomes 3, an append; index -2 becomes 0.
    index = std::clamp(index, 0, count);
    notify([&](ListPageListener& l) { l.rowAboutToBeInserted(*this, index); });

    ListRow row;
    row.cells.resize(titles_.size());
    if (!row.cells.empty()) row.cells[0] = std::string(firstCell);
    rows_.insert(index, std::move(row));
    rowAdded(index);

    if (index == count) {
        // Appended: it is the first row with data 0 only if no earlier one has it.
        if (indexValid_) firstRowByData_.try_emplace(0, index);
    } else {
        // Inserting before the end shifts every later row down by one, so the stored positions
        // would be off.
        indexValid_ = false;
    }
    ++revision_;
    notify([&](ListPageListener& l) { l.rowInserted(*this, index); });
    return index;
}

void ListPage::SetCellText(int row, int column, std::string_view text) {
    if (!validRow(row) || column < 0 || column >= columnCount()) return;
    std::string& cell = rows_.at(row).cells[static_cast<std::size_t>(column)];
    // Equal text leaves the revision alone and sends no cellChanged, as the listener contract
    // promises.
    if (cell == text) return;
    cell.assign(text);
    ++revision_;
    notify([&](ListPageListener& l) { l.cellChanged(*this, row, column); });
}

const std::string& ListPage::CellText(int row, int column) const {
    if (!validRow(row) || column < 0 || column >= columnCount()) return EMPTY_TEXT;
    return rows_.at(row).cells[static_cast<std::size_t>(column)];
}

void ListPage::SetRowData(int row, int value) {
    if (!validRow(row)) return;
    int& data = rows_.at(row).data;
    const int old = data;
    if (old == value) return;
    data = value;
    // A stale map is rebuilt from the rows on the next lookup, so there is nothing to patch.
    if (!indexValid_) return;

    auto it = firstRowByData_.find(old);
    if (it != firstRowByData_.end() && it->second == row) {
        // This row was the first holding the old value; a later row may hold
        // it too. Only the last row is known to have no successor.
        if (row == RowCount() - 1)
            firstRowByData_.erase(it);
        else {
            indexValid_ = false;
            return;
        }
    }
    // An existing entry wins unless this row comes earlier. For example, if value 5 is recorded at
    // row 8 and row 3 is set to 5, the entry becomes 3.
    auto [pos, inserted] = firstRowByData_.try_emplace(value, row);
    if (!inserted && pos->second > row) pos->second = row;
}

int ListPage::RowData(int row) const { return validRow(row) ? rows_.at(row).data : 0; }

void ListPage::DeleteRow(int row) {
    if (!validRow(row)) return;
    notify([&](ListPageListener& l) { l.rowAboutToBeDeleted(*this, row); });

    // Removing the last row shifts no index. Its entry, if it points at this row, belongs to no
    // other row and can simply go.
    const bool last = row == RowCount() - 1;
    if (indexValid_) {
        if (last) {
            auto it = firstRowByData_.find(rows_.at(row).data);
            if (it != firstRowByData_.end() && it->second == row) firstRowByData_.erase(it);
        } else {
            indexValid_ = false;
        }
    }
    rows_.erase(row);
    rowErased(row);
    ++revision_;
    notify([&](ListPageListener& l) { l.rowDeleted(*this, row); });
}

// The listeners are told even when the page is already empty. An empty map is exact for an empty
// page, so the index is valid again.
void ListPage::ClearRows() {
    notify([&](ListPageListener& l) { l.rowsAboutToBeCleared(*this); });
    rows_.clear();
    firstRowByData_.clear();
    indexValid_ = true;
    rowsErased();
    ++revision_;
    notify([&](ListPageListener& l) { l.rowsCleared(*this); });
}

void ListPage::rebuildIndex() const {
    firstRowByData_.clear();
    firstRowByData_.reserve(static_cast<std::size_t>(rows_.size()));
    // Rows are visited in order and try_emplace keeps the first row seen for each value.
    rows_.visitFrom(0, [this](int row, const ListRow& r) {
        firstRowByData_.try_emplace(r.data, row);
        return true;
    });
    indexValid_ = true;
}

int ListPage::FindRowByData(int value) const {
    // The method is const but may rebuild the mutable index.
    if (!indexValid_) rebuildIndex();
    auto it = firstRowByData_.find(value);
    return it == firstRowByData_.end() ? -1 : it->second;
}

int ListPage::FindRowByText(std::string_view text, int start) const {
    int found = -1;
    // A start of -1 or below scans from row 0, and start 4 scans from row 5. Rows whose first cell
    // is missing or differs return true, and a match records its row in found.
    rows_.visitFrom(start < -1 ? 0 : start + 1, [&](int row, const ListRow& r) {
        if (r.cells.empty() || !equalsIgnoreCase(r.cells[0], text)) return true;
        found = row;
        return false;
    });
    return found;
}

}  // namespace ordrelay
