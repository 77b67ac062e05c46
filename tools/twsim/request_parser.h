// Reads one client request from the byte stream, field by field, exactly as
// the client composes it. Sans I/O: works on a cursor and an end, like the
// client's own decoder, and leaves the cursor alone on an incomplete message.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/requests.h"
#include "protocol/scanner_subscription.h"

namespace twsim {

// Request message ids: the same table the client composes with.
namespace req = ordrelay::outgoing;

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
