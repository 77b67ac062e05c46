/*
 * Checks the five order_status predicates against a table of status strings; matching is exact, so
 * a case variant or empty text falls with every unknown status: pending and working at TWS, but
 * not settled, sticky or swept away.
 */
#include "desk/order_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(OrderStatus, EachStatusHasItsProperties) {
    struct Case {
        std::string status;
        bool pending, workingAtTws, settled, sticky, sweptAway;
    };
    // Cancelled and Error are the sticky ones; NoStatus, Cancelled and Filled are swept away,
    // while Error is settled yet stays; NotYetTransmitted and PreSubmitted are pending without TWS
    // working on them.
    const std::vector<Case> cases = {
        {"NoStatus", false, false, true, false, true},
        {"NotYetTransmitted", true, false, true, false, false},
        {"PreSubmitted", true, false, false, false, false},
        {"Cancelled", false, false, true, true, true},
        {"Error", false, false, true, true, false},
        {"Filled", false, false, true, false, true},
        // Whatever else TWS reports: open, and TWS works on it.
        {"Submitted", true, true, false, false, false},
        {"PendingSubmit", true, true, false, false, false},
        {"PendingCancel", true, true, false, false, false},
        {"ApiCancelled", true, true, false, false, false},
        {"Inactive", true, true, false, false, false},
        // Statuses are compared exactly.
        {"filled", true, true, false, false, false},
        {"", true, true, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_status::isPending(c.status), c.pending) << c.status;
        EXPECT_EQ(order_status::isWorkingAtTws(c.status), c.workingAtTws) << c.status;
        EXPECT_EQ(order_status::isSettled(c.status), c.settled) << c.status;
        EXPECT_EQ(order_status::isSticky(c.status), c.sticky) << c.status;
        EXPECT_EQ(order_status::isSweptAway(c.status), c.sweptAway) << c.status;
    }
    // Compiles only if isSettled and FILLED can be used in a constant expression.
    static_assert(order_status::isSettled(order_status::FILLED));
}

}  // namespace
}  // namespace ordrelay
