/*
 * Turns a late-bound call by method name into one typed call on the order desk and wraps the
 * answer as a CallOutcome. Call() looks the method up, checks the argument count, converts each
 * argument into an Arg slot by its parameter type, answers Busy for request-sending methods while
 * too many requests wait, and only then dispatches through a switch to the typed method. The typed
 * methods read order ids from text with ReadDecimalInt and optional variants with VariantToText or
 * VariantToNumber before handing them to the desk. PlaceOrder, ModifyOrder and Transmit pass
 * through guarded(), which swaps in the desk's last guard refusal after the call has run.
 */
#include "automation/automation_object.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "automation/argument_conversion.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"

namespace ordrelay {

namespace {

// One argument after conversion to its parameter's type.
struct Arg {
    std::optional<std::string> text;  // Text: null when the caller passed nothing
    int number = 0;                   // Long
    double real = 0.0;                // Double
    bool flag = false;                // Bool
    AutomationValue value;            // Variant, as given

    // Null and empty text read the same here; PlaceOrder and ModifyOrder read `text` directly for
    // time in force so that a null stays distinguishable.
    std::string str() const { return text.value_or(std::string()); }
};

// The index is zero-based and the label one-based: index 2 of a method reads as "parameter 3".
std::string paramLabel(const MethodSpec& m, std::size_t index) {
    return std::string(m.name) + ": parameter " + std::to_string(index + 1) + " (" + m.params[index].name + ")";
}

// The result stays AutomationResult::none(), so only `error` carries information.
CallOutcome invalid(std::string message) {
    CallOutcome out;
    out.status = CallOutcome::Status::InvalidArgs;
    out.error = std::move(message);
    return out;
}

// The status keeps its default Ok.
CallOutcome ok(AutomationResult result) {
    CallOutcome out;
    out.result = std::move(result);
    return out;
}

// A cell holding neither a double nor a text gives the empty variant, which AutomationResult
// treats as the empty text.
AutomationResult variantOf(const CellValue& cell) {
    // Cells are read like C's atof, which takes "INFY" or "NAN" for infinity
    // and not-a-number; to a script such a text is no number, so 0.0.
    if (const auto* d = std::get_if<double>(&cell))
        return AutomationResult::ofVariantNumber(std::isfinite(*d) ? *d : 0.0);
    if (const auto* s = std::get_if<std::string>(&cell)) return AutomationResult::ofVariantText(*s);
    return AutomationResult::emptyVariant();
}

// Reads seven consecutive slots from `first` on: 8 for PlaceOrder and 9 for ModifyOrder, whose
// leading order id shifts everything by one. `a` is sized from the spec, so a left-out slot holds
// an empty value here rather than being out of range.
OrderExtras extrasFrom(const std::vector<Arg>& a, std::size_t first) {
    OrderExtras x;
    x.tickSize = a[first].value;
    x.attributes = a[first + 1].value;
    x.parentId = a[first + 2].value;
    x.ocaGroup = a[first + 3].value;
    x.ocaType = a[first + 4].value;
    x.faParams = a[first + 5].value;
    x.account = a[first + 6].value;
    return x;
}

}  // namespace

// The default sleeper blocks the calling thread; SetSleeper replaces it.
AutomationObject::AutomationObject(OrderDesk& desk)
    : desk_(desk), sleeper_([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

// Every argument is checked before the Busy test and the dispatch, so a rejected call never
// reaches the desk.
CallOutcome AutomationObject::Call(std::string_view method, const std::vector<AutomationValue>& args) {
    const MethodSpec* m = FindAutomationMethod(method);
    if (!m) {
        CallOutcome out;
        out.status = CallOutcome::Status::UnknownMethod;
        // Only the first 80 characters of an unknown name are echoed back, so a huge name cannot
        // inflate the message.
        out.error = "No method \"" + std::string(method.substr(0, 80)) + "\" in interface " + AUTOMATION_INTERFACE;
        return out;
    }
    // Example: a method with one parameter called with three gives "takes at most 1 argument, 3
    // given"; with no parameters it reads "takes no arguments".
    if (args.size() > m->params.size()) {
        const std::size_t n = m->params.size();
        return invalid(std::string(m->name) + ": takes " +
                       (n == 0 ? std::string("no arguments") :
                                 "at most " + std::to_string(n) + " argument" + (n == 1 ? "" : "s")) +
                       ", " + std::to_string(args.size()) + " given");
    }

    // One slot per declared parameter, so a left-out trailing Variant keeps its default empty
    // value and later indexing stays in range.
    std::vector<Arg> a(m->params.size());
    for (std::size_t i = 0; i < m->params.size(); ++i) {
        const ParamSpec& p = m->params[i];
        // A left-out argument is acceptable only for a Variant parameter; any other type missing
        // is an error that reports the required count.
        if (i >= args.size()) {
            if (p.type != ParamType::Variant)
                return invalid(paramLabel(*m, i) + " is missing (" + std::to_string(m->requiredCount()) +
                               " required, " + std::to_string(args.size()) + " given)");
            continue;  // left out: the empty value
        }
        const AutomationValue& v = args[i];
        // The length and NUL checks apply to any text argument, whatever its parameter's type, and
        // run before the type conversion.
        if (const auto* s = std::get_if<std::string>(&v)) {
            if (s->size() > kMaxTextArgument)
                return invalid(paramLabel(*m, i) + " is too long (" + std::to_string(s->size()) + " bytes, at most " +
                               std::to_string(kMaxTextArgument) + ")");
            if (s->find('\0') != std::string::npos) return invalid(paramLabel(*m, i) + " contains a NUL character");
        }
        std::string why;
        switch (p.type) {
            case ParamType::Text:
                // An explicit empty value for a Text parameter leaves `text` null, which is
                // different from a left-out Text argument: that one is rejected above.
                if (std::holds_alternative<std::monostate>(v)) break;  // a null text
                if (auto t = ToTextArgument(v, why)) {
                    a[i].text = std::move(*t);
                    break;
                }
                return invalid(paramLabel(*m, i) + " " + why);
            case ParamType::Long:
                if (auto n = ToLongArgument(v, why)) {
                    a[i].number = *n;
                    break;
                }
                return invalid(paramLabel(*m, i) + " " + why);
            case ParamType::Double:
                if (auto d = ToDoubleArgument(v, why)) {
                    a[i].real = *d;
                    break;
                }
                return invalid(paramLabel(*m, i) + " " + why);
            case ParamType::Bool:
                if (auto b = ToBoolArgument(v, why)) {
                    a[i].flag = *b;
                    break;
                }
                return invalid(paramLabel(*m, i) + " " + why);
            case ParamType::Variant:
                // A Variant accepts any single value but not an Unconvertible; one with no type
                // name is reported as "a container".
                if (const auto* u = std::get_if<Unconvertible>(&v))
                    return invalid(paramLabel(*m, i) + " cannot take " +
                                   (u->typeName.empty() ? std::string("a container") : u->typeName) +
                                   ", a single value is due");
                a[i].value = v;
                break;
        }
    }

    // Only methods flagged SendsRequests are throttled; reads and Sleep still run while the queue
    // is full.
    if (m->has(MethodFlag::SendsRequests)) {
        const std::size_t waiting = desk_.RequestsWaiting();
        if (waiting >= BUSY_WAITING) {
            CallOutcome out;
            out.status = CallOutcome::Status::Busy;
            // Without a pacer the drain is 0. Otherwise the count is divided by 1000 rounding up,
            // so 1500 reads as "about 2 s".
            const auto drain = desk_.Pacing() ? desk_.Pacing()->expectedDrain().count() : 0;
            out.error = std::string(m->name) + ": " + std::to_string(waiting) +
                        " requests are waiting for TWS's message limit (about " +
                        std::to_string((drain + 999) / 1000) + " s); nothing was done, call again when fewer wait";
            return out;
        }
    }

    switch (m->method) {
        // The order-sending methods are wrapped by guarded(), which consults the desk's refusal
        // only after the call has run.
        case Method::PlaceOrder:
            return guarded(ok(AutomationResult::ofText(PlaceOrder(a[0].str(), a[1].str(), a[2].number, a[3].str(),
                                                                  a[4].real, a[5].real, a[6].text, a[7].flag,
                                                                  extrasFrom(a, 8)))));
        case Method::ModifyOrder:
            return guarded(ok(AutomationResult::ofText(ModifyOrder(a[0].str(), a[1].str(), a[2].str(), a[3].number,
                                                                   a[4].str(), a[5].real, a[6].real, a[7].text,
                                                                   a[8].flag, extrasFrom(a, 9)))));
        // Cancelling is not passed through the guard, so a halt does not turn a cancel into an
        // error.
        case Method::CancelOrder: return ok(AutomationResult::ofBool(CancelOrder(a[0].str())));
        case Method::GetStatus: return ok(AutomationResult::ofText(GetStatus(a[0].str(), a[1].value)));
        case Method::IsOrderPending: return ok(AutomationResult::ofBool(IsOrderPending(a[0].str())));
        case Method::GetPositionSize: return ok(AutomationResult::ofLong(GetPositionSize(a[0].str())));
        case Method::IsConnected: return ok(AutomationResult::ofLong(IsConnected()));
        case Method::GetLastError: return ok(AutomationResult::ofText(GetLastError(a[0].str())));
        case Method::GetAccountValue: return ok(AutomationResult::ofText(GetAccountValue(a[0].str())));
        case Method::GetPositionInfo: return ok(GetPositionInfo(a[0].str(), a[1].str()));
        case Method::GetPositionList: return ok(AutomationResult::ofText(GetPositionList()));
        case Method::GetPendingList: return ok(AutomationResult::ofText(GetPendingList(a[0].number, a[1].str())));
        case Method::CancelAllPendingOrders: return ok(AutomationResult::ofLong(CancelAllPendingOrders(a[0].value)));
        case Method::CloseAllOpenPositions: return ok(AutomationResult::ofLong(CloseAllOpenPositions(a[0].value)));
        case Method::Transmit: return guarded(ok(AutomationResult::ofLong(Transmit(a[0].str()))));
        case Method::Sleep:
            // The upper limit is enforced here, not in Sleep(), so direct callers of Sleep are not
            // capped. A negative value passes this check and is ignored by Sleep().
            if (a[0].number > MAX_SLEEP_MS)
                return invalid(paramLabel(*m, 0) + " is " + std::to_string(a[0].number) + " ms, at most " +
                               std::to_string(MAX_SLEEP_MS) + " ms");
            Sleep(a[0].number);
            return ok(AutomationResult::none());
        case Method::SetAccount: return ok(AutomationResult::ofBool(SetAccount(a[0].str())));
        case Method::ClearList: ClearList(a[0].number); return ok(AutomationResult::none());
        case Method::Reconnect: Reconnect(); return ok(AutomationResult::none());
        case Method::GetExecList: return ok(AutomationResult::ofText(GetExecList(a[0].number, a[1].str())));
        case Method::GetExecInfo: return ok(GetExecInfo(a[0].str(), a[1].str()));
        case Method::SetInfoAccount: return ok(AutomationResult::ofBool(SetInfoAccount(a[0].str())));
    }
    // Reached only for a Method value that has no case above.
    return invalid(std::string(m->name) + ": not dispatched");
}

// Depends on the desk's LastRefusal describing the submit that just ran. On a refusal the
// outcome's result is dropped and the guard's text becomes the error; Halted stays distinct from
// any other refusal.
CallOutcome AutomationObject::guarded(CallOutcome outcome) const {
    const GuardVerdict& refusal = desk_.LastRefusal();
    if (refusal.passed()) return outcome;
    CallOutcome out;
    out.status = refusal.outcome == GuardOutcome::Halted ? CallOutcome::Status::Halted : CallOutcome::Status::Refused;
    out.error = refusal.text;
    return out;
}

// Builds one OrderParams from the script's arguments. Order id 0 is used for a new order, and
// ModifyOrder passes the parsed id of an existing one. The desk's returned id goes back as decimal
// text.
std::string AutomationObject::submit(int orderId, const std::string& ticker, const std::string& action, int quantity,
                                     const std::string& type, double limitPrice, double stopPrice,
                                     const std::optional<std::string>& timeInForce, bool transmit,
                                     const OrderExtras& x) {
    OrderParams p;
    p.orderId = orderId;
    p.ticker = ticker;
    p.action = action;
    p.orderType = type;
    p.quantity = quantity;
    p.limitPrice = limitPrice;
    p.stopPrice = stopPrice;
    p.timeInForce = timeInForce;
    p.transmit = transmit;
    // TickSize counts in units of 0.0001: the default 100 is a step of 0.01.
    p.priceStep = VariantToNumber(x.tickSize, 100.0) * 0.0001;
    p.attributes = VariantToText(x.attributes);
    // A parent id or OCA type may arrive as a number or as text, so it is turned into text first
    // and then read as a decimal integer.
    p.parentId = ReadDecimalInt(VariantToText(x.parentId));
    p.ocaGroup = VariantToText(x.ocaGroup);
    p.ocaType = ReadDecimalInt(VariantToText(x.ocaType));
    p.faParams = VariantToText(x.faParams);
    p.account = VariantToText(x.account);
    return std::to_string(desk_.SubmitOrder(p));
}

std::string AutomationObject::PlaceOrder(const std::string& ticker, const std::string& action, int quantity,
                                         const std::string& type, double limitPrice, double stopPrice,
                                         const std::optional<std::string>& timeInForce, bool transmit,
                                         const OrderExtras& extras) {
    return submit(0, ticker, action, quantity, type, limitPrice, stopPrice, timeInForce, transmit, extras);
}

std::string AutomationObject::ModifyOrder(const std::string& orderId, const std::string& ticker,
                                          const std::string& action, int quantity, const std::string& type,
                                          double limitPrice, double stopPrice,
                                          const std::optional<std::string>& timeInForce, bool transmit,
                                          const OrderExtras& extras) {
    // The order id arrives as text from the script and is parsed before it reaches submit.
    return submit(ReadDecimalInt(orderId), ticker, action, quantity, type, limitPrice, stopPrice, timeInForce,
                  transmit, extras);
}

bool AutomationObject::CancelOrder(const std::string& orderId) { return desk_.CancelOrderById(ReadDecimalInt(orderId)); }

std::string AutomationObject::GetStatus(const std::string& orderId, const AutomationValue& checkExecutions) {
    // Any nonzero number counts as a request to check executions; a left-out value defaults to 0.0
    // and so means no.
    return desk_.OrderStatusText(ReadDecimalInt(orderId), VariantToNumber(checkExecutions, 0.0) != 0.0);
}

bool AutomationObject::IsOrderPending(const std::string& orderId) {
    return desk_.FindPendingOrder(ReadDecimalInt(orderId));
}

int AutomationObject::GetPositionSize(const std::string& ticker) { return desk_.PositionSize(ticker); }

// The connection state reaches the script as its integer value, a Long rather than a Bool.
int AutomationObject::IsConnected() { return static_cast<int>(desk_.ConnectionState()); }

std::string AutomationObject::GetLastError(const std::string& orderId) {
    return desk_.LastErrorText(ReadDecimalInt(orderId));
}

std::string AutomationObject::GetAccountValue(const std::string& name) { return desk_.AccountValue(name); }

AutomationResult AutomationObject::GetPositionInfo(const std::string& ticker, const std::string& field) {
    // Fields come back as a variant, either a finite number or a text, through variantOf.
    return variantOf(desk_.PositionInfo(ticker, field));
}

std::string AutomationObject::GetPositionList() { return desk_.PositionList(); }

std::string AutomationObject::GetPendingList(int kind, const std::string& statusFilter) {
    return desk_.PendingList(kind, statusFilter);
}

int AutomationObject::CancelAllPendingOrders(const AutomationValue& ticker) {
    return desk_.CancelAllPending(VariantToText(ticker));
}

int AutomationObject::CloseAllOpenPositions(const AutomationValue& ticker) {
    return desk_.CloseAllPositions(VariantToText(ticker));
}

int AutomationObject::Transmit(const std::string& orderId) {
    // The desk's success flag becomes a Long of 1 or 0 for the script.
    return desk_.TransmitOrderById(ReadDecimalInt(orderId)) ? 1 : 0;
}

// Does nothing when no sleeper is set or the time is zero or negative.
void AutomationObject::Sleep(int milliseconds) {
    // A negative time would be a wait of weeks once read as unsigned; it waits not at all.
    if (milliseconds > 0 && sleeper_) sleeper_(milliseconds);
}

bool AutomationObject::SetAccount(const std::string& account) { return desk_.SetAccount(account); }

void AutomationObject::ClearList(int index) { desk_.ClearList(index); }

void AutomationObject::Reconnect() {
    // Without a ConnectionControl set, Reconnect returns at once and does nothing.
    if (connectionControl_) connectionControl_->Reconnect();
}

std::string AutomationObject::GetExecList(int kind, const std::string& statusFilter) {
    return desk_.ExecList(kind, statusFilter);
}

AutomationResult AutomationObject::GetExecInfo(const std::string& orderId, const std::string& field) {
    // The execution is looked up by its parsed order id, and the field comes back through the same
    // variant conversion as position info.
    return variantOf(desk_.ExecInfo(ReadDecimalInt(orderId), field));
}

bool AutomationObject::SetInfoAccount(const std::string& account) { return desk_.SetInfoAccount(account); }

}  // namespace ordrelay
