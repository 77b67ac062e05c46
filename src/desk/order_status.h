// The order statuses: the texts the desk writes or compares against, and one
// table of what each status means for the order. Every other status is
// stored exactly as TWS reports it and means what "Submitted" means: the
// order is open and TWS works on it. Statuses are compared exactly.
#pragma once

#include "protocol/tws_codes.h"

#include <string_view>

namespace ordrelay::order_status {

inline constexpr const char* NO_STATUS = "NoStatus";
inline constexpr const char* NOT_YET_TRANSMITTED = "NotYetTransmitted";
inline constexpr const char* PRE_SUBMITTED = "PreSubmitted";
inline constexpr const char* CANCELLED = "Cancelled";
inline constexpr const char* ERROR = "Error";
inline constexpr const char* PENDING_CANCEL = "PendingCancel";
inline constexpr const char* FILLED = "Filled";

// TWS's error code for an order it has cancelled: the order's status
// becomes "Cancelled" rather than "Error".
inline constexpr int CANCELLED_CODE = tws_codes::ORDER_CANCELLED;

struct Properties {
    // The order may still trade or be sent: what IsOrderPending answers,
    // and what lets a submit with its id modify it.
    bool pending;
    // TWS has taken the order and works on it (a status only TWS writes): a
    // dropped request about it was a cancel or a modification, not the order.
    bool workingAtTws;
    // TWS has nothing more to report, or the order never reached it: a
    // cancel or modification is no change of a working order, and a
    // reconnect has nothing to settle.
    bool settled;
    // Only an error or a cancel report writes over it; order-status reports do not.
    bool sticky;
    // The sweep removes the row.
    bool sweptAway;
};

struct Entry {
    std::string_view status;
    Properties properties;
};

//                                              pending working settled sticky swept
inline constexpr Entry TABLE[] = {
    {NO_STATUS,          {false, false, true,  false, true}},
    {NOT_YET_TRANSMITTED, {true,  false, true,  false, false}},
    {PRE_SUBMITTED,      {true,  false, false, false, false}},
    {CANCELLED,          {false, false, true,  true,  true}},
    {ERROR,              {false, false, true,  true,  false}},
    {FILLED,             {false, false, true,  false, true}},
};
// Every status TWS reports that the table does not list ("Submitted",
// "PendingSubmit", "PendingCancel", ...).
inline constexpr Properties AT_TWS = {true, true, false, false, false};

constexpr Properties propertiesOf(std::string_view status) {
    for (const Entry& e : TABLE)
        if (e.status == status) return e.properties;
    return AT_TWS;
}

constexpr bool isPending(std::string_view status) { return propertiesOf(status).pending; }
constexpr bool isWorkingAtTws(std::string_view status) { return propertiesOf(status).workingAtTws; }
constexpr bool isSettled(std::string_view status) { return propertiesOf(status).settled; }
constexpr bool isSticky(std::string_view status) { return propertiesOf(status).sticky; }
constexpr bool isSweptAway(std::string_view status) { return propertiesOf(status).sweptAway; }

}  // namespace ordrelay::order_status
