// Descriptive data of one contract, as contract-details, bond and scanner
// messages carry it.
#pragma once

#include <string>

#include "protocol/contract.h"

namespace ordrelay {

struct ContractDetails {
    Contract summary;
    std::string marketName;
    std::string tradingClass;
    double minTick = 0;
    std::string orderTypes;
    std::string validExchanges;
    int priceMagnifier = 0;
    std::string cusip;
    std::string ratings;
    std::string descriptionAppendix;
    std::string bondType;
    std::string couponType;
    bool callable = false;
    bool putable = false;
    double coupon = 0;
    bool convertible = false;
    std::string maturity;
    std::string issueDate;
    std::string nextOptionDate;
    std::string nextOptionType;
    bool nextOptionPartial = false;
    std::string notes;
};

}  // namespace ordrelay
