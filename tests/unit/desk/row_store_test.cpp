/*
 * Drives a RowStore and a plain std::vector<int> with the same seeded random inserts and erases,
 * then compares them. After every 500 steps and at the end of each phase, it checks the size, an
 * in-order visit and random indexed reads. It then checks where visitFrom starts and stops, drains
 * the store from the middle and clears it.
 */
#include "desk/row_store.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

// Positions must behave exactly like one vector whatever blocks are split,
// merged or dropped underneath.
TEST(RowStore, BehavesLikeOneVector) {
    // A fixed seed makes every run take the same sequence of operations, so a failure reproduces
    // exactly.
    std::mt19937 rng(11);
    RowStore store;
    std::vector<int> model;
    int next = 0;
    // Three views must agree with the model: size(), a visit from row 0 that passes consecutive
    // row numbers with matching payloads, and up to 20 random reads through at().
    auto check = [&] {
        ASSERT_EQ(store.size(), static_cast<int>(model.size()));
        int expectedRow = 0;
        store.visitFrom(0, [&](int row, const ListRow& r) {
            EXPECT_EQ(row, expectedRow);
            EXPECT_EQ(r.data, model[static_cast<std::size_t>(row)]);
            ++expectedRow;
            return true;
        });
        EXPECT_EQ(expectedRow, store.size());
        for (int probe = 0; probe < 20 && !model.empty(); ++probe) {
            const int row = static_cast<int>(rng() % model.size());
            ASSERT_EQ(store.at(row).data, model[static_cast<std::size_t>(row)]);
        }
    };
    // Grow well past several blocks, then shrink, with inserts and erases everywhere.
    for (int phase = 0; phase < 3; ++phase) {
        const int steps = 6000;
        for (int step = 0; step < steps; ++step) {
            // Phases 0 and 2 grow with odds 7 in 10 and phase 1 with odds 2 in 10, so the store
            // grows, shrinks and grows again. An empty model always inserts.
            const bool grow = phase != 1 ? rng() % 10 < 7 : rng() % 10 < 2;
            const int n = static_cast<int>(model.size());
            if (grow || n == 0) {
                // One insert in four appends at the end; the rest pick any position from 0 to n
                // inclusive.
                const int where = static_cast<int>(rng() % 4) == 0 ? n : static_cast<int>(rng() % (n + 1));
                ListRow row;
                row.data = next;
                store.insert(where, std::move(row));
                model.insert(model.begin() + where, next++);
            } else {
                const int where = static_cast<int>(rng() % n);
                store.erase(where);
                model.erase(model.begin() + where);
            }
            if (step % 500 == 0) check();
        }
        check();
    }
    // Visiting from the middle starts at that row; past the end visits nothing.
    int first = -1;
    store.visitFrom(5, [&](int row, const ListRow&) {
        first = row;
        return false;
    });
    EXPECT_EQ(first, 5);
    bool visited = false;
    // The lambda returns true only when it is called, so visited stays false only if starting at
    // size() visits nothing.
    store.visitFrom(store.size(), [&](int, const ListRow&) { return visited = true; });
    EXPECT_FALSE(visited);

    while (store.size() > 0) {
        // Always erasing at size()/2 drains from the middle: with 5 rows it erases row 2, then row
        // 2 of 4, then row 1 of 3.
        store.erase(store.size() / 2);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(model.size() / 2));
    }
    check();
    store.clear();
    EXPECT_EQ(store.size(), 0);
}

}  // namespace
}  // namespace ordrelay
