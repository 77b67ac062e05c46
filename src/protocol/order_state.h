// Margin and commission information that comes with an open order.
#pragma once

#include <string>

#include "protocol/unset_values.h"

namespace ordrelay {

struct OrderState {
    std::string status;
    std::string initialMargin;
    std::string maintenanceMargin;
    std::string equityWithLoan;
    double commission = UNSET_DOUBLE;
    double minCommission = UNSET_DOUBLE;
    double maxCommission = UNSET_DOUBLE;
    std::string commissionCurrency;
    std::string warningText;
};

}  // namespace ordrelay
