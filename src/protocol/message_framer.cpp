#include "protocol/message_framer.h"

#include <algorithm>
#include <cstring>

#include "protocol/field_reader.h"

namespace ordrelay {

namespace {

// Fields of each listed message, id and version included; 0 for an id that
// is not listed (the decoder then consumes the id field alone). Must agree
// with the decoder's layouts; the decoder's tests and the fuzz target check
// that it does.
std::uint64_t fixedFields(int id) {
    switch (id) {
        case 1: return 7;     // tick price
        case 2: return 5;     // tick size
        case 3: return 12;    // order status
        case 4: return 5;     // error message
        case 5: return 82;    // open order
        case 6: return 6;     // account value
        case 7: return 17;    // portfolio value
        case 8: return 3;     // account update time
        case 9: return 3;     // next valid id
        case 10: return 18;   // contract details
        case 11: return 22;   // execution details
        case 12: return 8;    // market depth
        case 13: return 9;    // market depth with market maker
        case 14: return 6;    // news bulletin
        case 15: return 3;    // managed accounts
        case 16: return 4;    // advisor configuration
        case 17: return 6;    // historical data: the header up to the bar count
        case 18: return 27;   // bond contract details
        case 19: return 3;    // scanner parameters
        case 20: return 4;    // scanner data: the header up to the row count
        case 21: return 6;    // option computation: two more for the model tick
        case 45: return 5;    // tick generic
        case 46: return 5;    // tick string
        case 47: return 11;   // tick exchange-for-physical
        case 49: return 3;    // current time
        case 50: return 11;   // real-time bar
        case 57: return 3;    // tick snapshot end
        default: return 0;
    }
}

// The field whose value changes the count, as (id, index, fields per row).
struct Deciding {
    int id;
    std::uint64_t index;
    std::uint64_t perRow;
};
constexpr Deciding kCountFields[] = {{17, 5, 9}, {20, 3, 16}};
constexpr std::uint64_t kOptionTickTypeIndex = 3;
constexpr int kModelOptionTick = 13;

int readInt(const char* first, const char* nul) {
    int value = 0;
    readIntField(first, nul + 1, value);
    return value;
}

}  // namespace

void MessageFramer::takeField(const char* first, const char* nul) {
    const std::uint64_t index = fields_;
    if (index == 0) {
        id_ = readInt(first, nul);
        needed_ = std::max<std::uint64_t>(fixedFields(id_), 1);
        return;
    }
    for (const Deciding& d : kCountFields) {
        if (id_ == d.id && index == d.index) {
            const int count = readInt(first, nul);
            if (count > 0) needed_ += static_cast<std::uint64_t>(count) * d.perRow;
        }
    }
    if (id_ == 21 && index == kOptionTickTypeIndex && readInt(first, nul) == kModelOptionTick) needed_ += 2;
}

MessageFramer::Status MessageFramer::frame(const char* begin, const char* end) {
    if (begin == nullptr || end < begin) return Status::Incomplete;
    begun_ = true;
    const std::size_t available = static_cast<std::size_t>(end - begin);
    while (fields_ < needed_) {
        if (maxLength_ != 0 && leastLength() > maxLength_) return Status::TooLong;
        const char* first = begin + scanned_;
        const void* found = scanned_ < available ? std::memchr(first, '\0', available - scanned_) : nullptr;
        if (found == nullptr) {
            // The bytes already here that end no field count too.
            if (maxLength_ != 0 && available > maxLength_) return Status::TooLong;
            return Status::Incomplete;
        }
        const char* nul = static_cast<const char*>(found);
        takeField(first, nul);
        ++fields_;
        scanned_ = static_cast<std::size_t>(nul - begin) + 1;
    }
    if (maxLength_ != 0 && scanned_ > maxLength_) return Status::TooLong;
    return Status::Complete;
}

}  // namespace ordrelay
