// Letter case of ASCII texts, the one rule for every comparison that ignores
// case (method names, settings names, window titles, status filters, wire
// words): only A-Z and a-z pair up; every other byte matches only itself,
// whatever the locale.
#pragma once

#include <string_view>

namespace ordrelay {

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Whether the first bytes of `text` equal `prefix`, ignoring letter case.
constexpr bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace ordrelay
