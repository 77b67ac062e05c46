/*
 * Holds the table of automation methods and signals, with each one's parameter kinds, result kind
 * and flags, and derives the D-Bus introspection XML from it. The method table is built once, on
 * the first call to AutomationMethods, and pointers into it stay valid for the rest of the
 * program. FindAutomationMethod looks a name up exactly first and then ignoring case.
 * DBusSignatureOf maps kinds to D-Bus type codes. InterfaceXml writes one method element per row
 * with "in" arguments and an optional "out" Result, followed by the signals with "out" arguments.
 */
#include "automation/automation_methods.h"

#include "protocol/ascii_case.h"

namespace ordrelay {

namespace {

// These one-letter aliases keep the parameter lists in the table rows short.
constexpr ParamType T = ParamType::Text;
constexpr ParamType L = ParamType::Long;
constexpr ParamType D = ParamType::Double;
constexpr ParamType B = ParamType::Bool;
constexpr ParamType V = ParamType::Variant;

// There are 15 fixed order parameters, and ModifyOrder puts OrderId in front of them. The eight
// typed ones come before the first Variant (TickSize), so requiredCount gives 8 for PlaceOrder and
// 9 for ModifyOrder.
std::vector<ParamSpec> orderParams(bool withOrderId) {
    std::vector<ParamSpec> p;
    if (withOrderId) p.push_back({"OrderId", T});
    const ParamSpec rest[] = {
        {"Ticker", T},     {"Action", T},    {"Quantity", L},    {"Type", T},
        {"LimitPrice", D}, {"StopPrice", D}, {"TimeInForce", T}, {"TransmitFlag", B},
        {"TickSize", V},   {"Attributes", V}, {"ParentID", V},   {"OCAGroup", V},
        {"OCAType", V},    {"FAParams", V},  {"Account", V},
    };
    p.insert(p.end(), std::begin(rest), std::end(rest));
    return p;
}

std::vector<MethodSpec> buildTable() {
    using R = ResultKind;
    using M = Method;
    constexpr MethodFlag N = MethodFlag::None;
    constexpr MethodFlag S = MethodFlag::SendsRequests;
    constexpr MethodFlag I = MethodFlag::HandsOutId;
    constexpr MethodFlag Q = MethodFlag::ReadsOnly;
    constexpr MethodFlag O = MethodFlag::TakesOrderId;
    return {
        {M::PlaceOrder, "PlaceOrder", orderParams(false), R::Text, S | I},
        {M::ModifyOrder, "ModifyOrder", orderParams(true), R::Text, S | I | O},
        {M::CancelOrder, "CancelOrder", {{"OrderId", T}}, R::Bool, S | O},
        {M::GetStatus, "GetStatus", {{"OrderId", T}, {"CheckExecutions", V}}, R::Text, Q | O},
        {M::IsOrderPending, "IsOrderPending", {{"OrderId", T}}, R::Bool, Q | O},
        {M::GetPositionSize, "GetPositionSize", {{"Ticker", T}}, R::Long, Q},
        {M::IsConnected, "IsConnected", {}, R::Long, Q},
        {M::GetLastError, "GetLastError", {{"OrderId", T}}, R::Text, Q | O},
        {M::GetAccountValue, "GetAccountValue", {{"Name", T}}, R::Text, Q},
        {M::GetPositionInfo, "GetPositionInfo", {{"Ticker", T}, {"Field", T}}, R::Variant, Q},
        {M::GetPositionList, "GetPositionList", {}, R::Text, Q},
        {M::GetPendingList, "GetPendingList", {{"Kind", L}, {"StatusFilter", T}}, R::Text, Q},
        {M::CancelAllPendingOrders, "CancelAllPendingOrders", {{"Ticker", V}}, R::Long, S},
        {M::CloseAllOpenPositions, "CloseAllOpenPositions", {{"Ticker", V}}, R::Long, S},
        {M::Transmit, "Transmit", {{"OrderId", T}}, R::Long, S | O},
        {M::Sleep, "Sleep", {{"Milliseconds", L}}, R::None, N},
        {M::SetAccount, "SetAccount", {{"Account", T}}, R::Bool, N},
        {M::ClearList, "ClearList", {{"Index", L}}, R::None, S},
        {M::Reconnect, "Reconnect", {}, R::None, N},
        {M::GetExecList, "GetExecList", {{"Kind", L}, {"StatusFilter", T}}, R::Text, Q},
        {M::GetExecInfo, "GetExecInfo", {{"OrderId", T}, {"Field", T}}, R::Variant, Q | O},
        {M::SetInfoAccount, "SetInfoAccount", {{"Account", T}}, R::Bool, S},
    };
}

}  // namespace

// Counts parameters until the first Variant, so everything after that point counts as optional
// even if typed. For example, GetStatus gives 1 and IsConnected gives 0.
std::size_t MethodSpec::requiredCount() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].type != ParamType::Variant) ++n;
    return n;
}

const std::vector<MethodSpec>& AutomationMethods() {
    // The function-local static is initialised once, even with concurrent first calls.
    static const std::vector<MethodSpec> table = buildTable();
    return table;
}

const MethodSpec* FindAutomationMethod(std::string_view name) {
    // The exact pass comes first, so an exact name always wins. A name like "placeorder" is found
    // only in the second, case-insensitive pass.
    for (const auto& m : AutomationMethods())
        if (name == m.name) return &m;
    for (const auto& m : AutomationMethods())
        if (equalsIgnoreCase(name, m.name)) return &m;
    return nullptr;
}

const char* DBusSignatureOf(ParamType type) {
    switch (type) {
        case ParamType::Text: return "s";
        case ParamType::Long: return "i";
        case ParamType::Double: return "d";
        case ParamType::Bool: return "b";
        case ParamType::Variant: return "v";
    }
    // Reached only for a value outside the enumerators.
    return "v";
}

const char* DBusSignatureOf(ResultKind kind) {
    switch (kind) {
        case ResultKind::None: return "";
        case ResultKind::Text: return "s";
        case ResultKind::Bool: return "b";
        case ResultKind::Long: return "i";
        case ResultKind::Variant: return "v";
    }
    return "";
}

const std::vector<SignalSpec>& AutomationSignals() {
    using T = ParamType;
    // Argument order here is the order in which each signal's values are listed in the XML.
    static const std::vector<SignalSpec> table = {
        {"OrderChanged",
         {{"OrderId", T::Text},
          {"Status", T::Text},
          {"Filled", T::Long},
          {"Remaining", T::Long},
          {"AvgFillPrice", T::Double},
          {"LastError", T::Text}}},
        {"ExecutionAdded",
         {{"OrderId", T::Text},
          {"ExecId", T::Text},
          {"Side", T::Text},
          {"Shares", T::Long},
          {"Price", T::Double},
          {"Time", T::Text}}},
        {"ConnectionChanged", {{"State", T::Long}, {"Text", T::Text}}},
        {"Message", {{"Id", T::Long}, {"Code", T::Long}, {"Text", T::Text}, {"Highlighted", T::Bool}}},
    };
    return table;
}

namespace {

// For example, {"Ticker", Text} with "in" writes <arg name="Ticker" type="s" direction="in"/>.
void appendArg(std::string& xml, const ParamSpec& p, const char* direction) {
    xml += "      <arg name=\"";
    xml += p.name;
    xml += "\" type=\"";
    xml += DBusSignatureOf(p.type);
    xml += "\" direction=\"";
    xml += direction;
    xml += "\"/>\n";
}

}  // namespace

std::string InterfaceXml(const std::vector<MethodSpec>& methods, const std::vector<SignalSpec>& signalSpecs) {
    std::string xml;
    xml += "  <interface name=\"";
    xml += AUTOMATION_INTERFACE;
    xml += "\">\n";
    for (const auto& m : methods) {
        xml += "    <method name=\"";
        xml += m.name;
        xml += "\">\n";
        for (const auto& p : m.params) appendArg(xml, p, "in");
        // A method whose result is None, such as Sleep, gets no out argument.
        if (m.result != ResultKind::None) {
            xml += "      <arg name=\"Result\" type=\"";
            xml += DBusSignatureOf(m.result);
            xml += "\" direction=\"out\"/>\n";
        }
        xml += "    </method>\n";
    }
    for (const auto& s : signalSpecs) {
        // A signal without arguments is written as a self-closing element.
        if (s.args.empty()) {
            xml += "    <signal name=\"";
            xml += s.name;
            xml += "\"/>\n";
            continue;
        }
        xml += "    <signal name=\"";
        xml += s.name;
        xml += "\">\n";
        for (const auto& a : s.args) appendArg(xml, a, "out");
        xml += "    </signal>\n";
    }
    xml += "  </interface>\n";
    return xml;
}

// Only the AUTOMATION_INTERFACE methods and signals are described here.
std::string AutomationInterfaceXml() { return InterfaceXml(AutomationMethods(), AutomationSignals()); }

}  // namespace ordrelay
