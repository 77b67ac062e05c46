/*
 * Writes and reads cell numbers and letter cases through the protocol layer's general-format,
 * lenient-parse and ASCII-case helpers. formatExact looks for the smallest %g precision whose text
 * reads back to the same double.
 */
#include "desk/desk_format.h"

#include <charconv>
#include <cmath>

#include "protocol/field_reader.h"
#include "protocol/field_writer.h"

namespace ordrelay {

namespace {


}  // namespace

std::string formatInt(int value) {
    // Sixteen bytes hold every digit and the sign of an int.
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
    for (char& c : out) c = upperAscii(c);
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}


}  // namespace ordrelay
