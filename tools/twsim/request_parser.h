// Reads one client request from the byte stream, field by field, exactly as
// the client composes it. Sans I/O: works on a cursor and an end, like the
// client's own decoder, and leaves the cursor alone on an incomplete message.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/scanner_subscription.h"

namespace twsim {

// Request message ids.
namespace req {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_ACCOUNT_DATA = 6;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_MKT_DEPTH = 10;
inline constexpr int CANCEL_MKT_DEPTH = 11;
inline constexpr int REQ_NEWS_BULLETINS = 12;
inline constexpr int CANCEL_NEWS_BULLETINS = 13;
inline constexpr int SET_SERVER_LOGLEVEL = 14;
inline constexpr int REQ_AUTO_OPEN_ORDERS = 15;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_FA = 18;
inline constexpr int REPLACE_FA = 19;
inline constexpr int REQ_HISTORICAL_DATA = 20;
inline constexpr int EXERCISE_OPTIONS = 21;
inline constexpr int REQ_SCANNER_SUBSCRIPTION = 22;
inline constexpr int CANCEL_SCANNER_SUBSCRIPTION = 23;
inline constexpr int REQ_SCANNER_PARAMETERS = 24;
inline constexpr int CANCEL_HISTORICAL_DATA = 25;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_REAL_TIME_BARS = 50;
inline constexpr int CANCEL_REAL_TIME_BARS = 51;
}  // namespace req

// One parsed request. Only the members that the request carries are filled;
// the others keep their defaults.
struct Request {
    int msgId = 0;
    int version = 0;
    // orderId, tickerId, numIds, log level or FA data type: the request's
    // leading integer argument.
    int id = 0;
    ordrelay::Contract contract;
    ordrelay::Order order;
    ordrelay::ExecutionFilter filter;
    ordrelay::ScannerSubscription scanner;
    // subscribe, snapshot, allMessages, autoBind or useRth (real-time bars).
    bool flag = false;
    // accountCode, genericTicks, FA xml, or the exercise account.
    std::string text;
    // Historical data.
    std::string endDateTime;
    std::string durationText;
    std::string barSizeSetting;
    std::string whatToShow;  // also real-time bars
    int useRth = 0;
    int formatDate = 0;
    // Market depth rows, real-time bar size.
    int numRows = 0;
    int barSize = 0;
    // Option exercise.
    int exerciseAction = 0;
    int exerciseQuantity = 0;
    int override = 0;
};

enum class ParseStatus {
    Complete,    // `out` holds the request; the cursor moved past it
    Incomplete,  // more bytes needed; cursor unchanged
    UnknownId,   // the message id is not a request; cursor unchanged
};

// `serverVersion` is the version announced to this client: the place-order
// layout depends on it.
ParseStatus parseRequest(const char*& cursor, const char* end, int serverVersion, Request& out);

// Whether a text equals "BAG" in any letter case.
bool isBag(const std::string& secType);

}  // namespace twsim
