// The "unset" markers of optional numbers. They travel as empty fields on
// the wire and read back from empty fields.
#pragma once

#include <limits>

namespace ordrelay {

inline constexpr int UNSET_INT = std::numeric_limits<int>::max();            // 2147483647
inline constexpr double UNSET_DOUBLE = std::numeric_limits<double>::max();   // 1.7976931348623157e308

}  // namespace ordrelay
