// The account table: one row per account value, names in byte order, and
// row 0 the time of the last "NetLiquidation" value.
#pragma once

#include <string>

#include "desk/clock.h"
#include "desk/list_page.h"

namespace ordrelay {

class AccountPage : public ListPage {
public:
    static constexpr int CONTROL_ID = 13;
    static constexpr const char* TITLES = "Name,Value,Currency";
    static constexpr const char* TIME_STAMP_NAME = " - Last update time -";

    enum Column : int { ColName = 0, ColValue, ColCurrency };

    // The clock must outlive the page.
    explicit AccountPage(const Clock& clock);

    // Stores one value under key, or "[currency]key" for a currency other
    // than empty or "BASE". The account name is not kept.
    void SetValue(const std::string& key, const std::string& value, const std::string& currency,
                  const std::string& accountName);
    // Value of the row named key, else of "[USD]key", else empty text.
    std::string FindValue(const std::string& key) const;

private:
    const Clock& clock_;
};

}  // namespace ordrelay
