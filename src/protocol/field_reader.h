// Reads one NUL-terminated field in place from [cursor, end). A reader
// either consumes the whole field (cursor moves past its NUL) and returns
// true, or finds it incomplete and returns false without moving the cursor.
// Numbers follow atoi/atof semantics and never depend on the locale.
//
// The common shapes of numbers ("-123", "45.25") are parsed inline in one
// pass that also finds the NUL; anything else takes the general path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/unset_values.h"

namespace ordrelay {

// atoi / atof over [first, last) (stops early at the first character that
// cannot continue the number; no number gives 0).
int parseIntLenient(const char* first, const char* last);
double parseDoubleLenient(const char* first, const char* last);

namespace field_detail {

// The field's NUL, or null when the field is incomplete.
inline const char* findNul(const char* cursor, const char* end) {
    if (cursor == nullptr || cursor >= end) return nullptr;
    return static_cast<const char*>(std::memchr(cursor, '\0', static_cast<std::size_t>(end - cursor)));
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Slow paths: the whole field up to its NUL (which lies before `end`).
bool readIntGeneral(const char*& cursor, const char* end, int& out);
bool readDoubleGeneral(const char*& cursor, const char* end, double& out);

// Powers of ten that are exact doubles.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace field_detail

inline bool readIntField(const char*& cursor, const char* end, int& out) {
    using namespace field_detail;
    const char* p = cursor;
    if (p == nullptr || p >= end) return false;
    // Fast path: an optional minus, at most 18 digits (no overflow of a
    // long, so strtol would not saturate), then the NUL. Like atoi, the long
    // is then narrowed to int.
    bool negative = (*p == '-');
    const char* q = p + negative;
    const char* stop = (end - q > 18) ? q + 18 : end;
    long value = 0;
    while (q < stop && isDigit(*q)) value = value * 10 + (*q++ - '0');
    if (q < end && *q == '\0') {
        out = static_cast<int>(negative ? -value : value);
        cursor = q + 1;
        return true;
    }
    return readIntGeneral(cursor, end, out);
}

inline bool readLongField(const char*& cursor, const char* end, int& out) { return readIntField(cursor, end, out); }

inline bool readBoolField(const char*& cursor, const char* end, bool& out) {
    int value = 0;
    if (!readIntField(cursor, end, value)) return false;
    out = value > 0;
    return true;
}

inline bool readDoubleField(const char*& cursor, const char* end, double& out) {
    using namespace field_detail;
    const char* p = cursor;
    if (p == nullptr || p >= end) return false;
    // Fast path: [-]digits[.digits] with at most 19 digits in all, then the
    // NUL. When the digits fit in 53 bits and there are at most 22 decimals,
    // one division of two exact doubles is the correctly rounded result,
    // which is what strtod returns.
    bool negative = (*p == '-');
    const char* q = p + negative;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int decimals = 0;
    while (q < end && isDigit(*q) && digits < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        ++digits;
    }
    if (q < end && *q == '.') {
        ++q;
        while (q < end && isDigit(*q) && digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
            ++digits;
            ++decimals;
        }
    }
    if (q < end && *q == '\0' && mantissa <= (std::uint64_t{1} << 53) && (digits > 0 || q == p)) {
        double value = static_cast<double>(mantissa);
        if (decimals > 0) value /= kExactPow10[decimals];
        out = negative ? -value : value;
        cursor = q + 1;
        return true;
    }
    return readDoubleGeneral(cursor, end, out);
}

inline bool readStringField(const char*& cursor, const char* end, std::string& out) {
    const char* nul = field_detail::findNul(cursor, end);
    if (!nul) return false;
    out.assign(cursor, nul);
    cursor = nul + 1;
    return true;
}

// Consumes a field whose value is not needed.
inline bool skipField(const char*& cursor, const char* end) {
    const char* nul = field_detail::findNul(cursor, end);
    if (!nul) return false;
    cursor = nul + 1;
    return true;
}

inline bool readIntOrUnsetField(const char*& cursor, const char* end, int& out) {
    if (cursor != nullptr && cursor < end && *cursor == '\0') {
        out = UNSET_INT;
        ++cursor;
        return true;
    }
    return readIntField(cursor, end, out);
}

inline bool readDoubleOrUnsetField(const char*& cursor, const char* end, double& out) {
    if (cursor != nullptr && cursor < end && *cursor == '\0') {
        out = UNSET_DOUBLE;
        ++cursor;
        return true;
    }
    return readDoubleField(cursor, end, out);
}

}  // namespace ordrelay
