// The client's own error catalogue: fixed (code, text) pairs reported
// through TwsEvents::onError.
#pragma once

#include <string_view>

namespace ordrelay {

// One fixed pair of a numeric code and its message; text views a string literal, which lives for
// the whole program, so the view never dangles.
struct ClientError {
    int code;
    std::string_view text;
};

namespace client_errors {
// Codes run 501 to 509 and 520 to 531; each pair is an inline constexpr, one object shared by
// every translation unit and usable at compile time.
inline constexpr ClientError ALREADY_CONNECTED{501, "Already connected."};
// Adjacent literals join into one message, and the escaped quotes stay in the text as quote marks.
inline constexpr ClientError CONNECT_FAIL{
    502,
    "Couldn't connect to TWS.  Confirm that \"Enable ActiveX and Socket Clients\" is enabled on the TWS "
    "\"Configure->API\" menu."};
inline constexpr ClientError UPDATE_TWS{503, "The TWS is out of date and must be upgraded."};
inline constexpr ClientError NOT_CONNECTED{504, "Not connected"};
inline constexpr ClientError UNKNOWN_ID{505, "Fatal Error: Unknown message id."};
inline constexpr ClientError ZERO_BYTE_READ{506, "Unexplained zero bytes read."};
inline constexpr ClientError NULL_STRING_READ{507, "Null string read when expecting integer"};
inline constexpr ClientError NO_BYTES_READ{508, "Error: no bytes read or no null terminator found"};
// This text and every sending-error text below end in " - ", the form of a prefix that a detail
// can follow.
inline constexpr ClientError SOCKET_EXCEPTION{509, "Exception caught while reading socket - "};
inline constexpr ClientError FAIL_CREATE_SOCK{520, "Failed to create socket"};
// Its text is the first sentence of CONNECT_FAIL, under a different code.
inline constexpr ClientError FAIL_CONNECT_TWS{521, "Couldn't connect to TWS."};
inline constexpr ClientError FAIL_SEND_FA_REQUEST{522, "FA Information Request Sending Error - "};
inline constexpr ClientError FAIL_SEND_FA_REPLACE{523, "FA Information Replace Sending Error - "};
inline constexpr ClientError FAIL_SEND_REQSCANNER{524, "Request Scanner Subscription Sending Error - "};
inline constexpr ClientError FAIL_SEND_CANSCANNER{525, "Cancel Scanner Subscription Sending Error - "};
inline constexpr ClientError FAIL_SEND_REQSCANNERPARAMETERS{526, "Request Scanner Parameter Sending Error - "};
inline constexpr ClientError FAIL_SEND_REQHISTDATA{527, "Request Historical Data Sending Error - "};
inline constexpr ClientError FAIL_SEND_CANHISTDATA{528, "Cancel Historical Data Sending Error - "};
inline constexpr ClientError FAIL_SEND_REQRTBARS{529, "Request Real-time Bar Data Sending Error - "};
inline constexpr ClientError FAIL_SEND_CANRTBARS{530, "Cancel Real-time Bar Data Sending Error - "};
inline constexpr ClientError FAIL_SEND_REQCURRTIME{531, "Request Current Time Sending Error - "};
}  // namespace client_errors

}  // namespace ordrelay
