// A list page whose rows render typed records: the page keeps one record per
// row, in step with the rows, and writes a row's cells only from its record.
// The record is what the desk and the scripts' queries read; the cells are
// what the window, the journal and the signals are told of.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "desk/desk_format.h"
#include "desk/list_page.h"

namespace ordrelay {

// One column of a record page: its title, which scripts address, and the
// text its cell shows for a record. The table of a page lists its columns in
// order, so a title's index is its column. `render` answers a view of the
// record's own text, or formats into `scratch` and answers a view of that:
// a row is written without a temporary string per cell.
template <typename Record>
struct FieldColumn {
    std::string_view title;
    std::string_view (*render)(const Record&, std::string& scratch);
};

// The first column whose title equals `title` ignoring letter case, or -1.
template <typename Record, std::size_t N>
int FieldByTitle(const std::array<FieldColumn<Record>, N>& table, std::string_view title) {
    for (std::size_t i = 0; i < N; ++i) {
        if (equalsIgnoreCase(table[i].title, title)) return static_cast<int>(i);
    }
    return -1;
}

// `Fields` is the page's table of columns (FieldColumn<Record>), one for
// each of its titles.
template <typename Record, const auto& Fields>
class RecordPage : public ListPage {
public:
    using ListPage::ListPage;

    // The text of a record's cell under `column`; empty for a column the
    // table does not have.
    static std::string Render(const Record& record, int column) {
        if (column < 0 || column >= static_cast<int>(Fields.size())) return {};
        std::string scratch;
        return std::string(Fields[static_cast<std::size_t>(column)].render(record, scratch));
    }

    // The record of a row; a row that does not exist reads as an empty record.
    const Record& RecordAt(int row) const {
        static const Record empty{};
        return row >= 0 && row < static_cast<int>(records_.size()) ? records_[static_cast<std::size_t>(row)] : empty;
    }

protected:
    Record& recordAt(int row) { return records_[static_cast<std::size_t>(row)]; }

    // Writes the given columns' cells of the row from its record, in that order.
    void show(int row, std::initializer_list<int> columns) {
        const Record& record = RecordAt(row);
        for (int column : columns)
            SetCellText(row, column, Fields[static_cast<std::size_t>(column)].render(record, scratch_));
    }

    void rowAdded(int row) override { records_.insert(records_.begin() + row, Record{}); }
    void rowErased(int row) override { records_.erase(records_.begin() + row); }
    void rowsErased() override { records_.clear(); }

private:
    std::vector<Record> records_;
    std::string scratch_;
};

}  // namespace ordrelay
