/*
 * Builds and installs the D-Bus session activation file that lets the bus start the program under
 * its automation name. ActivationFilePath picks the location from XDG_DATA_HOME, HOME or the
 * password database. ActivationFileText composes the [D-BUS Service] text and refuses any path or
 * argument that cannot sit inside single quotes. WriteActivationFile puts "--automation" before
 * the extra arguments, leaves an identical file alone, and otherwise writes a temporary file
 * beside the target and renames it over. RunningExecutablePath supplies the executable path from
 * /proc/self/exe.
 */
#include "automation/activation_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "automation/automation_methods.h"

namespace ordrelay {

namespace {

// True for a non-empty text that needs no quoting in the Exec line; bytes 0x80 and up pass, so
// UTF-8 paths stay bare. An empty text returns false, so an empty argument is written as ''
// instead of disappearing.
bool plainWord(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '=' || c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

// The bus parses Exec like a shell line; anything that could escape single
// quotes or break the line is refused rather than escaped.
bool quotable(const std::string& s) {
    // An empty text passes here and becomes '' through quoted.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '\'') return false;
    return true;
}

// For example, "/usr/bin/ordrelay" stays bare, while "/opt/My App/ordrelay" becomes "'/opt/My
// App/ordrelay'".
std::string quoted(const std::string& s) { return plainWord(s) ? s : "'" + s + "'"; }

bool unitName(const std::string& s) {
    const std::string suffix = ".service";
    // Something must come before ".service", so ".service" alone fails the size check;
    // "ordrelay.service" passes.
    if (s.size() <= suffix.size() || s.size() > 255 || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string ActivationFilePath() {
    std::string dataHome;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used; an empty or relative value falls through to the home
    // folder.
    if (xdg && xdg[0] == '/') {
        dataHome = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeDir = (home && home[0] == '/') ? home : "";
        if (homeDir.empty()) {
            // HOME is unset or relative, so the password entry of the real user id is tried.
            if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') homeDir = pw->pw_dir;
        }
        // An empty path makes WriteActivationFile fail with its "no home folder" message.
        if (homeDir.empty()) return std::string();
        dataHome = homeDir + "/.local/share";
    }
    return dataHome + "/dbus-1/services/" + AUTOMATION_SERVICE + ".service";
}

std::string ActivationFileText(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& systemdService) {
    // If any part is refused, the whole text is empty, and WriteActivationFile reports that as a
    // failure.
    if (executable.empty() || executable[0] != '/' || !quotable(executable)) return std::string();
    std::string exec = quoted(executable);
    for (const auto& a : arguments) {
        if (!quotable(a)) return std::string();
        exec += " " + quoted(a);
    }
    std::string text = "[D-BUS Service]\n";
    text += "Name=";
    text += AUTOMATION_SERVICE;
    text += "\nExec=" + exec + "\n";
    // A missing or malformed unit name is dropped silently, and the file is still written without
    // that line.
    if (unitName(systemdService)) text += "SystemdService=" + systemdService + "\n";
    return text;
}

std::string RunningExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Empty when the link cannot be read, for example without /proc.
    return ec ? std::string() : p.string();
}

bool WriteActivationFile(const std::string& executable, const std::vector<std::string>& extraArguments,
                         std::string* error, const std::string& path, const std::string& systemdService) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (path.empty()) return fail("no home folder to write the D-Bus activation file into");
    // The extra arguments follow "--automation" in their given order.
    std::vector<std::string> arguments{"--automation"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    const std::string text = ActivationFileText(executable, arguments, systemdService);
    if (text.empty()) return fail("the program path \"" + executable + "\" cannot be written into a D-Bus activation file");

    namespace fs = std::filesystem;
    const fs::path target(path);
    {
        // A missing or unreadable file skips the comparison. Identical text returns true without
        // writing, so the file and its timestamp stay untouched.
        std::ifstream in(target, std::ios::binary);
        if (in) {
            std::ostringstream current;
            current << in.rdbuf();
            if (current.str() == text) return true;
        }
    }
    std::error_code ec;
    // Folders that already exist are not an error here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create " + target.parent_path().string() + ": " + ec.message());

    // The pid suffix keeps two processes writing at once from sharing one temporary file.
    const fs::path temp = target.string() + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // The flush comes before the check, so a write error is caught before the rename can put a
        // short file in place.
        if (!out) {
            fs::remove(temp, ec);
            return fail("cannot write " + temp.string());
        }
    }
    // On one filesystem the rename replaces the target in a single step, so a reader of the folder
    // sees either the old text or the new one.
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        // The cleanup's own error is ignored, so the message reports the rename failure.
        fs::remove(temp, ignored);
        return fail("cannot replace " + target.string() + ": " + ec.message());
    }
    return true;
}

}  // namespace ordrelay
