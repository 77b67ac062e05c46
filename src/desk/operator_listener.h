// What the journal is told of the operator's commands: the window's
// commands that act on the desk (PANIC, transmit or cancel the selected
// orders) come from the desk itself; the window reports the others (clear
// messages, settings changed, reconnect) through the desk. Told on the
// program's thread, before the command's requests go out.
#pragma once

#include <string>

namespace ordrelay {

class OperatorListener {
public:
    virtual ~OperatorListener() = default;
    // `command` names it ("PANIC", "Cancel selected orders", ...); `detail`
    // says what it was given, as "key=value" pairs.
    virtual void operatorCommand(const std::string& command, const std::string& detail) = 0;
    // After PANIC's requests went out: how many orders it cancelled and how
    // many closing orders it placed (whether TWS took them comes later).
    virtual void panicSent(int /*cancelled*/, int /*closingOrders*/) {}
};

namespace operator_commands {
inline constexpr const char* PANIC = "PANIC";
inline constexpr const char* CANCEL_SELECTED = "Cancel selected orders";
inline constexpr const char* TRANSMIT_SELECTED = "Transmit selected orders";
inline constexpr const char* CLEAR_MESSAGES = "Clear messages";
inline constexpr const char* CONFIGURE = "Configure";
inline constexpr const char* IGNORE_LIST = "Error code ignore list";
inline constexpr const char* RECONNECT = "Reconnect";
}  // namespace operator_commands

}  // namespace ordrelay
