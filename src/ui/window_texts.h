// The texts the window shows: captions, menu entries, command descriptions
// and dialog labels, kept in one place so each exists exactly once.
#pragma once

#include <string>
#include <string_view>

namespace ordrelay::window_texts {

inline constexpr const char* TITLE = "Ordrelay 1.3.8";

// Tab titles, in tab order; tab i shows page i.
inline constexpr const char* TAB_TITLES[5] = {"Pending orders", "Executions", "Portfolio",
                                              "Account information", "Messages"};
inline constexpr int MESSAGES_TAB = 4;

// Command identifiers.
inline constexpr int ID_CANCEL_SELECTED = 32771;
inline constexpr int ID_TRANSMIT_SELECTED = 32772;
inline constexpr int ID_ALWAYS_ON_TOP = 32774;
inline constexpr int ID_CLEAR_MESSAGES = 32776;
inline constexpr int ID_AUTO_CANCEL = 32778;
inline constexpr int ID_PANIC = 32780;
inline constexpr int ID_CONFIGURE = 32781;
inline constexpr int ID_RECONNECT = 32782;
inline constexpr int ID_IGNORE_LIST = 32783;
inline constexpr int ID_EXIT = 57665;
inline constexpr int ID_ABOUT = 101;

// The command strings: long description, "\n", tooltip.
inline constexpr const char* CMD_CANCEL_SELECTED = "Cancel selected orders\nCancel orders";
inline constexpr const char* CMD_TRANSMIT_SELECTED = "Transmit selected orders\nTransmit";
inline constexpr const char* CMD_ALWAYS_ON_TOP = "Always on top\nAlways on top";
inline constexpr const char* CMD_CLEAR_MESSAGES = "Clear messages\nClear messages";
inline constexpr const char* CMD_AUTO_CANCEL =
    "Automatically cancel orders with errors\nAutomatically cancel orders with errors";
inline constexpr const char* CMD_PANIC =
    "Cancels all pending orders and closes all open positions\nPANIC! Close all orders/positions";
inline constexpr const char* CMD_CONFIGURE = "Configure";
inline constexpr const char* CMD_EXIT = "Exit program\nExit";
inline constexpr const char* CMD_ABOUT = "&About Ordrelay...";

// File menu entries.
inline constexpr const char* MENU_FILE = "&File";
inline constexpr const char* MENU_HELP = "&Help";
inline constexpr const char* MENU_TRANSMIT = "Transmit";
inline constexpr const char* MENU_CANCEL = "Cancel orders";
inline constexpr const char* MENU_CONFIGURE = "Configure";
inline constexpr const char* MENU_IGNORE_LIST = "Error code ignore list";
inline constexpr const char* MENU_RECONNECT = "Reconnect";
inline constexpr const char* MENU_EXIT = "Exit";

// Configure dialog.
inline constexpr const char* CONFIGURE_CAPTION = "Configure";
inline constexpr const char* CONFIGURE_GROUP_CONNECTION = "TWS Connection";
inline constexpr const char* CONFIGURE_HOST_LABEL = "Host / IP address:";
inline constexpr const char* CONFIGURE_PORT_LABEL = "Port number:";
inline constexpr const char* CONFIGURE_GROUP_SETTINGS = "Settings";
inline constexpr const char* CONFIGURE_MAX_ERRORS_LABEL = "Max. number of error messages:\n(0 means no limit)";
inline constexpr const char* BAD_INTEGER = "Please enter an integer.";
inline constexpr const char* CONFIGURE_MAX_RATE_LABEL = "Max. messages per second to TWS:\n(1 to 50)";
inline constexpr const char* BAD_MAX_RATE = "Please enter an integer from 1 to 50.";

// The toolbar's note while requests wait for TWS's message limit: how many,
// and about how long until the last has gone.
inline constexpr const char* PACING_NOTE = "%1 waiting, about %2 s";
inline constexpr const char* PACING_TOOLTIP = "Requests waiting to stay within %1 messages a second to TWS";
inline constexpr const char* CONFIGURE_GROUP_NOTIFICATIONS = "Desktop notifications";
inline constexpr const char* NOTIFY_CONNECTION_LABEL = "Connection to TWS lost and regained";
inline constexpr const char* NOTIFY_ORDER_ERROR_LABEL = "An order turned \"Error\"";
inline constexpr const char* NOTIFY_PANIC_LABEL = "PANIC finished";
inline constexpr const char* NOTIFY_NOT_ANSWERING_LABEL = "TWS not answering";

// Error code ignore list dialog.
inline constexpr const char* IGNORE_LIST_CAPTION = "Error code ignore list";
inline constexpr const char* IGNORE_LIST_LABEL =
    "Please enter comma-separated list of the error codes that should be ignored by Ordrelay. \n"
    "These messages will be displayed in \"Message\" tab but won't be treated as errors in \"Pending orders\"";

inline constexpr const char* OK = "OK";
inline constexpr const char* CANCEL = "Cancel";

// About box.
inline constexpr const char* ABOUT_CAPTION = "About Ordrelay";
inline constexpr const char* ABOUT_TEXT = "Ordrelay Version 1.3.8";

// PANIC confirmation.
inline constexpr const char* PANIC_QUESTION =
    "Do you really want to cancel all pending orders and close all open positions?";

// The log line of a close refused while a script holds the automation object.
inline constexpr const char* CLOSE_REFUSED_WHILE_HELD =
    "Ordrelay stays open: a script holds its automation object. Close it again once the script has "
    "ended, let go of the bus or closed its gateway connection.";

// Connection indicator (the state's words are the desk's ConnectionStateText).
inline constexpr const char* PAPER_MARKER = "PAPER";

// The tooltip part of a command string: what follows the first "\n", cut
// to 79 characters; empty when there is no "\n".
inline std::string TooltipOf(std::string_view command) {
    auto newline = command.find('\n');
    if (newline == std::string_view::npos) return {};
    return std::string(command.substr(newline + 1, 79));
}

}  // namespace ordrelay::window_texts
