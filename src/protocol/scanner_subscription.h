// Argument of the scanner-subscription request. Declared order is wire order.
#pragma once

#include <string>

#include "protocol/unset_values.h"

namespace ordrelay {

// Numeric filters start at UNSET_INT or UNSET_DOUBLE and text filters start empty. A caller sets
// only the filters it wants and leaves the rest at these defaults.
struct ScannerSubscription {
    int numberOfRows = UNSET_INT;
    std::string instrument;
    std::string locationCode;
    std::string scanCode;
    double abovePrice = UNSET_DOUBLE;
    double belowPrice = UNSET_DOUBLE;
    int aboveVolume = UNSET_INT;
    double marketCapAbove = UNSET_DOUBLE;
    double marketCapBelow = UNSET_DOUBLE;
    std::string moodyRatingAbove;
    std::string moodyRatingBelow;
    std::string spRatingAbove;
    std::string spRatingBelow;
    std::string maturityDateAbove;
    std::string maturityDateBelow;
    double couponRateAbove = UNSET_DOUBLE;
    double couponRateBelow = UNSET_DOUBLE;
    // It is an int rather than a bool, so it can also be left at UNSET_INT.
    int excludeConvertible = UNSET_INT;
    int averageOptionVolumeAbove = UNSET_INT;
    std::string scannerSettingPairs;
    std::string stockTypeFilter;
};

}  // namespace ordrelay
