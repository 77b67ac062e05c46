#include "automation/automation_methods.h"

#include "protocol/ascii_case.h"

namespace ordrelay {

namespace {

constexpr ParamType T = ParamType::Text;
constexpr ParamType L = ParamType::Long;
constexpr ParamType D = ParamType::Double;
constexpr ParamType B = ParamType::Bool;
constexpr ParamType V = ParamType::Variant;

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
    return {
        {1, "PlaceOrder", orderParams(false), R::Text},
        {2, "ModifyOrder", orderParams(true), R::Text},
        {3, "CancelOrder", {{"OrderId", T}}, R::Bool},
        {4, "GetStatus", {{"OrderId", T}, {"CheckExecutions", V}}, R::Text},
        {5, "IsOrderPending", {{"OrderId", T}}, R::Bool},
        {6, "GetPositionSize", {{"Ticker", T}}, R::Long},
        {7, "IsConnected", {}, R::Long},
        {8, "GetLastError", {{"OrderId", T}}, R::Text},
        {9, "GetAccountValue", {{"Name", T}}, R::Text},
        {10, "GetPositionInfo", {{"Ticker", T}, {"Field", T}}, R::Variant},
        {11, "GetPositionList", {}, R::Text},
        {12, "GetPendingList", {{"Kind", L}, {"StatusFilter", T}}, R::Text},
        {13, "CancelAllPendingOrders", {{"Ticker", V}}, R::Long},
        {14, "CloseAllOpenPositions", {{"Ticker", V}}, R::Long},
        {15, "Transmit", {{"OrderId", T}}, R::Long},
        {16, "Sleep", {{"Milliseconds", L}}, R::None},
        {17, "SetAccount", {{"Account", T}}, R::Bool},
        {18, "ClearList", {{"Index", L}}, R::None},
        {19, "Reconnect", {}, R::None},
        {20, "GetExecList", {{"Kind", L}, {"StatusFilter", T}}, R::Text},
        {21, "GetExecInfo", {{"OrderId", T}, {"Field", T}}, R::Variant},
        {22, "SetInfoAccount", {{"Account", T}}, R::Bool},
    };
}

}  // namespace

std::size_t MethodSpec::requiredCount() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].type != ParamType::Variant) ++n;
    return n;
}

const std::vector<MethodSpec>& AutomationMethods() {
    static const std::vector<MethodSpec> table = buildTable();
    return table;
}

const MethodSpec* FindAutomationMethod(std::string_view name) {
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
        if (m.result != ResultKind::None) {
            xml += "      <arg name=\"Result\" type=\"";
            xml += DBusSignatureOf(m.result);
            xml += "\" direction=\"out\"/>\n";
        }
        xml += "    </method>\n";
    }
    for (const auto& s : signalSpecs) {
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

std::string AutomationInterfaceXml() { return InterfaceXml(AutomationMethods(), AutomationSignals()); }

}  // namespace ordrelay
