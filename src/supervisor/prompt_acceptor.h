// Answers the dialog with which TWS asks whether to accept an incoming API
// connection, so nobody has to be at the keyboard: finds TWS's Java dialog
// on the X display, has the window manager activate it and presses Return.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ordrelay {

// Searched in this order; the whole title must match, letter case ignored.
inline constexpr const char* TWS_PROMPT_TITLES[] = {
    "Trader Workstation",
    "IB Trader Workstation",
    "Interactive Brokers Trader Workstation",
};

enum class PromptOutcome {
    NotFound,
    // The window manager made the dialog active and Return was pressed in it.
    Answered,
    // Found, but no window manager runs: Java takes no key then. Return was
    // still sent straight to the dialog, for a toolkit that does take it.
    NoWindowManager,
    // Found, but the window manager did not make it active in time; nothing
    // was pressed, since a real key goes to whatever window is active.
    NotActivated,
    // Found, but the X server cannot type a real key (no XTEST); nothing
    // was pressed.
    NoXTest,
};

struct PromptSearch {
    int tries = 8;
    std::chrono::milliseconds interval{500};         // before each try
    std::chrono::milliseconds activationWait{2000};  // for the window manager
    std::string display;                             // empty: $DISPLAY
};

// The worker's body: up to `tries` looks for the dialog, then one attempt to
// answer it. Without an X display it gives NotFound at once. Touches no
// program data, so it may run on any thread; each call uses its own display
// connection.
PromptOutcome AnswerTwsPrompt(const PromptSearch& search);

// 1 when the dialog was found and answered, 0 otherwise.
int AcceptTwsPrompt();
int AcceptTwsPrompt(const PromptSearch& search);

// Whether a process runs a Java VM, judged from what /proc shows of it: the
// target of its exe link, its first argument, and whether a libjvm is
// mapped. Empty texts stand for what could not be read.
enum class JavaJudgement { Java, NotJava, Unknown };
JavaJudgement JudgeJavaProcess(const std::string& exeTarget, const std::string& firstArgument, bool mapsRead,
                               bool libjvmMapped);

// Runs AnswerTwsPrompt on a detached thread that nobody waits for, then hands
// its outcome to `report` on that thread.
void StartPromptAcceptorThread(std::function<void(PromptOutcome)> report);

}  // namespace ordrelay
