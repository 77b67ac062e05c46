// How the journal writes what it keeps into an entry's detail: "key=value"
// pairs separated by blanks, texts quoted only where they need it, unset
// numbers and empty optional texts left out.
#pragma once

#include <string>
#include <string_view>

namespace ordrelay {

struct Contract;
struct Order;
struct Execution;
struct ExecutionFilter;

class FieldText {
public:
    // Always written; an empty text as "".
    FieldText& text(std::string_view key, std::string_view value);
    // Left out when empty.
    FieldText& optionalText(std::string_view key, std::string_view value);
    FieldText& number(std::string_view key, long long value);
    // Left out when 0.
    FieldText& optionalNumber(std::string_view key, long long value);
    // Every digit that the value has; left out when unset.
    FieldText& price(std::string_view key, double value);
    FieldText& flag(std::string_view key, bool value);
    // Verbatim, for a value already written as it should appear.
    FieldText& raw(std::string_view key, std::string_view value);

    const std::string& str() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    void key(std::string_view key);
    std::string text_;
};

// A text as a value: bare when it is a plain word, else in double quotes
// with \" and \\ inside.
std::string QuoteValue(std::string_view value);

// The contract's identifying fields.
void DescribeContract(FieldText& out, const Contract& contract);
// The fields the desk sets on an order, and any other it carries.
void DescribeOrder(FieldText& out, const Order& order);
void DescribeExecution(FieldText& out, const Execution& execution);
void DescribeExecutionFilter(FieldText& out, const ExecutionFilter& filter);

}  // namespace ordrelay
