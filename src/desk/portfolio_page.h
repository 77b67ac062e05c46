// The portfolio table: one row per open position, identified by its
// Symbol, Type and Exchange cells; zero positions have no row.
#pragma once

#include <string>
#include <vector>

#include "desk/list_page.h"
#include "protocol/contract.h"

namespace ordrelay {

class TwsClient;

class PortfolioPage : public ListPage {
public:
    static constexpr int CONTROL_ID = 12;
    static constexpr const char* TITLES =
        "Symbol,Type,Exchange,Expiry,Strike,Currency,Position,Mkt. Price,Mkt. Value,Avg. Cost,"
        "Unrealized PNL,Realized PNL,Account";

    enum Column : int {
        ColSymbol = 0, ColType, ColExchange, ColExpiry, ColStrike, ColCurrency, ColPosition,
        ColMarketPrice, ColMarketValue, ColAverageCost, ColUnrealizedPnl, ColRealizedPnl, ColAccount
    };

    PortfolioPage();

    // A zero position deletes the row; other positions update or append it.
    // Asks `client` for the contract details when the exchange is unknown
    // (anything but a US-dollar stock).
    void UpdatePosition(const Contract& contract, int position, double marketPrice, double marketValue,
                        double averageCost, double unrealizedPnl, double realizedPnl,
                        const std::string& accountName, TwsClient& client);
    // Fills the Exchange cell of the contract's row from a contract-details reply.
    void SetExchange(const Contract& contract);

    // First row of the contract: symbol key ignoring case, same type, and
    // Exchange cell empty, primaryExchange empty, or both equal. -1 if none.
    int FindRow(const Contract& contract) const;
    // Every row that FindRow's rules accept, top to bottom (close-all filter).
    std::vector<int> FindRows(const Contract& contract) const;

    int PositionAt(int row) const;
    const std::string& AccountAt(int row) const { return CellText(row, ColAccount); }
    std::string TickerAt(int row) const;

private:
    bool matches(int row, const Contract& contract) const;
};

}  // namespace ordrelay
