// The automation interface as data: the 22 methods in dispatch order, their
// parameter names and types and their result kinds, and the signals the
// object emits with their arguments. The dispatcher, the bus front and its
// introspection description are all built from these tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_value.h"

namespace ordrelay {

// Text, Long, Double and Bool parameters are required; Variant parameters
// are optional and may be left out at the end of the list.
enum class ParamType { Text, Long, Double, Bool, Variant };

struct ParamSpec {
    const char* name;
    ParamType type;
};

// The methods in dispatch order (PlaceOrder is 1).
enum class Method : int {
    PlaceOrder = 1, ModifyOrder, CancelOrder, GetStatus, IsOrderPending, GetPositionSize, IsConnected,
    GetLastError, GetAccountValue, GetPositionInfo, GetPositionList, GetPendingList, CancelAllPendingOrders,
    CloseAllOpenPositions, Transmit, Sleep, SetAccount, ClearList, Reconnect, GetExecList, GetExecInfo,
    SetInfoAccount
};

// What a method does, as the fronts and the call listeners need to know it.
enum class MethodFlag : unsigned {
    None = 0,
    // Makes requests to TWS (answered Busy while too many wait).
    SendsRequests = 1u << 0,
    // Its text result is an order id a script will act on.
    HandsOutId = 1u << 1,
    // Changes nothing, here or at TWS: safe to poll, counted rather than journaled one by one.
    ReadsOnly = 1u << 2,
    // Its first parameter is an order id.
    TakesOrderId = 1u << 3,
};
constexpr MethodFlag operator|(MethodFlag a, MethodFlag b) {
    return static_cast<MethodFlag>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct MethodSpec {
    Method method;
    const char* name;
    std::vector<ParamSpec> params;
    ResultKind result;
    MethodFlag flags = MethodFlag::None;

    int dispatchId() const { return static_cast<int>(method); }
    bool has(MethodFlag flag) const { return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0; }

    // Number of parameters before the first optional one.
    std::size_t requiredCount() const;
};

// A signal of the object: its name and its arguments, in order.
struct SignalSpec {
    const char* name;
    std::vector<ParamSpec> args;
};

// In dispatch order.
const std::vector<MethodSpec>& AutomationMethods();
// In the order introspection lists them.
const std::vector<SignalSpec>& AutomationSignals();

// Method names are matched ignoring letter case, as late binding by name
// always was; null when no method has the name.
const MethodSpec* FindAutomationMethod(std::string_view name);

// D-Bus type code of a parameter or result ("s", "i", "d", "b", "v"; empty
// for no result).
const char* DBusSignatureOf(ParamType type);
const char* DBusSignatureOf(ResultKind kind);

inline constexpr const char* AUTOMATION_SERVICE = "Ordrelay.Application";
inline constexpr const char* AUTOMATION_PATH = "/Application";
inline constexpr const char* AUTOMATION_INTERFACE = "Ordrelay.Application";

// The <interface> element that describes these methods and signals.
std::string InterfaceXml(const std::vector<MethodSpec>& methods, const std::vector<SignalSpec>& signalSpecs);
// InterfaceXml of AutomationMethods() and AutomationSignals().
std::string AutomationInterfaceXml();

}  // namespace ordrelay
