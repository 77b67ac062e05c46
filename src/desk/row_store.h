// The rows behind a ListPage, kept in blocks of a few hundred so that
// inserting or deleting a row anywhere costs about a block, not the whole
// table: the sweep deletes finished orders from the middle, and the message
// log inserts every line at the top.
#pragma once

#include <string>
#include <vector>

namespace ordrelay {

struct ListRow {
    std::vector<std::string> cells;
    int data = 0;
};

class RowStore {
public:
    int size() const { return size_; }

    // `row` must be in [0, size()).
    ListRow& at(int row);
    const ListRow& at(int row) const;

    // `row` must be in [0, size()].
    void insert(int row, ListRow value);
    // `row` must be in [0, size()).
    void erase(int row);
    void clear();

    // Calls f(row, const ListRow&) from `first` on, in order, until f returns false.
    template <typename F>
    void visitFrom(int first, F&& f) const {
        if (first < 0) first = 0;
        if (first >= size_) return;
        std::size_t b = blockOf(first);
        std::size_t offset = static_cast<std::size_t>(first - start_[b]);
        int row = first;
        for (; b < blocks_.size(); ++b, offset = 0)
            for (std::size_t i = offset; i < blocks_[b].size(); ++i, ++row)
                if (!f(row, blocks_[b][i])) return;
    }

private:
    // Largest block before it is split in two; blocks under a quarter of it
    // are merged into a neighbour.
    static constexpr std::size_t MAX_BLOCK = 512;
    static constexpr std::size_t MIN_BLOCK = MAX_BLOCK / 4;

    std::size_t blockOf(int row) const;
    void renumberFrom(std::size_t block);
    // Moves the upper half of a block over MAX_BLOCK rows into a new block
    // after it (its start is set by the next renumbering).
    void splitIfOverfull(std::size_t block);

    std::vector<std::vector<ListRow>> blocks_;  // none empty
    std::vector<int> start_;                    // first row of each block
    int size_ = 0;
    mutable std::size_t lastBlock_ = 0;  // block of the last lookup
};

}  // namespace ordrelay
