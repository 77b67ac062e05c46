// The order status texts the desk writes or compares against; every other
// status is stored exactly as TWS reports it.
#pragma once

#include <string_view>

namespace ordrelay::order_status {

inline constexpr const char* NO_STATUS = "NoStatus";
inline constexpr const char* NOT_YET_TRANSMITTED = "NotYetTransmitted";
inline constexpr const char* PRE_SUBMITTED = "PreSubmitted";
inline constexpr const char* CANCELLED = "Cancelled";
inline constexpr const char* ERROR = "Error";
inline constexpr const char* PENDING_CANCEL = "PendingCancel";
inline constexpr const char* FILLED = "Filled";

// True for the statuses after which TWS has nothing more to report about the
// order, and for those the program keeps for orders TWS does not work on.
inline bool isSettled(std::string_view status) {
    return status == NO_STATUS || status == NOT_YET_TRANSMITTED || status == CANCELLED || status == ERROR ||
           status == FILLED;
}

}  // namespace ordrelay::order_status
