// How the desk writes numbers into cells and reads them back: C-library
// "%d"/"%g" texts independent of the locale, the exact-price form, lenient
// readers, and the ASCII letter-case helpers of the text comparisons.
#pragma once

#include <string>
#include <string_view>

#include "protocol/ascii_case.h"

namespace ordrelay {

// printf("%d").
std::string formatInt(int value);
// printf("%g"): six significant digits, trailing zeros dropped.
std::string formatG(double value);
// The %g text when it reads back to exactly `value`, else the %.Ng text with
// the fewest digits N (7..17) that does ("95.5", "1234.5678", "17890.25").
// Used for prices that are rebuilt from their cells.
std::string formatExact(double value);

// atoi/atof: leading blanks skipped, reading stops at the first character
// that cannot continue the number, no number gives 0.
int readInt(std::string_view text);
double readDouble(std::string_view text);

std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);

}  // namespace ordrelay
