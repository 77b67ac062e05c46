/*
 * Keeps the positions table, one PositionRecord per row, with POSITION_FIELDS turning each
 * record's thirteen columns into text. UpdatePosition finds a row by symbol key, security type and
 * exchange. It deletes the row when the position is zero and otherwise inserts or updates it,
 * asking TWS for contract details when no exchange is known. SetExchange later writes the exchange
 * from that reply, and TickerAt rebuilds a ticker text from a row.
 */
#include "desk/portfolio_page.h"

#include "desk/desk_format.h"
#include "desk/ticker.h"
#include "protocol/tws_client.h"

namespace ordrelay {

namespace {

// The same key is the row text when inserting and when searching, so lookups find what insertion
// wrote.
const std::string& symbolKey(const Contract& contract) {
    return contract.localSymbol.empty() ? contract.symbol : contract.localSymbol;
}

}  // namespace

using R = PositionRecord;

// Scripts read prices, costs and amounts back (GetPositionInfo): six
// significant digits would turn an average cost of 512255.5 into 512256.
using Scratch = std::string;
using V = std::string_view;

// Formatted columns write into the caller's Scratch and return a view of it, so each view stays
// valid only until that Scratch is written again. Strike uses formatG, while prices, values and
// costs use formatExact.
const std::array<FieldColumn<PositionRecord>, 13> POSITION_FIELDS{{
    {"Symbol", [](const R& r, Scratch&) -> V { return r.symbol; }},
    {"Type", [](const R& r, Scratch&) -> V { return r.secType; }},
    {"Exchange", [](const R& r, Scratch&) -> V { return r.exchange; }},
    {"Expiry", [](const R& r, Scratch&) -> V { return r.expiry; }},
    {"Strike", [](const R& r, Scratch& s) -> V { return s = formatG(r.strike); }},
    {"Currency", [](const R& r, Scratch&) -> V { return r.currency; }},
    {"Position", [](const R& r, Scratch& s) -> V { return s = formatInt(r.position); }},
    {"Mkt. Price", [](const R& r, Scratch& s) -> V { return s = formatExact(r.marketPrice); }},
    {"Mkt. Value", [](const R& r, Scratch& s) -> V { return s = formatExact(r.marketValue); }},
    {"Avg. Cost", [](const R& r, Scratch& s) -> V { return s = formatExact(r.averageCost); }},
    {"Unrealized PNL", [](const R& r, Scratch& s) -> V { return s = formatExact(r.unrealizedPnl); }},
    {"Realized PNL", [](const R& r, Scratch& s) -> V { return s = formatExact(r.realizedPnl); }},
    {"Account", [](const R& r, Scratch&) -> V { return r.account; }},
}};

PortfolioPage::PortfolioPage() : RecordPage(CONTROL_ID, TITLES) {
    fitColumnsToTitles();
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

bool PortfolioPage::matches(int row, const Contract& contract) const {
    const PositionRecord& r = RecordAt(row);
    // The security type must match exactly, while an empty exchange on either side matches
    // anything. A row exchange of "" accepts any primaryExchange, but two different non-empty
    // exchanges never match.
    if (r.secType != contract.secType) return false;
    return r.exchange.empty() || contract.primaryExchange.empty() || r.exchange == contract.primaryExchange;
}

int PortfolioPage::FindRow(const Contract& contract) const {
    const std::string& key = symbolKey(contract);
    // Steps through the rows whose text equals the key, each search starting after the last row
    // found, and returns the first row that also matches, or -1.
    for (int row = FindRowByText(key, -1); row >= 0; row = FindRowByText(key, row))
        if (matches(row, contract)) return row;
    return -1;
}

std::vector<int> PortfolioPage::FindRows(const Contract& contract) const {
    std::vector<int> rows;
    const std::string& key = symbolKey(contract);
    // Collects every row that matches, in the order the search finds them.
    for (int row = FindRowByText(key, -1); row >= 0; row = FindRowByText(key, row))
        if (matches(row, contract)) rows.push_back(row);
    return rows;
}

void PortfolioPage::UpdatePosition(const Contract& contract, int position, double marketPrice,
                                   double marketValue, double averageCost, double unrealizedPnl,
                                   double realizedPnl, const std::string& accountName, TwsClient& client) {
    int row = FindRow(contract);
    // A zero position removes the row, and no row is created for it.
    if (position == 0) {
        if (row >= 0) DeleteRow(row);
        return;
    }
    if (row < 0) {
        row = InsertRow(RowCount(), symbolKey(contract));
        // The symbol is set only when the row is created; later updates find the row by that key.
        recordAt(row).symbol = symbolKey(contract);
    }

    PositionRecord& r = recordAt(row);
    r.secType = contract.secType;
    bool askDetails = false;
    // The exchange comes from primaryExchange, then exchange. When both are empty, a USD stock
    // keeps whatever exchange the row had, while any other contract clears it and asks for
    // details.
    if (!contract.primaryExchange.empty()) {
        r.exchange = contract.primaryExchange;
    } else if (!contract.exchange.empty()) {
        r.exchange = contract.exchange;
    } else if (!(contract.secType == "STK" && contract.currency == "USD")) {
        // Portfolio updates carry no exchange; the details reply fills it in.
        r.exchange.clear();
        askDetails = true;
    }
    r.expiry = contract.expiry;
    r.strike = contract.strike;
    r.currency = contract.currency;
    r.position = position;
    r.marketPrice = marketPrice;
    r.marketValue = marketValue;
    r.averageCost = averageCost;
    r.unrealizedPnl = unrealizedPnl;
    r.realizedPnl = realizedPnl;
    r.account = accountName;
    show(row, {ColType, ColExchange});
    if (askDetails) client.requestContractDetails(contract);
    show(row, {ColExpiry, ColStrike, ColCurrency, ColPosition, ColMarketPrice, ColMarketValue, ColAverageCost,
               ColUnrealizedPnl, ColRealizedPnl, ColAccount});
}

void PortfolioPage::SetExchange(const Contract& contract) {
    const int row = FindRow(contract);
    if (row < 0) return;
    // Takes the reply's exchange, not its primaryExchange, and does nothing when no row matches.
    recordAt(row).exchange = contract.exchange;
    show(row, {ColExchange});
}

std::string PortfolioPage::TickerAt(int row) const {
    const PositionRecord& r = RecordAt(row);
    Contract contract;
    contract.secType = r.secType;
    contract.exchange = r.exchange;
    contract.primaryExchange = contract.exchange;
    // The row's symbol came from localSymbol whenever one was set, so only an STK row puts it back
    // into symbol. primaryExchange copies the exchange.
    if (contract.secType == "STK")
        contract.symbol = r.symbol;
    else
        contract.localSymbol = r.symbol;
    return TickerText(contract);
}

}  // namespace ordrelay
