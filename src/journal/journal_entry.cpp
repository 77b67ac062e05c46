#include "journal/journal_entry.h"

namespace ordrelay {

namespace {
constexpr const char* KIND_TEXTS[] = {"call", "request", "tws", "connection", "operator"};
}  // namespace

const char* EntryKindText(EntryKind kind) { return KIND_TEXTS[static_cast<int>(kind)]; }

std::optional<EntryKind> EntryKindFromText(std::string_view text) {
    for (int i = 0; i < 5; ++i)
        if (text == KIND_TEXTS[i]) return static_cast<EntryKind>(i);
    return std::nullopt;
}

std::string PackCells(const std::vector<std::string>& cells) {
    std::string packed;
    std::size_t size = 0;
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
