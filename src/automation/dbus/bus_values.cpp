/*
 * Converts between bus message arguments and automation values with the sd-bus read and append
 * calls. ReadBusValue peeks at the next argument's type and reads basic types into an
 * AutomationValue. It descends into variants up to a fixed depth and skips whatever it cannot
 * convert, with a description, so the message stays at the following argument. AppendBusResult
 * writes a result into a reply by its kind, and texts go through AppendBusText. Reading and
 * appending report failure as sd-bus's negative errno.
 */
#include "automation/dbus/bus_values.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "automation/dbus/bus_text.h"

namespace ordrelay {

namespace {

// A variant may hold a variant; the bus bounds the depth, and so does this.
constexpr int MAX_VARIANT_DEPTH = 64;

// Containers are not read, only described for the error message.
std::string describeContainer(char type, const char* contents) {
    // A null signature is treated as empty, so the description can still be built.
    const std::string inner = contents ? contents : "";
    if (type == SD_BUS_TYPE_ARRAY) {
        if (inner == "y" || inner == "s") return "an array";  // bytes and texts: no signature, as always
        // An element type starting with '{' is a dict entry: contents "{sv}" gives "a dictionary
        // (a{sv})".
        if (!inner.empty() && inner[0] == '{') return "a dictionary (a" + inner + ")";
        return "an array (a" + inner + ")";
    }
    if (type == SD_BUS_TYPE_STRUCT) return "a struct ((" + inner + "))";
    if (type == SD_BUS_TYPE_DICT_ENTRY) return "a dictionary entry ({" + inner + "})";
    return "a container";
}

template <typename T>
int readBasic(sd_bus_message* message, char type, T& value) {
    return sd_bus_message_read_basic(message, type, &value);
}

// Integers up to 64 bits signed become the automation's 64-bit integer.
template <typename T>
int readInteger(sd_bus_message* message, char type, AutomationValue& out) {
    T v = 0;
    const int r = readBasic(message, type, v);
    // The value is stored whatever r is; the caller goes by the returned r.
    out = static_cast<std::int64_t>(v);
    return r;
}

int readArgument(sd_bus_message* message, int depth, AutomationValue& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    // A zero from peek means no argument is left at this level. It becomes -ENXIO, so a missing
    // argument reads as an error and not as success.
    if (r <= 0) return r < 0 ? r : -ENXIO;
    switch (type) {
        case SD_BUS_TYPE_BYTE: return readInteger<std::uint8_t>(message, type, out);
        case SD_BUS_TYPE_BOOLEAN: {
            int v = 0;
            // A bus boolean is read into an int, as sd-bus reads booleans, and any nonzero value
            // counts as true.
            r = readBasic(message, type, v);
            out = v != 0;
            return r;
        }
        case SD_BUS_TYPE_INT16: return readInteger<std::int16_t>(message, type, out);
        case SD_BUS_TYPE_UINT16: return readInteger<std::uint16_t>(message, type, out);
        case SD_BUS_TYPE_INT32: return readInteger<std::int32_t>(message, type, out);
        case SD_BUS_TYPE_UINT32: return readInteger<std::uint32_t>(message, type, out);
        case SD_BUS_TYPE_INT64: return readInteger<std::int64_t>(message, type, out);
        case SD_BUS_TYPE_UINT64: {
            std::uint64_t v = 0;
            r = readBasic(message, type, v);
            // Values above INT64_MAX become a double: 2^63 gives about 9.22e18, which keeps the
            // magnitude but loses exact low digits.
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(v);
            else out = static_cast<double>(v);
            return r;
        }
        case SD_BUS_TYPE_DOUBLE: {
            double v = 0;
            r = readBasic(message, type, v);
            out = v;
            return r;
        }
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE: {
            const char* v = nullptr;
            r = readBasic(message, type, v);
            // Object paths and signatures arrive as plain text; a failed read or a null pointer
            // yields an empty string.
            out = std::string(r >= 0 && v ? v : "");
            return r;
        }
        case SD_BUS_TYPE_UNIX_FD:
            out = Unconvertible{"a file descriptor"};
            // Skipping moves past the whole argument, so the next read starts at the following
            // one.
            return sd_bus_message_skip(message, nullptr);
        case SD_BUS_TYPE_VARIANT:
            // Depth counts the variants entered from the top-level argument. At 64 the inner value
            // is skipped whole instead of recursing further.
            if (depth >= MAX_VARIANT_DEPTH) {
                out = Unconvertible{"a nested variant"};
                return sd_bus_message_skip(message, nullptr);
            }
            // Enter, read the one inner value, then exit. The exit returns the message's position
            // to the enclosing level.
            r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents);
            if (r < 0) return r;
            r = readArgument(message, depth + 1, out);
            if (r < 0) return r;
            return sd_bus_message_exit_container(message);
        default:
            // Arrays, structs and dict entries are not converted; only their signature goes into
            // the description.
            out = Unconvertible{describeContainer(type, contents)};
            return sd_bus_message_skip(message, nullptr);
    }
}

}  // namespace

// Accepts sd-bus's negative errno as well as a positive one.
std::string ErrnoText(int error) { return std::strerror(error < 0 ? -error : error); }

int ReadBusValue(sd_bus_message* message, AutomationValue& out) { return readArgument(message, 0, out); }

int AppendBusText(sd_bus_message* message, const std::string& text) {
    // Valid text is appended directly, without the copy that BusText would make.
    if (IsBusText(text)) return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, text.c_str());
    const std::string clean = BusText(text);
    return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, clean.c_str());
}

int AppendBusResult(sd_bus_message* reply, const AutomationResult& result) {
    switch (result.kind) {
        // No result appends nothing, so the reply carries no arguments.
        case ResultKind::None: return 0;
        case ResultKind::Text: return AppendBusText(reply, result.text);
        case ResultKind::Bool: {
            const int flag = result.flag ? 1 : 0;
            return sd_bus_message_append_basic(reply, SD_BUS_TYPE_BOOLEAN, &flag);
        }
        case ResultKind::Long: {
            // A long result goes out as i, a 32-bit integer.
            const std::int32_t number = result.number;
            return sd_bus_message_append_basic(reply, SD_BUS_TYPE_INT32, &number);
        }
        case ResultKind::Variant: {
            // The variant's signature is fixed when it is opened and must match what is appended
            // inside: d for a number, s for text.
            const char* contents = result.variantIsNumber ? "d" : "s";
            int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, contents);
            if (r < 0) return r;
            if (result.variantIsNumber) r = sd_bus_message_append_basic(reply, SD_BUS_TYPE_DOUBLE, &result.real);
            else r = AppendBusText(reply, result.text);
            if (r < 0) return r;
            // Only closing the variant completes it in the reply; the early returns above leave it
            // open and hand back the error.
            return sd_bus_message_close_container(reply);
        }
    }
    return 0;
}

}  // namespace ordrelay
