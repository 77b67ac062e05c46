// How a contract is traded: the order record with the defaults every new
// order starts with, whether the desk builds it or TWS describes it.
#pragma once

#include <string>

#include "protocol/unset_values.h"

namespace ordrelay {

// Every field has a default, so a value-initialised Order is complete. The fields set to UNSET_INT
// or UNSET_DOUBLE start at that marker rather than at zero, so for them a stored zero is a value
// that was given, not the starting one.
struct Order {
    int orderId = 0;
    int clientId = 0;
    int permId = 0;
    std::string action;
    int totalQuantity = 0;
    std::string orderType;
    double lmtPrice = 0.0;
    double auxPrice = 0.0;
    std::string tif;
    std::string ocaGroup;
    int ocaType = 0;
    std::string orderRef;
    // transmit starts true, as do eTradeOnly and firmQuoteOnly below, and openClose starts as "O".
    // A new Order carries these values until they are set otherwise.
    bool transmit = true;
    int parentId = 0;
    bool blockOrder = false;
    bool sweepToFill = false;
    int displaySize = 0;
    int triggerMethod = 0;
    bool outsideRth = false;
    bool hidden = false;
    std::string goodAfterTime;
    std::string goodTillDate;
    std::string rule80A;
    bool allOrNone = false;
    int minQty = UNSET_INT;
    double percentOffset = UNSET_DOUBLE;
    bool overridePercentageConstraints = false;
    double trailStopPrice = UNSET_DOUBLE;
    std::string faGroup;
    std::string faProfile;
    std::string faMethod;
    std::string faPercentage;
    std::string openClose = "O";
    int origin = 0;
    int shortSaleSlot = 0;
    std::string designatedLocation;
    double discretionaryAmt = 0.0;
    bool eTradeOnly = true;
    bool firmQuoteOnly = true;
    double nbboPriceCap = UNSET_DOUBLE;
    int auctionStrategy = 0;
    double startingPrice = UNSET_DOUBLE;
    double stockRefPrice = UNSET_DOUBLE;
    double delta = UNSET_DOUBLE;
    double stockRangeLower = UNSET_DOUBLE;
    double stockRangeUpper = UNSET_DOUBLE;
    double volatility = UNSET_DOUBLE;
    int volatilityType = UNSET_INT;
    std::string deltaNeutralOrderType;
    double deltaNeutralAuxPrice = UNSET_DOUBLE;
    bool continuousUpdate = false;
    int referencePriceType = UNSET_INT;
    double basisPoints = UNSET_DOUBLE;   // only received, never sent
    int basisPointsType = UNSET_INT;     // only received, never sent
    int scaleNumComponents = UNSET_INT;
    int scaleComponentSize = UNSET_INT;
    double scalePriceIncrement = UNSET_DOUBLE;
    std::string account;
    std::string settlingFirm;
    std::string clearingAccount;
    std::string clearingIntent;
    bool whatIf = false;

    // Defaulted equality compares every field in declaration order, strings included. A field
    // added above takes part in == without any change here.
    bool operator==(const Order&) const = default;
};

}  // namespace ordrelay
