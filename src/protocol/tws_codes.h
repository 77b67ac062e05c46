// The codes of TWS's error messages that the program acts on, in one place.
// The client's own codes (its socket and request failures) are in
// client_error.h with their texts.
#pragma once

namespace ordrelay::tws_codes {

// TWS dropped a request unread because of the message rate.
inline constexpr int PACING_VIOLATION = 100;
// There is no order of that id to cancel.
inline constexpr int NOTHING_TO_CANCEL = 135;
// The order was cancelled (its status becomes "Cancelled", not "Error").
inline constexpr int ORDER_CANCELLED = 202;
inline constexpr int ACCOUNT_DATA_ERROR = 321;
// Connectivity between TWS and IB's servers: lost; restored with data lost;
// restored with data kept.
inline constexpr int IB_LOST = 1100;
inline constexpr int IB_RESTORED_DATA_LOST = 1101;
inline constexpr int IB_RESTORED = 1102;
// TWS's socket port was reset.
inline constexpr int PORT_RESET = 1300;
// Another API client took the account updates' subscription.
inline constexpr int ACCOUNT_SUBSCRIPTION_TAKEN = 2100;
// Market data farm connection notices, never shown.
inline constexpr int MARKET_DATA_FARM_OK = 2104;
inline constexpr int HISTORICAL_DATA_FARM_INACTIVE = 2107;
// Ignored by default (the shipped IgnoreList).
inline constexpr int MARKET_DATA_FARM_DISCONNECTED = 2109;
// Delayed market data is shown instead of live.
inline constexpr int DELAYED_DATA_SHOWN = 10167;

// Codes TWS sends with a ticker id that are notices, not a refusal of the
// data (2100-2199: farm and data notices).
inline constexpr bool isDataNotice(int code) {
    return (code >= 2100 && code < 2200) || code == DELAYED_DATA_SHOWN;
}

}  // namespace ordrelay::tws_codes
