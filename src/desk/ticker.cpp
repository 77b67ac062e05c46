/*
 * Parses a ticker text by splitting it at dashes into symbol, exchange, type and currency, filling
 * in defaults and expanding one-letter types. It also writes a contract back in the same layout. A
 * futures map from local symbol to "symbol|expiry" lets a futures ticker recover the symbol and
 * expiry that its text lacks.
 */
#include "desk/ticker.h"

#include <vector>

#include "desk/desk_format.h"

namespace ordrelay {

namespace {

// Always yields one more field than there are separators: "ESZ0-GLOBEX-FUT" gives three fields,
// and an empty text gives one empty field.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string_view field(const std::vector<std::string_view>& fields, std::size_t i) {
    return i < fields.size() ? fields[i] : std::string_view{};
}

std::string fullType(const std::string& type) {
    if (type == "OP" || type == "O") return "OPT";
    if (type == "F") return "FUT";
    if (type == "S") return "STK";
    if (type == "I") return "IND";
    if (type == "C") return "CASH";
    if (type == "P") return "FOP";
    // Any type not listed, full names included, passes through unchanged.
    return type;
}

bool isDashedIndex(const std::vector<std::string_view>& fields) {
    const std::string_view f3 = field(fields, 3);
    return fields.size() > 3 && (equalsIgnoreCase(f3, "IND") || equalsIgnoreCase(f3, "I"));
}

}  // namespace

void ParseTicker(std::string_view ticker, Contract& contract) { ParseTicker(ticker, contract, FuturesMap{}); }

std::string NamedCurrency(std::string_view ticker) {
    const auto fields = splitAt(ticker, '-');
    return isDashedIndex(fields) ? std::string() : toUpper(field(fields, 3));
}

void ParseTicker(std::string_view ticker, Contract& contract, const FuturesMap& futuresMap) {
    const auto fields = splitAt(ticker, '-');
    const std::string_view f3 = field(fields, 3);
    const bool dashedIndex = isDashedIndex(fields);

    std::string symbol, exchange, type, currency;
    // Example: "A-B-CBOE-IND" gives symbol "A-B", exchange "CBOE" and type "IND", with no currency
    // field.
    if (dashedIndex) {
        symbol = std::string(field(fields, 0)) + "-" + std::string(field(fields, 1));
        exchange = toUpper(field(fields, 2));
        type = toUpper(f3);
    } else {
        symbol = std::string(field(fields, 0));
        exchange = toUpper(field(fields, 1));
        type = toUpper(field(fields, 2));
        currency = toUpper(f3);
    }
    // Example: "IBM" has one field, so it becomes a STK on SMART in USD.
    if (type.empty()) type = "STK";
    if (exchange.empty()) exchange = "SMART";
    // Tested before the short forms are expanded: "C" gets USD, "CASH" does not.
    if (currency.empty() && type != "CASH") currency = "USD";
    type = fullType(type);

    contract.secType = type;
    contract.exchange = exchange;
    contract.currency = currency;
    // Stocks are addressed by symbol and everything else by local symbol. The other field is
    // cleared so nothing stale remains in it.
    if (type == "STK") {
        contract.symbol = symbol;
        contract.localSymbol.clear();
    } else {
        contract.symbol.clear();
        contract.localSymbol = symbol;
    }
    contract.expiry.clear();
    contract.right.clear();
    contract.multiplier.clear();
    contract.primaryExchange.clear();
    contract.strike = 0.0;
    contract.comboLegs.reset();

    if (type == "FUT") {
        auto it = futuresMap.find(contract.localSymbol);
        if (it != futuresMap.end()) {
            // The map's value is split back at '|', the way RememberFuture writes it.
            const auto parts = splitAt(it->second, '|');
            contract.symbol = std::string(field(parts, 0));
            contract.expiry = std::string(field(parts, 1));
        }
    }
}

std::string TickerText(const Contract& contract) {
    std::string text = contract.symbol;
    if (!contract.secType.empty() && contract.secType != "STK" && !contract.localSymbol.empty())
        text = contract.localSymbol;
    if (!contract.exchange.empty() && !contract.secType.empty())
        text += "-" + contract.exchange + "-" + contract.secType;
    else if (contract.secType != "STK")
        text += "--" + contract.secType;
    // USD is left out because it is ParseTicker's default: a FUT with local symbol ESZ0, exchange
    // GLOBEX and currency USD gives "ESZ0-GLOBEX-FUT".
    if (!contract.currency.empty() && contract.currency != "USD") text += "-" + contract.currency;
    return text;
}

void RememberFuture(const Contract& contract, FuturesMap& futuresMap) {
    if (contract.secType == "FUT" && !contract.localSymbol.empty() && !contract.expiry.empty() &&
        !contract.symbol.empty())
        futuresMap[contract.localSymbol] = contract.symbol + "|" + contract.expiry;
}

}  // namespace ordrelay
