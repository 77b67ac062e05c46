// The automation object: the 22 methods that trading scripts call, each a
// thin conversion of its arguments onto one operation of the order desk and
// of the result back. Call() dispatches by name over a transport-free
// argument list; the typed methods serve tests and in-process callers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_methods.h"
#include "automation/automation_value.h"

namespace ordrelay {

class OrderDesk;

// What Reconnect needs from the connection supervisor, which lives above
// the desk and so cannot be reached from here directly.
class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;
    // DisconnectFromTws, then ConnectToTws.
    virtual void Reconnect() = 0;
};

// The trailing optional parameters of PlaceOrder and ModifyOrder.
struct OrderExtras {
    AutomationValue tickSize;
    AutomationValue attributes;
    AutomationValue parentId;
    AutomationValue ocaGroup;
    AutomationValue ocaType;
    AutomationValue faParams;
    AutomationValue account;
};

class AutomationObject {
public:
    // The longest Sleep: it holds the program's only thread (no window, no
    // socket reading, no PANIC) for its whole duration, so Call() refuses
    // longer ones with InvalidArgs.
    static constexpr int MAX_SLEEP_MS = 30000;
    // While this many requests wait for TWS's message limit (about 45 s of
    // them at the usual rate), a call that would add more is answered Busy
    // and does nothing. Half of what the pacer holds: the rest stays free
    // for the operator's PANIC and the program's own refreshes.
    static constexpr std::size_t BUSY_WAITING = 2048;

    explicit AutomationObject(OrderDesk& desk);

    // Where Reconnect goes (not owned); without one Reconnect does nothing.
    void SetConnectionControl(ConnectionControl* control) { connectionControl_ = control; }
    // How Sleep waits; blocks the calling thread by default.
    void SetSleeper(std::function<void(int milliseconds)> sleeper) { sleeper_ = std::move(sleeper); }

    // Late-bound call by method name (letter case ignored). Trailing optional
    // parameters may be left out; a left-out required parameter, too many
    // arguments, or an argument no conversion accepts gives InvalidArgs with
    // a message naming the method and the parameter, and calls nothing. A
    // method that sends requests gives Busy, and calls nothing, while
    // BUSY_WAITING or more requests wait.
    CallOutcome Call(std::string_view method, const std::vector<AutomationValue>& args);

    // --- the 22 methods, in dispatch order ---
    // A null timeInForce is absent (keeps a modified order's time in force).
    std::string PlaceOrder(const std::string& ticker, const std::string& action, int quantity,
                           const std::string& type, double limitPrice, double stopPrice,
                           const std::optional<std::string>& timeInForce, bool transmit,
                           const OrderExtras& extras = {});
    std::string ModifyOrder(const std::string& orderId, const std::string& ticker, const std::string& action,
                            int quantity, const std::string& type, double limitPrice, double stopPrice,
                            const std::optional<std::string>& timeInForce, bool transmit,
                            const OrderExtras& extras = {});
    bool CancelOrder(const std::string& orderId);
    std::string GetStatus(const std::string& orderId, const AutomationValue& checkExecutions = {});
    bool IsOrderPending(const std::string& orderId);
    int GetPositionSize(const std::string& ticker);
    int IsConnected();
    std::string GetLastError(const std::string& orderId);
    std::string GetAccountValue(const std::string& name);
    AutomationResult GetPositionInfo(const std::string& ticker, const std::string& field);
    std::string GetPositionList();
    std::string GetPendingList(int kind, const std::string& statusFilter);
    int CancelAllPendingOrders(const AutomationValue& ticker = {});
    int CloseAllOpenPositions(const AutomationValue& ticker = {});
    int Transmit(const std::string& orderId);
    void Sleep(int milliseconds);
    bool SetAccount(const std::string& account);
    void ClearList(int index);
    void Reconnect();
    std::string GetExecList(int kind, const std::string& statusFilter);
    AutomationResult GetExecInfo(const std::string& orderId, const std::string& field);
    bool SetInfoAccount(const std::string& account);

private:
    // A call that sent an order: the guard's refusal, if it refused, in
    // place of the answer (an id of 0 or a Transmit of 0 means nothing then).
    CallOutcome guarded(CallOutcome outcome) const;
    std::string submit(int orderId, const std::string& ticker, const std::string& action, int quantity,
                       const std::string& type, double limitPrice, double stopPrice,
                       const std::optional<std::string>& timeInForce, bool transmit, const OrderExtras& extras);

    OrderDesk& desk_;
    ConnectionControl* connectionControl_ = nullptr;
    std::function<void(int)> sleeper_;
};

}  // namespace ordrelay
