// What a script hands to a method and what it gets back, without any
// transport: the D-Bus front turns bus values into these and back, and the
// unit tests build them directly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ordrelay {

// A value no scalar conversion accepts (an array, a struct, a dictionary...).
// `typeName` says what it was, for the error message.
struct Unconvertible {
    std::string typeName;
    bool operator==(const Unconvertible&) const = default;
};

// std::monostate stands for an argument the caller left out.
using AutomationValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, Unconvertible>;

enum class ResultKind { None, Text, Bool, Long, Variant };

// One method's answer. A variant result holds either a double or a text; the
// empty variant is the empty text.
struct AutomationResult {
    ResultKind kind = ResultKind::None;
    std::string text;      // Text, or Variant when !variantIsNumber
    bool flag = false;     // Bool
    int number = 0;        // Long
    double real = 0.0;     // Variant when variantIsNumber
    bool variantIsNumber = false;

    static AutomationResult none() { return {}; }
    static AutomationResult ofText(std::string t) {
        AutomationResult r;
        r.kind = ResultKind::Text;
        r.text = std::move(t);
        return r;
    }
    static AutomationResult ofBool(bool b) {
        AutomationResult r;
        r.kind = ResultKind::Bool;
        r.flag = b;
        return r;
    }
    static AutomationResult ofLong(int n) {
        AutomationResult r;
        r.kind = ResultKind::Long;
        r.number = n;
        return r;
    }
    static AutomationResult ofVariantNumber(double d) {
        AutomationResult r;
        r.kind = ResultKind::Variant;
        r.real = d;
        r.variantIsNumber = true;
        return r;
    }
    static AutomationResult ofVariantText(std::string t) {
        AutomationResult r;
        r.kind = ResultKind::Variant;
        r.text = std::move(t);
        return r;
    }
    static AutomationResult emptyVariant() { return ofVariantText(std::string()); }
};

// The outcome of a call by name: a result, or an error whose message names
// the method (and, for an argument error, the parameter). Busy: the call
// would add requests while too many wait for TWS's message limit; it did
// nothing and may be made again once fewer wait. Refused / Halted: the
// pre-trade guard said no (a rule, or the halt); nothing was sent and
// `error` is the guard's text.
struct CallOutcome {
    enum class Status { Ok, InvalidArgs, UnknownMethod, Busy, Refused, Halted };
    Status status = Status::Ok;
    AutomationResult result;
    std::string error;

    bool ok() const { return status == Status::Ok; }
};

}  // namespace ordrelay
