/*
 * Keeps a table's rows in a list of blocks, with the first row number of each, so a row is found
 * by binary search over the block starts and an insert or erase moves only one block's rows.
 * Blocks are split above MAX_BLOCK and merged below a quarter of it. After each edit the starts of
 * the blocks that follow are renumbered, and lastBlock_ caches the block of the last lookup.
 */
#include "desk/row_store.h"

#include <algorithm>
#include <iterator>

namespace ordrelay {

std::size_t RowStore::blockOf(int row) const {
    // One row's cells are usually read and written together.
    if (lastBlock_ < blocks_.size() && row >= start_[lastBlock_] &&
        row - start_[lastBlock_] < static_cast<int>(blocks_[lastBlock_].size()))
        return lastBlock_;
    // Last block whose first row is not after `row`.
    auto it = std::upper_bound(start_.begin(), start_.end(), row);
    // Example: with starts {0, 512, 900} and row 600, upper_bound lands on 900 at index 2, so the
    // row is in block 1. The cache test above also rejects an index left stale by an erase or
    // clear.
    lastBlock_ = static_cast<std::size_t>(std::distance(start_.begin(), it)) - 1;
    return lastBlock_;
}

void RowStore::renumberFrom(std::size_t block) {
    int start = block == 0 ? 0 : start_[block - 1] + static_cast<int>(blocks_[block - 1].size());
    for (std::size_t b = block; b < blocks_.size(); ++b) {
        start_[b] = start;
        start += static_cast<int>(blocks_[b].size());
    }
}

ListRow& RowStore::at(int row) {
    const std::size_t b = blockOf(row);
    return blocks_[b][static_cast<std::size_t>(row - start_[b])];
}

const ListRow& RowStore::at(int row) const {
    const std::size_t b = blockOf(row);
    return blocks_[b][static_cast<std::size_t>(row - start_[b])];
}

void RowStore::insert(int row, ListRow value) {
    if (blocks_.empty() || (row == size_ && blocks_.back().size() >= MAX_BLOCK)) {
        // A fresh block for appends, so an appended table fills its blocks.
        blocks_.emplace_back();
        blocks_.back().reserve(MAX_BLOCK);
        start_.push_back(size_);
    }
    // Appending goes into the last block.
    const std::size_t b = row == size_ ? blocks_.size() - 1 : blockOf(row);
    auto& block = blocks_[b];
    block.insert(block.begin() + (row - start_[b]), std::move(value));
    ++size_;
    // Splitting may add block b+1 with a start of 0. Renumbering from b+1 sets that start and
    // shifts every later block by one, while block b's own start stays the same.
    splitIfOverfull(b);
    renumberFrom(b + 1);
}

void RowStore::erase(int row) {
    std::size_t b = blockOf(row);
    auto& block = blocks_[b];
    block.erase(block.begin() + (row - start_[b]));
    --size_;
    if (block.empty()) {
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
        start_.erase(start_.begin() + static_cast<std::ptrdiff_t>(b));
    } else if (block.size() < MIN_BLOCK && blocks_.size() > 1) {
        // Merge with the smaller neighbour so blocks stay few.
        std::size_t into = b;
        std::size_t from = b + 1;
        // Example: with sizes {100, 120, 300}, an erase in block 1 leaves 119, which is under 128.
        // The previous block is the smaller neighbour, so block 1 moves into block 0, which then
        // holds 219.
        if (b + 1 == blocks_.size() ||
            (b > 0 && blocks_[b - 1].size() < blocks_[b + 1].size())) {
            into = b - 1;
            from = b;
        }
        auto& target = blocks_[into];
        auto& source = blocks_[from];
        std::move(source.begin(), source.end(), std::back_inserter(target));
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(from));
        start_.erase(start_.begin() + static_cast<std::ptrdiff_t>(from));
        b = into;
        // A merged block can hold up to 127 + 512 rows, so it may need splitting again.
        splitIfOverfull(into);
    }
    if (b < blocks_.size()) renumberFrom(b);
}

void RowStore::splitIfOverfull(std::size_t b) {
    auto& block = blocks_[b];
    if (block.size() <= MAX_BLOCK) return;
    std::vector<ListRow> upper;
    upper.reserve(MAX_BLOCK);
    const auto half = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
    std::move(half, block.end(), std::back_inserter(upper));
    block.erase(half, block.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
    start_.insert(start_.begin() + static_cast<std::ptrdiff_t>(b) + 1, 0);
}

void RowStore::clear() {
    blocks_.clear();
    start_.clear();
    size_ = 0;
}

}  // namespace ordrelay
