/*
 * Helpers that turn the order-entry texts into Order fields and back. They read a time in force
 * with its optional GTD date and GAT time, round a price to a tick step, and convert the attribute
 * flags and the advisor (FA) parameters in either direction, where a toText of true writes into
 * `text` and false parses it. IsAdvisorAccount tells advisor accounts by their leading letters.
 */
#include "desk/order_params.h"

#include <cmath>
#include <vector>

#include "desk/desk_format.h"
#include "protocol/field_writer.h"

namespace ordrelay {

namespace {

// Blank is a space or any character from tab through carriage return.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimLeft(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    return std::string(text.substr(i));
}

}  // namespace

// Without a text, an existing tif is kept and an empty one becomes DAY. Only the part before the
// first semicolon is the tif, and the second part is read only when it starts with GAT. For
// example, "GTD x;GAT y" gives tif GTD, goodTillDate "x" and goodAfterTime "y".
void ApplyTimeInForce(Order& order, const std::optional<std::string>& timeInForce) {
    if (!timeInForce) {
        if (order.tif.empty()) order.tif = "DAY";
        return;
    }
    std::string_view text = *timeInForce;
    const std::size_t semicolon = text.find(';');
    const std::string_view tif = text.substr(0, semicolon);
    if (startsWithIgnoreCase(tif, "GTD")) {
        order.tif = "GTD";
        order.goodTillDate = trimLeft(tif.substr(3));
    } else {
        order.tif = std::string(tif);
    }
    if (semicolon != std::string_view::npos) {
        std::string_view rest = text.substr(semicolon + 1);
        const std::string_view gat = rest.substr(0, rest.find(';'));
        if (startsWithIgnoreCase(gat, "GAT")) order.goodAfterTime = trimLeft(gat.substr(3));
    }
}

// A step of zero or less becomes 0.0001. Halves round upward: 19.987 with step 0.01 gives
// floor(1998.7 + 0.5) = 1999, which is 19.99, and -2.5 with step 1 gives -2.
double RoundToStep(double price, double step) {
    if (step <= 0.0) step = 0.0001;
    const double rounded = std::floor(price / step + 0.5) * step;
    // n * step is often one unit in the last place off the decimal price
    // (1999 * 0.01 = 19.990000000000002); take the double nearest to the
    // decimal so the order table shows 19.99. The wire carries 9 digits, so
    // what is sent does not change.
    if (!std::isfinite(rounded)) return rounded;
    const double snapped = readDouble(formatGeneral(rounded, 15));
    // The 15-digit form is used only when it lies within a relative 1e-15 of the computed value.
    return std::fabs(snapped - rounded) <= std::fabs(rounded) * 1e-15 ? snapped : rounded;
}

void ConvertAttributes(Order& order, std::string& text, bool toText) {
    if (toText) {
        if (order.outsideRth) text += "outsideRth ";
        if (order.eTradeOnly) text += "eTradeOnly ";
        if (order.firmQuoteOnly) text += "firmQuoteOnly ";
        return;
    }
    // All four flags are cleared before parsing, so empty text leaves them false. Each flag is
    // then set by a case-insensitive substring match.
    order.outsideRth = false;
    order.allOrNone = false;
    order.eTradeOnly = false;
    order.firmQuoteOnly = false;
    if (text.empty()) return;
    const std::string lower = toLower(text);
    order.outsideRth = lower.find("outsiderth") != std::string::npos;
    order.allOrNone = lower.find("allornone") != std::string::npos;
    order.eTradeOnly = lower.find("etradeonly") != std::string::npos;
    order.firmQuoteOnly = lower.find("firmquoteonly") != std::string::npos;
}

void ConvertFaParams(Order& order, std::string& text, bool toText) {
    if (toText) {
        if (!order.faGroup.empty() || !order.faProfile.empty() || !order.faMethod.empty())
            text = order.faGroup + ";" + order.faProfile + ";" + order.faMethod + ";" + order.faPercentage;
        return;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    // The text gives at most four fields, and missing ones are empty. "a;b" gives "a", "b", "",
    // "", while "G;P;M;50;x" gives percentage "50" and drops "x".
    while (fields.size() < 4) {
        const std::size_t pos = text.find(';', start);
        if (pos == std::string::npos) {
            fields.push_back(start <= text.size() ? text.substr(start) : std::string());
            break;
        }
        fields.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    fields.resize(4);
    order.faGroup = fields[0];
    order.faProfile = fields[1];
    order.faMethod = fields[2];
    order.faPercentage = fields[3];
}

bool IsAdvisorAccount(std::string_view account) {
    return !account.empty() && (account[0] == 'F' || account.substr(0, 2) == "DF");
}

}  // namespace ordrelay
