#include "desk/desk_format.h"

#include <charconv>
#include <cmath>

#include "protocol/field_reader.h"
#include "protocol/field_writer.h"

namespace ordrelay {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string formatInt(int value) {
    char buf[16];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, ptr);
}

std::string formatG(double value) { return formatGeneral(value, 6); }

std::string formatExact(double value) {
    if (std::isnan(value) || std::isinf(value)) return formatGeneral(value, 6);
    // %g itself whenever it is exact, so these cells look like every other.
    for (int digits = 6; digits < 17; ++digits) {
        std::string text = formatGeneral(value, digits);
        if (readDouble(text) == value) return text;
    }
    return formatGeneral(value, 17);
}

int readInt(std::string_view text) { return parseIntLenient(text.data(), text.data() + text.size()); }

double readDouble(std::string_view text) {
    return parseDoubleLenient(text.data(), text.data() + text.size());
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace ordrelay
