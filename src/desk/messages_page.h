// The message log: newest first, consecutive repeats merged with a count,
// at most maxErrors rows (0 = no limit); highlighted lines notify a handler
// (the window marks its Messages tab).
#pragma once

#include <functional>
#include <string>

#include "desk/clock.h"
#include "desk/list_page.h"
#include "desk/listener_list.h"
#include "desk/settings.h"

namespace ordrelay {

// Told of every line logged, a merged repeat included, after the page has it.
class MessageLogListener {
public:
    virtual ~MessageLogListener() = default;
    // `id` and `code` are those of a TWS error or notice (-1 and 0 for the
    // program's own lines); `text` is the line as the log shows it.
    virtual void messageLogged(int id, int code, const std::string& text, bool highlighted) = 0;
};

class MessagesPage : public ListPage {
public:
    static constexpr int CONTROL_ID = 14;
    static constexpr const char* TITLES = "Message,Time,Repeat";

    enum Column : int { ColMessage = 0, ColTime, ColRepeat };

    // Reads the row limit from `settings` (not kept); the clock must outlive the page.
    MessagesPage(const Clock& clock, const Settings& settings);

    void AddMessage(const std::string& text, bool highlight, int id = -1, int code = 0);
    // Re-reads "MaxErrors" and trims the oldest rows down to it.
    void ApplyMaxErrors(const Settings& settings);

    int maxErrors() const { return maxErrors_; }
    // Called after every message logged with highlight.
    void setHighlightHandler(std::function<void()> handler) { highlight_ = std::move(handler); }
    ListenerList<MessageLogListener>& LogListeners() { return logListeners_; }

private:
    void trimTo(int limit);

    const Clock& clock_;
    int maxErrors_ = 0;
    std::function<void()> highlight_;
    ListenerList<MessageLogListener> logListeners_;
};

}  // namespace ordrelay
