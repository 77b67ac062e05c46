#include "desk/order_id_counter.h"

#include <algorithm>
#include <climits>

namespace ordrelay {

void OrderIdCounter::NoteReported(int id) {
    // INT_MAX has no successor; the counter then stays at the top.
    if (id >= next_) next_ = id == INT_MAX ? INT_MAX : id + 1;
}

int OrderIdCounter::Take(const std::function<bool(int)>& inUse) {
    if (next_ <= highestIssued_ && highestIssued_ < INT_MAX) next_ = highestIssued_ + 1;
    while (next_ < INT_MAX && inUse && inUse(next_)) ++next_;
    const int id = next_;
    if (next_ < INT_MAX) ++next_;
    highestIssued_ = std::max(highestIssued_, id);
    return id;
}

}  // namespace ordrelay
