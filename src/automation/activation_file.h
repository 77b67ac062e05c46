// The D-Bus activation file that lets a script start Ordrelay by calling
// its bus name: $XDG_DATA_HOME/dbus-1/services/Ordrelay.Application.service,
// pointing at the executable that ran last with --automation.
#pragma once

#include <string>
#include <vector>

namespace ordrelay {

// $XDG_DATA_HOME/dbus-1/services/Ordrelay.Application.service; XDG_DATA_HOME
// falls back to ~/.local/share when unset, empty or relative. Empty when
// no home folder is known.
std::string ActivationFilePath();

// The file's text for `executable` started with `arguments`. Empty when the
// path cannot be written safely into an Exec line (relative, or holding a
// control character, a backslash or a single quote). With `systemdService`
// (a unit name such as "ordrelay.service") a bus that runs under systemd
// starts that unit instead; a name that is not a plain unit name is left out.
std::string ActivationFileText(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& systemdService = std::string());

// The absolute path of the running executable (from /proc/self/exe).
std::string RunningExecutablePath();

// Writes the file (creating its folders; replaced atomically, left alone
// when it already says the same). `arguments` follow the executable in the
// Exec line; "--automation" is always the first of them. On failure returns
// false with `error` saying why.
bool WriteActivationFile(const std::string& executable, const std::vector<std::string>& extraArguments,
                         std::string* error, const std::string& path = ActivationFilePath(),
                         const std::string& systemdService = std::string());

}  // namespace ordrelay
