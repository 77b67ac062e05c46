#include "protocol/field_reader.h"

#include <locale.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace ordrelay {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The "C" locale, so that a full stop is the decimal separator whatever the
// process locale is.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// strtod over a NUL-terminated text, in the "C" locale.
double strtodC(const char* text) {
    locale_t loc = cLocale();
    if (loc == static_cast<locale_t>(nullptr)) return 0.0;
    return strtod_l(text, nullptr, loc);
}

}  // namespace

int parseIntLenient(const char* p, const char* last) {
    while (p < last && isSpace(*p)) ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    // glibc's atoi is (int)strtol: saturate at the long range, then narrow.
    unsigned long long magnitude = 0;
    bool saturated = false;
    for (; p < last && field_detail::isDigit(*p); ++p) {
        if (!saturated) {
            // Checked before multiplying: a 20-digit text would wrap 64 bits.
            unsigned digit = static_cast<unsigned>(*p - '0');
            if (magnitude > (static_cast<unsigned long long>(LONG_MAX) + 1 - digit) / 10)
                saturated = true;
            else
                magnitude = magnitude * 10 + digit;
        }
    }
    long result;
    if (saturated || magnitude > static_cast<unsigned long long>(LONG_MAX))
        result = negative ? LONG_MIN : LONG_MAX;
    else
        result = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    return static_cast<int>(result);
}

double parseDoubleLenient(const char* first, const char* last) {
    if (first >= last) return 0.0;
    // strtod needs a terminated text; numbers are short, so copy onto the stack.
    char local[128];
    std::size_t length = static_cast<std::size_t>(last - first);
    if (length < sizeof local) {
        std::memcpy(local, first, length);
        local[length] = '\0';
        return strtodC(local);
    }
    return strtodC(std::string(first, last).c_str());
}

namespace field_detail {

bool readIntGeneral(const char*& cursor, const char* end, int& out) {
    const char* nul = findNul(cursor, end);
    if (!nul) return false;
    out = parseIntLenient(cursor, nul);
    cursor = nul + 1;
    return true;
}

bool readDoubleGeneral(const char*& cursor, const char* end, double& out) {
    const char* nul = findNul(cursor, end);
    if (!nul) return false;
    // The field is terminated in place by its NUL, so strtod can read it there.
    out = strtodC(cursor);
    cursor = nul + 1;
    return true;
}

}  // namespace field_detail

}  // namespace ordrelay
