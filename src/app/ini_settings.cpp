/*
 * Reads and writes an INI file. Every read loads the file again from disk, so changes made while
 * the program runs are picked up. A write loads the file, changes or adds just one entry line,
 * keeps every other line exactly as it was (comments, blank lines, garbled lines) and saves the
 * whole text through a temporary file and a rename. Section and entry names are matched without
 * regard to case, and the first matching section is the one used. Values can be wrapped in double
 * quotes with backslash escapes, so leading or trailing blanks and line breaks survive a round
 * trip.
 */
#include "app/ini_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "protocol/ascii_case.h"

namespace ordrelay {

namespace {

// Line breaks are not blanks here; load() has already split the file at them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// One line of the file as read, with what it means.
struct Line {
    enum Kind { Other, Section, Entry };
    std::string text;  // as in the file, without the line break
    Kind kind = Other;
    std::string name;  // section or entry name, trimmed
    std::string raw;   // entry value, trimmed, still encoded
};

Line classify(std::string text) {
    Line line;
    line.text = std::move(text);
    std::string body = trim(line.text);
    // Lines starting with ';' or '#' are comments, and stay Other.
    if (body.empty() || body[0] == ';' || body[0] == '#') return line;
    if (body[0] == '[') {
        std::size_t close = body.find(']');
        line.kind = Line::Section;
        // A header without ']' takes the rest of the line as its name.
        line.name = trim(body.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return line;
    }
    std::size_t eq = body.find('=');
    if (eq == std::string::npos) return line;  // garbled: kept, never read
    line.kind = Line::Entry;
    line.name = trim(body.substr(0, eq));
    line.raw = trim(body.substr(eq + 1));
    return line;
}

struct IniFile {
    std::vector<Line> lines;
    bool crlf = false;
    // False when a file is there but could not be read as one: a write
    // must not replace what it never saw.
    bool usable = true;
};

// A settings file is a few kilobytes; anything this large is not one.
constexpr off_t MAX_FILE_SIZE = 16 * 1024 * 1024;

// A missing file reads as an empty one. A file that cannot be read, is not a
// regular file (a FIFO would block, a device never end) or is absurdly large
// reads as empty too, and is marked unusable.
IniFile load(const std::string& path) {
    IniFile file;
    // O_NONBLOCK keeps open() from waiting on a FIFO; the fstat check below then rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file counts as usable, so a first write can create it. Any other failure
        // to open blocks writes.
        file.usable = errno == ENOENT;
        return file;
    }
    struct stat st {};
    std::string content;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE_SIZE;
    if (ok) {
        content.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < content.size()) {
            ssize_t n = ::read(fd, content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        content.resize(got);  // a file that shrank meanwhile: what was there
    }
    ::close(fd);
    if (!ok) {
        file.usable = false;
        return file;
    }
    // A UTF-8 byte-order mark is dropped, so the first line still classifies as a section.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t stop = nl == std::string::npos ? content.size() : nl;
        std::string text = content.substr(start, stop - start);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
            // Line endings are taken from the first line alone; a write then uses them for every
            // line.
            if (file.lines.empty()) file.crlf = true;
        }
        file.lines.push_back(classify(std::move(text)));
        // A final '\n' does not add an empty last line, because the loop ends at the end of the
        // content.
        start = stop + 1;
    }
    return file;
}

// Index range [first, last) of the entry lines of a section: first is the
// header line. npos when the section is missing.
std::size_t findSection(const IniFile& file, const std::string& section) {
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        if (file.lines[i].kind == Line::Section && equalsIgnoreCase(file.lines[i].name, section)) return i;
    }
    return std::string::npos;
}

std::size_t sectionEnd(const IniFile& file, std::size_t header) {
    // The section runs until the next header or the end of the file; lines inside it that are not
    // entries are skipped by callers.
    std::size_t i = header + 1;
    while (i < file.lines.size() && file.lines[i].kind != Line::Section) ++i;
    return i;
}

bool validName(const std::string& name, bool isSection) {
    // A name with blanks at either end, or with characters that would be read differently, is
    // refused. Otherwise a written entry would read back under another name or another kind of
    // line.
    if (name.empty() || name != trim(name)) return false;
    for (char c : name) {
        if (c == '\n' || c == '\r' || c == '\0') return false;
        if (isSection && c == ']') return false;
        if (!isSection && c == '=') return false;
    }
    if (!isSection && (name[0] == '[' || name[0] == ';' || name[0] == '#')) return false;
    return true;
}

// Writes the whole text next to the target and renames it over the target,
// so a reader never sees half a file and a failed write leaves the old one.
bool replaceFile(const std::string& path, const std::string& content) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    // A symlink is resolved, so the file it points to is replaced and the link stays in place.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return false;
    }

    // A new file is readable only by its owner; an existing file keeps its permission bits.
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // The temporary file sits in the same directory, so the rename stays on one filesystem.
    std::string tempName = target.string() + ".XXXXXX";
    std::vector<char> tempPath(tempName.begin(), tempName.end());
    tempPath.push_back('\0');
    int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so a crash cannot leave the new name pointing at an
    // empty file.
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(tempPath.data(), target.c_str()) == 0;
    if (!ok) ::unlink(tempPath.data());
    return ok;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

IniSettings::IniSettings(std::string path) : path_(std::move(path)) {}

std::string IniSettings::defaultPath() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config, or
    // ./.config without HOME.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config";
    }
    return base + "/Ordrelay/Ordrelay.ini";
}

std::string IniSettings::encodeValue(const std::string& value) {
    bool quote = false;
    if (!value.empty()) {
        // Quoting is needed for a value with a blank at either end, a value starting with '"', or
        // a value containing a line break. Otherwise the value is written as it is, backslashes
        // included.
        quote = isBlank(value.front()) || isBlank(value.back()) || value.front() == '"';
        for (char c : value) {
            if (c == '\n' || c == '\r') quote = true;
        }
    }
    if (!quote) return value;
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string IniSettings::decodeValue(const std::string& raw) {
    // A value not wrapped in quotes is returned as it is.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return raw;
    std::string out;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        // A backslash right before the closing quote is kept as a literal character. Unknown
        // escapes keep both characters; for example, "a\tb" stays as it is.
        if (c == '\\' && i + 2 < raw.size()) {
            char next = raw[i + 1];
            if (next == '\\' || next == '"') {
                out += next;
                ++i;
                continue;
            }
            if (next == 'n' || next == 'r') {
                // Example: the stored text "a\nb" in quotes decodes to a, a line break, then b.
                out += next == 'n' ? '\n' : '\r';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

bool IniSettings::findRaw(const std::string& section, const std::string& entry, std::string* raw) const {
    IniFile file = load(path_);
    std::size_t header = findSection(file, section);
    if (header == std::string::npos) return false;
    std::size_t end = sectionEnd(file, header);
    for (std::size_t i = header + 1; i < end; ++i) {
        const Line& line = file.lines[i];
        if (line.kind == Line::Entry && equalsIgnoreCase(line.name, entry)) {
            *raw = line.raw;
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> IniSettings::readSection(const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> entries;
    IniFile file = load(path_);
    const std::size_t header = findSection(file, section);
    if (header == std::string::npos) return entries;
    const std::size_t end = sectionEnd(file, header);
    for (std::size_t i = header + 1; i < end; ++i) {
        const Line& line = file.lines[i];
        if (line.kind == Line::Entry) entries.emplace_back(line.name, decodeValue(line.raw));
    }
    return entries;
}

std::string IniSettings::readText(const std::string& section, const std::string& entry,
                                  const std::string& defaultValue) const {
    std::string raw;
    return findRaw(section, entry, &raw) ? decodeValue(raw) : defaultValue;
}

int IniSettings::readInt(const std::string& section, const std::string& entry, int defaultValue) const {
    std::string raw;
    if (!findRaw(section, entry, &raw)) return defaultValue;
    std::string text = decodeValue(raw);
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    // A leading '+' is accepted and leaves the number positive.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Parsing stops as soon as the value passes INT_MAX+1, so long digit strings cannot
        // overflow. The +1 lets INT_MIN be read.
        if (value > static_cast<long long>(INT_MAX) + 1) return defaultValue;
    }
    // Reading stops at the first non-digit; text with no digits gives the default.
    if (digits == 0) return defaultValue;
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return defaultValue;
    return static_cast<int>(value);
}

std::vector<std::uint8_t> IniSettings::readBytes(const std::string& section, const std::string& entry) const {
    std::string raw;
    if (!findRaw(section, entry, &raw)) return {};
    std::string text = decodeValue(raw);
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (isBlank(c)) continue;
        int digit = hexDigit(c);
        // Any character that is neither a blank nor a hex digit makes the result empty.
        if (digit < 0) return {};
        if (high < 0) {
            high = digit;
        } else {
            // Example: "0a ff" gives the bytes 10 and 255.
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // An odd number of hex digits also makes the result empty.
    if (high >= 0) return {};
    return bytes;
}

bool IniSettings::writeRaw(const std::string& section, const std::string& entry, const std::string& raw) {
    if (!validName(section, true) || !validName(entry, false)) return false;
    IniFile file = load(path_);
    // Refuses to write over a file it could not read, so a bad read never wipes settings.
    if (!file.usable) return false;
    std::size_t header = findSection(file, section);
    if (header == std::string::npos) {
        // A new section goes at the end of the file, after one blank line unless the file already
        // ends in one.
        if (!file.lines.empty() && !trim(file.lines.back().text).empty()) file.lines.push_back(classify(""));
        file.lines.push_back(classify("[" + section + "]"));
        file.lines.push_back(classify(entry + "=" + raw));
    } else {
        std::size_t end = sectionEnd(file, header);
        std::size_t lastEntry = header;
        bool replaced = false;
        for (std::size_t i = header + 1; i < end; ++i) {
            Line& line = file.lines[i];
            if (line.kind != Line::Entry) continue;
            lastEntry = i;
            if (equalsIgnoreCase(line.name, entry)) {
                // The existing spelling of the name is kept, and only the value changes.
                line = classify(line.name + "=" + raw);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // A new entry goes right after the section's last entry, so comments and blank lines
            // after it stay below it.
            auto at = file.lines.begin() + static_cast<std::ptrdiff_t>(lastEntry + 1);
            file.lines.insert(at, classify(entry + "=" + raw));
        }
    }

    std::string content;
    const char* eol = file.crlf ? "\r\n" : "\n";
    for (const Line& line : file.lines) {
        content += line.text;
        // Every line, the last included, ends with the file's line ending.
        content += eol;
    }
    return replaceFile(path_, content);
}

bool IniSettings::writeText(const std::string& section, const std::string& entry, const std::string& value) {
    return writeRaw(section, entry, encodeValue(value));
}

bool IniSettings::writeInt(const std::string& section, const std::string& entry, int value) {
    return writeRaw(section, entry, std::to_string(value));
}

bool IniSettings::writeBytes(const std::string& section, const std::string& entry,
                             const std::vector<std::uint8_t>& value) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(value.size() * 2);
    for (std::uint8_t b : value) {
        // Lowercase hex with no separators, which readBytes reads back.
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return writeRaw(section, entry, hex);
}

}  // namespace ordrelay
