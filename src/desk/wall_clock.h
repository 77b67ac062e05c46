// The wall clock of the day-based rules (the journal's retention and entry
// times, the guard's day, the age of webhook alert keys): the system's,
// unless a soak test drives it at its calendar's pace.
#pragma once

#include <chrono>
#include <string>

namespace ordrelay::wall_clock {

// The time the day-based rules go by.
std::chrono::system_clock::time_point Now();

// The local day of Now() as a number that grows with the days (20260317).
int LocalDay();

// From now on, `rate` seconds pass for each real second, starting `offset`
// ahead of the system clock. Called once at start, before any thread.
void Drive(double rate, std::chrono::seconds offset);

// The environment variable a test sets: "RATE" or "RATE,OFFSET_SECONDS",
// e.g. "720" (a day in 120 s). Kept out of the settings file on purpose: a
// user never sets it by mistake.
inline constexpr const char* ENVIRONMENT = "ORDRELAY_TEST_CLOCK";

// Reads the text of ENVIRONMENT: true and the two values when it is a rate
// in (0, 100000] optionally followed by a comma and whole seconds.
bool ParsePace(const std::string& text, double& rate, std::chrono::seconds& offset);

// Drive() from ENVIRONMENT when it is set and valid; false otherwise (the
// system clock stays).
bool DriveFromEnvironment();

}  // namespace ordrelay::wall_clock
