// The data of one report-style list: rows of text cells under titled
// columns, each row carrying one integer (rowData); listeners (the views) are
// told of every change. A page of typed records (record_page.h) renders its
// cells from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desk/list_page_listener.h"
#include "desk/listener_list.h"
#include "desk/row_store.h"

namespace ordrelay {

class ListPage {
public:
    // Default width of a column that spans the whole page (the messages text).
    static constexpr int FULL_WIDTH = -1;
    // As wide as the title, or as the column's sample text when that is wider.
    static constexpr int FIT_WIDTH = -2;
    // What the columns before it leave of the page, but wide enough to read a
    // sentence (the order table's Last Error).
    static constexpr int REST_WIDTH = -3;
    static constexpr int DEFAULT_COLUMN_WIDTH = 100;
    // Sample text of account columns: TWS's account codes are this long.
    static constexpr const char* ACCOUNT_SAMPLE = "DU1234567";

    // `controlId` names the stored layout; `titles` is the comma-separated
    // column title list.
    ListPage(int controlId, std::string_view titles);
    virtual ~ListPage();

    ListPage(const ListPage&) = delete;
    ListPage& operator=(const ListPage&) = delete;

    int controlId() const { return controlId_; }
    int columnCount() const { return static_cast<int>(titles_.size()); }
    const std::vector<std::string>& columnTitles() const { return titles_; }
    // Width before any stored layout applies: pixels, FULL_WIDTH, FIT_WIDTH or REST_WIDTH.
    const std::vector<int>& defaultColumnWidths() const { return defaultWidths_; }
    // The widest text a FIT_WIDTH column commonly shows; empty when the title is wider.
    std::string_view defaultColumnSample(int column) const;

    // Listeners are not owned; remove one before it dies. One may add or
    // remove listeners (itself too) while it is being told; see ListenerList.
    void addListener(ListPageListener* listener);
    void removeListener(ListPageListener* listener);

    int RowCount() const { return rows_.size(); }
    // Index is clamped to [0, RowCount()]; returns the new row's index. The
    // other cells are empty and rowData is 0.
    int InsertRow(int index, std::string_view firstCell);
    // Out-of-range rows or columns are ignored / read as empty text.
    void SetCellText(int row, int column, std::string_view text);
    const std::string& CellText(int row, int column) const;
    void SetRowData(int row, int value);
    int RowData(int row) const;  // 0 for a row that does not exist
    void DeleteRow(int row);
    void ClearRows();

    // How many changes of its rows and cells the page has made since it was
    // made, each as it is told to the listeners: whether an event changed
    // anything is a question of this count, not of who listens.
    std::uint64_t Revision() const { return revision_; }

    // First row whose rowData equals value, or -1.
    int FindRowByData(int value) const;
    // First row after `start` (-1 = from the top) whose first cell equals
    // text as a whole, ignoring letter case; -1 when none. No wrap-around.
    int FindRowByText(std::string_view text, int start = -1) const;

protected:
    // Told as rows come and go (after the row is in place, after it is gone,
    // after every row is gone, each before the listeners hear of it), so a
    // page that keeps something per row keeps it in step.
    virtual void rowAdded(int /*row*/) {}
    virtual void rowErased(int /*row*/) {}
    virtual void rowsErased() {}

    void setDefaultColumnWidth(int column, int width, std::string_view sample = {});
    // Every column FIT_WIDTH, the set ones as given.
    void fitColumnsToTitles();

private:
    bool validRow(int row) const { return row >= 0 && row < RowCount(); }
    template <typename F>
    void notify(F&& tell) {
        listeners_.notify(tell);
    }
    void rebuildIndex() const;

    int controlId_;
    std::vector<std::string> titles_;
    std::vector<int> defaultWidths_;
    std::vector<std::string> defaultSamples_;
    RowStore rows_;
    ListenerList<ListPageListener> listeners_;
    std::uint64_t revision_ = 0;

    // rowData -> first row holding it. Kept exact under appends and removals
    // at the end; anything else marks it stale and the next lookup rebuilds it.
    mutable std::unordered_map<int, int> firstRowByData_;
    mutable bool indexValid_ = true;
};

}  // namespace ordrelay
