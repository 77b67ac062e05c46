// Answers the dialog with which TWS asks whether to accept an incoming API
// connection, so nobody has to be at the keyboard: finds a Java dialog with
// one of TWS's titles on the X display and presses Enter in it.
#pragma once

#include <chrono>
#include <string>

namespace ordrelay {

// What Java's X11 toolkit puts in WM_CLASS (instance name) of every dialog.
inline constexpr const char* TWS_PROMPT_WINDOW_CLASS = "sun-awt-X11-XDialogPeer";
// Searched in this order; the whole title must match, letter case ignored.
inline constexpr const char* TWS_PROMPT_TITLES[] = {
    "Trader Workstation",
    "IB Trader Workstation",
    "Interactive Brokers Trader Workstation",
};

struct PromptSearch {
    int tries = 8;
    std::chrono::milliseconds interval{500};  // before each try
    std::string display;                      // empty: $DISPLAY
};

// The worker's body: up to `tries` looks for the dialog; 1 when it was found
// and answered with an Enter press and release, 0 otherwise. Without an X
// display it returns 0 at once. Touches no program data, so it may run on
// any thread; each call uses its own display connection.
int AcceptTwsPrompt();
int AcceptTwsPrompt(const PromptSearch& search);

// Starts AcceptTwsPrompt on a detached thread that nobody waits for.
void StartPromptAcceptorThread();

}  // namespace ordrelay
