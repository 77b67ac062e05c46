/*
 * Maps each entry kind to its stored text and its kept-state flag through one table indexed by the
 * kind's value, and packs a row's cells into one length-prefixed blob and reads them back.
 */
#include "journal/journal_entry.h"

#include <iterator>

namespace ordrelay {

namespace {

struct KindInfo {
    const char* text;
    bool keptState;  // state another rule keeps: never removed by the size bound
};

// In the order of EntryKind.
constexpr KindInfo KINDS[] = {
    {"call", false}, {"request", false}, {"tws", false}, {"connection", false}, {"operator", false}, {"reads", false},
    {"alert", false},
};
// A kind added to the enum without a line here fails to compile, since lookups index this table by
// the kind's value.
static_assert(std::size(KINDS) == ENTRY_KIND_COUNT, "one line per kind");

}  // namespace

const char* EntryKindText(EntryKind kind) { return KINDS[static_cast<int>(kind)].text; }

bool EntryKindIsKeptState(EntryKind kind) { return KINDS[static_cast<int>(kind)].keptState; }

std::optional<EntryKind> EntryKindFromText(std::string_view text) {
    for (std::size_t i = 0; i < std::size(KINDS); ++i)
        if (text == KINDS[i].text) return static_cast<EntryKind>(i);
    return std::nullopt;
}

std::string PackCells(const std::vector<std::string>& cells) {
    std::string packed;
    std::size_t size = 0;
    // Four bytes per cell only size the reservation for the prefix and colon; a longer prefix just
    // makes the string grow.
    for (const auto& c : cells) size += c.size() + 4;
    packed.reserve(size);
    for (const auto& c : cells) {
        packed += std::to_string(c.size());
        packed += ':';
        packed += c;
    }
    return packed;
}

bool UnpackCells(std::string_view packed, std::vector<std::string>& cells) {
    cells.clear();
    std::size_t i = 0;
    while (i < packed.size()) {
        std::size_t length = 0;
        std::size_t digits = 0;
        // At most ten digits are read, so the length cannot overflow; an eleventh digit is then
        // not ':' and the blob is refused. Example: "2:ab0:" gives "ab" and then an empty cell.
        while (i < packed.size() && packed[i] >= '0' && packed[i] <= '9' && digits < 10) {
            length = length * 10 + static_cast<std::size_t>(packed[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || i >= packed.size() || packed[i] != ':') return false;
        ++i;
        if (length > packed.size() - i) return false;
        cells.emplace_back(packed.substr(i, length));
        i += length;
    }
    return true;
}

}  // namespace ordrelay
