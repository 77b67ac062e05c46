// The settings store on disk: a plain INI file, by default
// $XDG_CONFIG_HOME/Ordrelay/Ordrelay.ini. Values read back exactly as a
// person typed them (no list splitting, no escapes in ordinary values), and
// a write keeps every other section, entry and comment of the file.
//
// File form, one item per line:
//   [Section]            section names and entry names match ignoring case
//   Entry=value          blanks around the name and the value are dropped
//   ; comment  # comment kept as they stand
// A value that must keep leading/trailing blanks, line breaks or a leading
// double quote is written quoted: "..." with \" \\ \n \r \t inside. A value
// written by hand in double quotes is read without them (as Windows
// profiles do). Byte arrays are written as lowercase hex, two digits a byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desk/settings.h"

namespace ordrelay {

class IniSettings final : public Settings {
public:
    // Store at the given file path; the folder is created on the first write.
    explicit IniSettings(std::string path);

    // $XDG_CONFIG_HOME/Ordrelay/Ordrelay.ini, or ~/.config/Ordrelay/Ordrelay.ini
    // when the variable is unset, empty or not an absolute path.
    static std::string defaultPath();

    const std::string& path() const { return path_; }

    std::string readText(const std::string& section, const std::string& entry,
                         const std::string& defaultValue) const override;
    // Leading blanks, an optional sign and decimal digits; anything after the
    // digits is ignored. No digits, or a number outside int, gives the default.
    int readInt(const std::string& section, const std::string& entry, int defaultValue) const override;
    // Every entry of a section, in file order, with its value decoded (a
    // table such as [AlertSymbols]); empty when the section is absent.
    std::vector<std::pair<std::string, std::string>> readSection(const std::string& section) const;
    // Empty when the entry is missing or is not valid hex.
    std::vector<std::uint8_t> readBytes(const std::string& section, const std::string& entry) const override;

    bool writeText(const std::string& section, const std::string& entry, const std::string& value) override;
    bool writeInt(const std::string& section, const std::string& entry, int value) override;
    bool writeBytes(const std::string& section, const std::string& entry,
                    const std::vector<std::uint8_t>& value) override;

    // The codec, public for tests: how a text value appears after "=" and back.
    static std::string encodeValue(const std::string& value);
    static std::string decodeValue(const std::string& raw);

private:
    // The raw text after "=" of the first matching entry; false when missing.
    bool findRaw(const std::string& section, const std::string& entry, std::string* raw) const;
    bool writeRaw(const std::string& section, const std::string& entry, const std::string& raw);

    std::string path_;
};

}  // namespace ordrelay
