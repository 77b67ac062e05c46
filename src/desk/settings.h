// The settings the program keeps between runs, as the desk and the window
// see them: named sections of named text, integer and byte-array entries,
// each read with a default so a missing store or entry is never an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/tws_client.h"

namespace ordrelay {

class Settings {
public:
    virtual ~Settings() = default;

    virtual std::string readText(const std::string& section, const std::string& entry,
                                 const std::string& defaultValue) const = 0;
    virtual int readInt(const std::string& section, const std::string& entry, int defaultValue) const = 0;
    // Empty when the entry is missing.
    virtual std::vector<std::uint8_t> readBytes(const std::string& section, const std::string& entry) const = 0;

    // Writing never loses the other entries. False when the store could not be written.
    virtual bool writeText(const std::string& section, const std::string& entry, const std::string& value) = 0;
    virtual bool writeInt(const std::string& section, const std::string& entry, int value) = 0;
    virtual bool writeBytes(const std::string& section, const std::string& entry,
                            const std::vector<std::uint8_t>& value) = 0;
};

// A store that lives only in memory: for tests and for runs without a file.
class MemorySettings final : public Settings {
public:
    std::string readText(const std::string& section, const std::string& entry,
                         const std::string& defaultValue) const override {
        auto it = text_.find({section, entry});
        return it == text_.end() ? defaultValue : it->second;
    }
    int readInt(const std::string& section, const std::string& entry, int defaultValue) const override {
        auto it = ints_.find({section, entry});
        return it == ints_.end() ? defaultValue : it->second;
    }
    std::vector<std::uint8_t> readBytes(const std::string& section, const std::string& entry) const override {
        auto it = bytes_.find({section, entry});
        return it == bytes_.end() ? std::vector<std::uint8_t>{} : it->second;
    }
    bool writeText(const std::string& section, const std::string& entry, const std::string& value) override {
        text_[{section, entry}] = value;
        return true;
    }
    bool writeInt(const std::string& section, const std::string& entry, int value) override {
        ints_[{section, entry}] = value;
        return true;
    }
    bool writeBytes(const std::string& section, const std::string& entry,
                    const std::vector<std::uint8_t>& value) override {
        bytes_[{section, entry}] = value;
        return true;
    }

private:
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::string> text_;
    std::map<Key, int> ints_;
    std::map<Key, std::vector<std::uint8_t>> bytes_;
};

// Section and entry names of the connection settings.
namespace settings_keys {
inline constexpr const char* SECTION = "Settings";
inline constexpr const char* HOST = "Host";
inline constexpr const char* PORT = "Port";
inline constexpr const char* MAX_ERRORS = "MaxErrors";
inline constexpr const char* IGNORE_LIST = "IgnoreList";
inline constexpr const char* DEFAULT_HOST = DEFAULT_TWS_HOST;
inline constexpr int DEFAULT_PORT = 7496;
inline constexpr int DEFAULT_MAX_ERRORS = 0;
inline constexpr const char* DEFAULT_IGNORE_LIST = "2109";
// Messages a second the pacer lets out to TWS (whose own limit is 50).
inline constexpr const char* MAX_RATE = "MaxRate";
inline constexpr int DEFAULT_MAX_RATE = 45;
inline constexpr int LOWEST_MAX_RATE = 1;
inline constexpr int HIGHEST_MAX_RATE = 50;
// Desktop notifications, one switch per kind: 1 shows them (the default), 0 not.
inline constexpr const char* NOTIFY_CONNECTION = "NotifyConnection";
inline constexpr const char* NOTIFY_ORDER_ERROR = "NotifyOrderError";
inline constexpr const char* NOTIFY_PANIC = "NotifyPanic";
inline constexpr const char* NOTIFY_NOT_ANSWERING = "NotifyNotAnswering";
}  // namespace settings_keys

// "Settings"/"MaxRate"; anything outside 1 to 50 reads as the default.
inline int ReadMaxRate(const Settings& settings) {
    using namespace settings_keys;
    const int rate = settings.readInt(SECTION, MAX_RATE, DEFAULT_MAX_RATE);
    return rate >= LOWEST_MAX_RATE && rate <= HIGHEST_MAX_RATE ? rate : DEFAULT_MAX_RATE;
}

// The journal's entries in the "Settings" section.
namespace journal_settings {
inline constexpr const char* JOURNAL = "Journal";        // 0: no journal at all
inline constexpr const char* DAYS_KEPT = "JournalDays";  // entries older are removed at start; 0 keeps all
inline constexpr int DEFAULT_DAYS_KEPT = 30;
}  // namespace journal_settings

}  // namespace ordrelay
