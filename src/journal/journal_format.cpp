/*
 * Builds an entry's detail text: FieldText appends "key=value" pairs, and the Describe functions
 * chain its calls over a contract, order, execution or execution filter in a fixed key order.
 * Every text value passes through QuoteValue, which leaves plain words bare and quotes the rest.
 */
#include "journal/journal_format.h"

#include "desk/desk_format.h"
#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/unset_values.h"

namespace ordrelay {

namespace {

// An empty value is quoted so it shows as key="" rather than a bare key=; blanks, control bytes,
// DEL, quotes, backslashes and '=' would make the pair ambiguous, while bytes above 0x7f stay
// bare.
bool needsQuotes(std::string_view value) {
    if (value.empty()) return true;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string QuoteValue(std::string_view value) {
    if (!needsQuotes(value)) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        // Only a quote or a backslash gets a backslash before it: a"b becomes "a\"b", and a b
        // becomes "a b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void FieldText::key(std::string_view key) {
    // Every key but the first gets one blank before it, so pairs are separated by exactly one
    // blank.
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += '=';
}

FieldText& FieldText::text(std::string_view k, std::string_view value) {
    key(k);
    text_ += QuoteValue(value);
    return *this;
}

FieldText& FieldText::optionalText(std::string_view k, std::string_view value) {
    if (!value.empty()) text(k, value);
    return *this;
}

FieldText& FieldText::number(std::string_view k, long long value) {
    key(k);
    text_ += std::to_string(value);
    return *this;
}

FieldText& FieldText::optionalNumber(std::string_view k, long long value) {
    // Zero counts as unset here, so a real value of 0 is left out as well.
    if (value != 0) number(k, value);
    return *this;
}

FieldText& FieldText::price(std::string_view k, double value) {
    // Only the exact UNSET_DOUBLE value is skipped, and the check comes before key() so no bare
    // key= is left behind.
    if (value == UNSET_DOUBLE) return *this;
    key(k);
    text_ += formatExact(value);
    return *this;
}

FieldText& FieldText::flag(std::string_view k, bool value) {
    key(k);
    text_ += value ? "true" : "false";
    return *this;
}

FieldText& FieldText::raw(std::string_view k, std::string_view value) {
    key(k);
    text_ += value;
    return *this;
}

void DescribeContract(FieldText& out, const Contract& c) {
    out.text("symbol", c.symbol)
        .optionalText("localSymbol", c.localSymbol)
        .text("secType", c.secType)
        .optionalText("expiry", c.expiry);
    // Strike goes through price only when nonzero, so both 0 and the unset value are left out.
    if (c.strike != 0.0) out.price("strike", c.strike);
    out.optionalText("right", c.right)
        .optionalText("multiplier", c.multiplier)
        .text("exchange", c.exchange)
        .optionalText("primaryExchange", c.primaryExchange)
        .text("currency", c.currency)
        .optionalNumber("conId", c.conId);
}

void DescribeOrder(FieldText& out, const Order& o) {
    out.text("action", o.action)
        .number("totalQuantity", o.totalQuantity)
        .text("orderType", o.orderType)
        .price("lmtPrice", o.lmtPrice)
        .price("auxPrice", o.auxPrice)
        .text("tif", o.tif)
        .text("account", o.account)
        .flag("transmit", o.transmit)
        .optionalNumber("parentId", o.parentId)
        .optionalText("ocaGroup", o.ocaGroup)
        .optionalNumber("ocaType", o.ocaType)
        .optionalText("goodAfterTime", o.goodAfterTime)
        .optionalText("goodTillDate", o.goodTillDate);
    // These flags are written only when true, while transmit above is always written, as true or
    // false.
    if (o.outsideRth) out.flag("outsideRth", true);
    if (o.allOrNone) out.flag("allOrNone", true);
    if (o.hidden) out.flag("hidden", true);
    if (o.eTradeOnly) out.flag("eTradeOnly", true);
    if (o.firmQuoteOnly) out.flag("firmQuoteOnly", true);
    out.optionalText("faGroup", o.faGroup)
        .optionalText("faProfile", o.faProfile)
        .optionalText("faMethod", o.faMethod)
        .optionalText("faPercentage", o.faPercentage)
        .optionalText("orderRef", o.orderRef)
        .optionalNumber("clientId", o.clientId)
        .optionalNumber("permId", o.permId);
}

void DescribeExecution(FieldText& out, const Execution& e) {
    // The execution's exchange and account number appear under the keys execExchange and account.
    out.text("execId", e.execId)
        .text("time", e.time)
        .text("side", e.side)
        .number("shares", e.shares)
        .price("price", e.price)
        .text("execExchange", e.exchange)
        .text("account", e.acctNumber)
        .number("permId", e.permId)
        .number("clientId", e.clientId)
        .optionalNumber("liquidation", e.liquidation);
}

void DescribeExecutionFilter(FieldText& out, const ExecutionFilter& f) {
    // clientId is written even when 0; every other filter field is left out when empty.
    out.number("clientId", f.clientId)
        .optionalText("acctCode", f.acctCode)
        .optionalText("time", f.time)
        .optionalText("symbol", f.symbol)
        .optionalText("secType", f.secType)
        .optionalText("exchange", f.exchange)
        .optionalText("side", f.side);
}

}  // namespace ordrelay
