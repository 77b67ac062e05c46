#include "protocol/field_reader.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "protocol/unset_values.h"

namespace ordrelay {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Finds the field's NUL; null when the field is incomplete.
const char* fieldEnd(const char* cursor, const char* end) {
    if (cursor == nullptr || cursor >= end) return nullptr;
    return static_cast<const char*>(std::memchr(cursor, '\0', static_cast<std::size_t>(end - cursor)));
}

}  // namespace

int parseIntLenient(const char* p, const char* last) {
    while (p < last && isSpace(*p)) ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    // glibc's atoi is (int)strtol: saturate at the long range, then narrow.
    long long value = 0;
    bool saturated = false;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        if (!saturated) {
            value = value * 10 + (*p - '0');
            if (value > static_cast<long long>(LONG_MAX)) saturated = true;
        }
    }
    long result;
    if (saturated)
        result = negative ? LONG_MIN : LONG_MAX;
    else
        result = negative ? -static_cast<long>(value) : static_cast<long>(value);
    return static_cast<int>(result);
}

double parseDoubleLenient(const char* p, const char* last) {
    while (p < last && isSpace(*p)) ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    double value = 0.0;
    if (last - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        auto r = std::from_chars(p + 2, last, value, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument) value = 0.0;  // "0x" alone reads as 0
    } else {
        auto r = std::from_chars(p, last, value, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // strtod gives HUGE_VAL on overflow and 0 on underflow; tell them
            // apart by the sign of the written exponent.
            const char* e = p;
            while (e < r.ptr && *e != 'e' && *e != 'E') ++e;
            value = (e + 1 < r.ptr && e[1] == '-') ? 0.0 : HUGE_VAL;
        } else if (r.ec != std::errc()) {
            value = 0.0;
        }
    }
    return negative ? -value : value;
}

bool readIntField(const char*& cursor, const char* end, int& out) {
    const char* nul = fieldEnd(cursor, end);
    if (!nul) return false;
    out = parseIntLenient(cursor, nul);
    cursor = nul + 1;
    return true;
}

bool readLongField(const char*& cursor, const char* end, int& out) { return readIntField(cursor, end, out); }

bool readBoolField(const char*& cursor, const char* end, bool& out) {
    int value = 0;
    if (!readIntField(cursor, end, value)) return false;
    out = value > 0;
    return true;
}

bool readDoubleField(const char*& cursor, const char* end, double& out) {
    const char* nul = fieldEnd(cursor, end);
    if (!nul) return false;
    out = parseDoubleLenient(cursor, nul);
    cursor = nul + 1;
    return true;
}

bool readStringField(const char*& cursor, const char* end, std::string& out) {
    const char* nul = fieldEnd(cursor, end);
    if (!nul) return false;
    out.assign(cursor, nul);
    cursor = nul + 1;
    return true;
}

bool readIntOrUnsetField(const char*& cursor, const char* end, int& out) {
    const char* nul = fieldEnd(cursor, end);
    if (!nul) return false;
    out = (nul == cursor) ? UNSET_INT : parseIntLenient(cursor, nul);
    cursor = nul + 1;
    return true;
}

bool readDoubleOrUnsetField(const char*& cursor, const char* end, double& out) {
    const char* nul = fieldEnd(cursor, end);
    if (!nul) return false;
    out = (nul == cursor) ? UNSET_DOUBLE : parseDoubleLenient(cursor, nul);
    cursor = nul + 1;
    return true;
}

}  // namespace ordrelay
