// Composes one outgoing message field by field into a byte buffer.
// Sans I/O: it only appends bytes. Numbers always use a full stop.
#pragma once

#include <string>
#include <string_view>

namespace ordrelay {

class FieldWriter {
public:
    // Appends to `out` (which is not cleared). Each message starts with
    // 6 significant digits for doubles.
    explicit FieldWriter(std::string& out) : out_(out) {}

    void writeInt(int value);
    void writeBool(bool value) { writeRaw(value ? "1" : "0"); }
    void writeString(std::string_view value) { writeRaw(value); }
    // Plain double: switches the message to 9 significant digits first.
    void writeDouble(double value);
    void writeIntOrUnset(int value);
    void writeDoubleOrUnset(double value);

    int significantDigits() const { return digits_; }

private:
    void writeRaw(std::string_view text);
    void writeGeneral(double value);

    std::string& out_;
    int digits_ = 6;
};

// printf("%.*g") of `value`, independent of the locale.
std::string formatGeneral(double value, int significantDigits = 6);

}  // namespace ordrelay
