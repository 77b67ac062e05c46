#include "desk/portfolio_page.h"

#include "desk/desk_format.h"
#include "desk/ticker.h"
#include "protocol/tws_client.h"

namespace ordrelay {

namespace {

const std::string& symbolKey(const Contract& contract) {
    return contract.localSymbol.empty() ? contract.symbol : contract.localSymbol;
}

}  // namespace

PortfolioPage::PortfolioPage() : ListPage(CONTROL_ID, TITLES) {
    fitColumnsToTitles();
    setDefaultColumnWidth(ColAccount, FIT_WIDTH, ACCOUNT_SAMPLE);
}

bool PortfolioPage::matches(int row, const Contract& contract) const {
    if (CellText(row, ColType) != contract.secType) return false;
    const std::string& exchange = CellText(row, ColExchange);
    return exchange.empty() || contract.primaryExchange.empty() || exchange == contract.primaryExchange;
}

int PortfolioPage::FindRow(const Contract& contract) const {
    const std::string& key = symbolKey(contract);
    for (int row = FindRowByText(key, -1); row >= 0; row = FindRowByText(key, row))
        if (matches(row, contract)) return row;
    return -1;
}

std::vector<int> PortfolioPage::FindRows(const Contract& contract) const {
    std::vector<int> rows;
    const std::string& key = symbolKey(contract);
    for (int row = FindRowByText(key, -1); row >= 0; row = FindRowByText(key, row))
        if (matches(row, contract)) rows.push_back(row);
    return rows;
}

void PortfolioPage::UpdatePosition(const Contract& contract, int position, double marketPrice,
                                   double marketValue, double averageCost, double unrealizedPnl,
                                   double realizedPnl, const std::string& accountName, TwsClient& client) {
    int row = FindRow(contract);
    if (position == 0) {
        if (row >= 0) DeleteRow(row);
        return;
    }
    if (row < 0) row = InsertRow(RowCount(), symbolKey(contract));

    SetCellText(row, ColType, contract.secType);
    if (!contract.primaryExchange.empty()) {
        SetCellText(row, ColExchange, contract.primaryExchange);
    } else if (!contract.exchange.empty()) {
        SetCellText(row, ColExchange, contract.exchange);
    } else if (!(contract.secType == "STK" && contract.currency == "USD")) {
        // Portfolio updates carry no exchange; the details reply fills it in.
        SetCellText(row, ColExchange, "");
        client.requestContractDetails(contract);
    }
    SetCellText(row, ColExpiry, contract.expiry);
    SetCellText(row, ColStrike, formatG(contract.strike));
    SetCellText(row, ColCurrency, contract.currency);
    SetCellText(row, ColPosition, formatInt(position));
    // Scripts read prices, costs and amounts back (GetPositionInfo): six
    // significant digits would turn an average cost of 512255.5 into 512256.
    SetCellText(row, ColMarketPrice, formatExact(marketPrice));
    SetCellText(row, ColMarketValue, formatExact(marketValue));
    SetCellText(row, ColAverageCost, formatExact(averageCost));
    SetCellText(row, ColUnrealizedPnl, formatExact(unrealizedPnl));
    SetCellText(row, ColRealizedPnl, formatExact(realizedPnl));
    SetCellText(row, ColAccount, accountName);
}

void PortfolioPage::SetExchange(const Contract& contract) {
    const int row = FindRow(contract);
    if (row >= 0) SetCellText(row, ColExchange, contract.exchange);
}

int PortfolioPage::PositionAt(int row) const { return readInt(CellText(row, ColPosition)); }

std::string PortfolioPage::TickerAt(int row) const {
    Contract contract;
    contract.secType = CellText(row, ColType);
    contract.exchange = CellText(row, ColExchange);
    contract.primaryExchange = contract.exchange;
    if (contract.secType == "STK")
        contract.symbol = CellText(row, ColSymbol);
    else
        contract.localSymbol = CellText(row, ColSymbol);
    return TickerText(contract);
}

}  // namespace ordrelay
