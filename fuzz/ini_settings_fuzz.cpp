// Reads a settings file of random contents through the INI store: every read
// gives a value or the default, never a crash; a write then keeps the file
// readable and reads back what was written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "app/ini_settings.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "ini_settings_fuzz: %s\n", what.c_str());
    std::abort();
}

const std::string& filePath() {
    static const std::string path = [] {
        char dir[] = "/tmp/ini-settings-fuzz-XXXXXX";
        if (!mkdtemp(dir)) fail("no temporary folder");
        return std::string(dir) + "/Ordrelay.ini";
    }();
    return path;
}

const char* const SECTIONS[] = {"Settings", "settings", "ListView_Pending orders_0", "", "[x]", "a=b"};
const char* const ENTRIES[] = {"Host", "Port", "MaxErrors", "IgnoreList", "Width", "Order", "", "=", ";c"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeBool() ? SECTIONS[in.ConsumeIntegralInRange<int>(0, 5)]
                                                 : in.ConsumeRandomLengthString(16);
    const std::string entry = in.ConsumeBool() ? ENTRIES[in.ConsumeIntegralInRange<int>(0, 8)]
                                               : in.ConsumeRandomLengthString(16);
    const std::string value = in.ConsumeRandomLengthString(32);
    const std::string contents = in.ConsumeRemainingBytesAsString();

    FILE* f = std::fopen(filePath().c_str(), "wb");
    if (!f) fail("cannot write the file");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);

    ordrelay::IniSettings store(filePath());
    (void)store.readText(section, entry, "default");
    (void)store.readInt(section, entry, 7496);
    (void)store.readBytes(section, entry);
    for (const char* e : ENTRIES) {
        (void)store.readText("Settings", e, "127.0.0.1");
        (void)store.readInt("Settings", e, 7496);
    }
    // A value round-trips through the codec, whatever it holds.
    if (ordrelay::IniSettings::decodeValue(ordrelay::IniSettings::encodeValue(value)) != value)
        fail("codec does not round-trip");
    // Writing into any file keeps it readable and gives the value back, as
    // long as the names are ones a file line can carry.
    const bool plainNames = section.find_first_of("[]\r\n") == std::string::npos &&
                            entry.find_first_of("=\r\n;#[") == std::string::npos && !entry.empty() &&
                            entry.find_first_not_of(" \t") != std::string::npos &&
                            section.find_first_not_of(" \t") != std::string::npos &&
                            entry.front() != ' ' && entry.back() != ' ' && section.front() != ' ' &&
                            section.back() != ' ' && entry.front() != '\t' && entry.back() != '\t' &&
                            section.front() != '\t' && section.back() != '\t';
    if (store.writeText(section, entry, value) && plainNames) {
        if (store.readText(section, entry, "\x01missing") != value)
            fail("written value does not read back: [" + section + "] " + entry);
    }
    return 0;
}
