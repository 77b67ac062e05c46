// The order status texts the desk writes or compares against; every other
// status is stored exactly as TWS reports it.
#pragma once

namespace ordrelay::order_status {

inline constexpr const char* NO_STATUS = "NoStatus";
inline constexpr const char* NOT_YET_TRANSMITTED = "NotYetTransmitted";
inline constexpr const char* PRE_SUBMITTED = "PreSubmitted";
inline constexpr const char* CANCELLED = "Cancelled";
inline constexpr const char* ERROR = "Error";
inline constexpr const char* PENDING_CANCEL = "PendingCancel";
inline constexpr const char* FILLED = "Filled";

}  // namespace ordrelay::order_status
