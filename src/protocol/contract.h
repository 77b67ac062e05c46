// What is traded: the contract record and its combination legs.
// Plain values; the leg list is shared between copies of a contract.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ordrelay {

struct ComboLeg {
    int conId = 0;
    int ratio = 0;
    std::string action;
    std::string exchange;
    int openClose = 0;
    int shortSaleSlot = 0;
    std::string designatedLocation;

    bool operator==(const ComboLeg&) const = default;
};

using ComboLegList = std::vector<ComboLeg>;

struct Contract {
    int conId = 0;
    std::string symbol;
    std::string secType;
    std::string expiry;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primaryExchange;
    std::string currency;
    std::string localSymbol;
    bool includeExpired = false;
    std::string comboLegsDescription;
    // Absent (null) and empty are both possible; both are written as a count of 0.
    // A copied contract refers to the same list.
    std::shared_ptr<ComboLegList> comboLegs;

    // The leg list is compared by identity.
    bool operator==(const Contract&) const = default;
};

}  // namespace ordrelay
