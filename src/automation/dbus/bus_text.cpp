/*
 * Checks and repairs byte strings against the bus's string rules by walking them one UTF-8
 * sequence at a time. busCharAt decodes the sequence at an offset and gives its length and whether
 * the bus accepts it. IsBusText stops at the first refused sequence, and BusText copies accepted
 * sequences and puts U+FFFD in place of each refused one.
 */
#include "automation/dbus/bus_text.h"

#include <cstdint>

namespace ordrelay {

namespace {

// One character of a text as the bus sees it.
struct BusChar {
    std::size_t length = 1;  // bytes it takes (1 when malformed)
    bool allowed = false;
};

// A malformed sequence counts as one byte, so the caller resumes at the next byte: lead 0xE2
// followed by 'A' gives the default {1, false}, and 'A' is then read on its own.
BusChar busCharAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != 0 && c < 0x80) return {1, true};
    std::size_t length = 0;
    std::uint32_t cp = 0, least = 0;
    // Lead bytes 0xC0, 0xC1 and anything above 0xF4 keep length 0 and are refused, since they
    // could only start overlong forms or code points past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, cp = c & 0x1Fu, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07u, least = 0x10000;
    }
    if (length == 0 || i + length > text.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0u) != 0x80u) return {};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 a three-byte form needs),
    // values past U+10FFFF and UTF-16 surrogates.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    // The mask test catches the last two code points of every plane: 0x1FFFF & 0xFFFE equals
    // 0xFFFE.
    const bool noncharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEu) == 0xFFFEu;
    return {length, !noncharacter};
}

}  // namespace

bool IsBusText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const BusChar ch = busCharAt(text, i);
        if (!ch.allowed) return false;
        i += ch.length;
    }
    return true;
}

std::string BusText(std::string_view text) {
    // Text that is already valid is returned as a plain copy; only text with a refused sequence is
    // rebuilt.
    if (IsBusText(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const BusChar ch = busCharAt(text, i);
        if (ch.allowed) out.append(text.substr(i, ch.length));
        else out += "\xEF\xBF\xBD";
        i += ch.length;
    }
    return out;
}

}  // namespace ordrelay
