// The control interface's text helpers: the byte notations of `raw` and
// `rawhex`, and the command reference printed by --help and `help`.
#pragma once

#include <string>
#include <vector>

namespace twsim {

// Backslash escapes: \0 \n \r \t \\ and \xHH; every other character stands
// for itself. False (with a reason) on a malformed escape.
bool decodeEscaped(const std::string& text, std::string& out, std::string& error);
// Pairs of hex digits; blanks between pairs are ignored.
bool decodeHex(const std::string& text, std::string& out, std::string& error);

// Splits off the first blank-separated word of `rest` (which loses it and
// the blanks after it).
std::string nextWord(std::string& rest);

const std::vector<std::string>& controlHelp();

}  // namespace twsim
