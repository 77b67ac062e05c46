// The parameters of one order submission as scripts give them, and the
// conversions between their texts and Order fields: time in force,
// attribute keywords, advisor allocation, accounts and price rounding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/order.h"

namespace ordrelay {

struct OrderParams {
    int orderId = 0;                          // 0: new order; else the order to modify
    std::string ticker;
    std::string action;                       // "BUY" / "SELL", passed unchanged
    std::string orderType;                    // e.g. "MKT", passed unchanged
    int quantity = 0;
    double limitPrice = 0.0;
    double stopPrice = 0.0;
    std::optional<std::string> timeInForce;   // absent differs from empty
    bool transmit = true;
    double priceStep = 0.0;                   // 0 or less: 0.0001
    std::string attributes;
    int parentId = 0;
    std::string ocaGroup;
    int ocaType = 0;
    std::string faParams;                     // "group;profile;method;percentage"
    std::string account;                      // empty: the default account
};

// Allocation given to advisor accounts that name none.
inline constexpr const char* DEFAULT_FA_PARAMS = "All;;AvailableEquity";

// Sets tif, and goodTillDate / goodAfterTime when the text has a GTD / GAT
// part. Absent text: tif becomes "DAY" only when it is still empty.
void ApplyTimeInForce(Order& order, const std::optional<std::string>& timeInForce);

// Nearest multiple of `step`, halves upward; a step of 0 or less is 0.0001.
double RoundToStep(double price, double step);

// toText: appends "outsideRth ", "eTradeOnly ", "firmQuoteOnly " for the set
// flags (allOrNone is never written). Otherwise clears the four flags and
// sets each whose keyword occurs in the text, ignoring letter case.
void ConvertAttributes(Order& order, std::string& text, bool toText);

// toText: "group;profile;method;percentage" when group, profile or method is
// set, else the text is left as it was. Otherwise splits the text at ";".
void ConvertFaParams(Order& order, std::string& text, bool toText);

// Not empty, and starts with "F" or "DF" (case-sensitive).
bool IsAdvisorAccount(std::string_view account);

}  // namespace ordrelay
