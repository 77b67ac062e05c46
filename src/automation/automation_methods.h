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

struct MethodSpec {
    int dispatchId;  // 1 to 22
    const char* name;
    std::vector<ParamSpec> params;
    ResultKind result;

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
