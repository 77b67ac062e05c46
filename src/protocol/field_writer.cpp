/*
 * Turns values into text fields appended to a caller-owned string, with a NUL byte after each
 * field, so a message is a run of NUL-terminated fields. Numbers go through std::to_chars, so
 * their text does not depend on the locale. Doubles use general format with the writer's current
 * significant-digit count.
 */
#include "protocol/field_writer.h"

#include <charconv>

#include "protocol/unset_values.h"

namespace ordrelay {

namespace {

// Writes %.*g into buf (at least 64 bytes); returns the length.
std::size_t toGeneral(char* buf, std::size_t size, double value, int digits) {
    auto [ptr, ec] = std::to_chars(buf, buf + size, value, std::chars_format::general, digits);
    // On a conversion error the returned length is 0, so the field is written empty.
    if (ec != std::errc()) return 0;
    return static_cast<std::size_t>(ptr - buf);
}

}  // namespace

void FieldWriter::writeRaw(std::string_view text) {
    out_.append(text);
    out_.push_back('\0');
}

void FieldWriter::writeInt(int value) {
    char buf[16];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    writeRaw(std::string_view(buf, static_cast<std::size_t>(ptr - buf)));
}

void FieldWriter::writeGeneral(double value) {
    char buf[64];
    writeRaw(std::string_view(buf, toGeneral(buf, sizeof buf, value, digits_)));
}

void FieldWriter::writeDouble(double value) {
    // digits_ stays at 9 afterwards, so later writeDoubleOrUnset calls on this writer also use 9
    // digits.
    digits_ = 9;
    writeGeneral(value);
}

void FieldWriter::writeIntOrUnset(int value) {
    if (value == UNSET_INT)
        writeRaw({});
    else
        writeInt(value);
}

void FieldWriter::writeDoubleOrUnset(double value) {
    if (value == UNSET_DOUBLE)
        writeRaw({});
    else
        writeGeneral(value);
}

std::string formatGeneral(double value, int significantDigits) {
    char buf[64];
    return std::string(buf, toGeneral(buf, sizeof buf, value, significantDigits));
}

}  // namespace ordrelay
