// The portfolio table: one row per open position, identified by its
// symbol, type and exchange; zero positions have no row. Each row renders
// its PositionRecord; scripts address the cells by title (GetPositionInfo)
// through FIELDS.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "desk/record_page.h"
#include "protocol/contract.h"

namespace ordrelay {

class TwsClient;

// One position as TWS last reported it.
struct PositionRecord {
    // The local symbol when the contract has one, else the symbol.
    std::string symbol;
    std::string secType;
    // The primary exchange, else the exchange; empty until known.
    std::string exchange;
    std::string expiry;
    double strike = 0.0;
    std::string currency;
    int position = 0;
    double marketPrice = 0.0;
    double marketValue = 0.0;
    double averageCost = 0.0;
    double unrealizedPnl = 0.0;
    double realizedPnl = 0.0;
    std::string account;
};

// The portfolio table's columns in order: each title and the text its cell shows.
extern const std::array<FieldColumn<PositionRecord>, 13> POSITION_FIELDS;

class PortfolioPage : public RecordPage<PositionRecord, POSITION_FIELDS> {
public:
    static constexpr int CONTROL_ID = 12;
    static constexpr const char* TITLES =
        "Symbol,Type,Exchange,Expiry,Strike,Currency,Position,Mkt. Price,Mkt. Value,Avg. Cost,"
        "Unrealized PNL,Realized PNL,Account";

    enum Column : int {
        ColSymbol = 0, ColType, ColExchange, ColExpiry, ColStrike, ColCurrency, ColPosition,
        ColMarketPrice, ColMarketValue, ColAverageCost, ColUnrealizedPnl, ColRealizedPnl, ColAccount
    };

    static constexpr const auto& FIELDS = POSITION_FIELDS;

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

    int PositionAt(int row) const { return RecordAt(row).position; }
    const std::string& AccountAt(int row) const { return RecordAt(row).account; }
    std::string TickerAt(int row) const;

private:
    bool matches(int row, const Contract& contract) const;
};

}  // namespace ordrelay
