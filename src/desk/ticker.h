// The instrument texts that scripts write (IBM, ESZ0-GLOBEX-FUT,
// EUR.USD-IDEALPRO-CASH): parsing into a contract, writing a contract back,
// and the futures map that completes a futures local symbol.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "protocol/contract.h"

namespace ordrelay {

// Futures local symbol -> "symbol|expiry". Filled only from open orders.
using FuturesMap = std::map<std::string, std::string, std::less<>>;

// Fills the instrument fields of `contract` (pass a fresh one). Never fails.
void ParseTicker(std::string_view ticker, Contract& contract, const FuturesMap& futuresMap);
// Same, without a futures map (futures go out without symbol and expiry).
void ParseTicker(std::string_view ticker, Contract& contract);

// The currency a ticker text names itself (upper-cased), or empty when it
// names none and the currency is a default. The dashed-index layout names none.
std::string NamedCurrency(std::string_view ticker);

// The canonical ticker text of a contract.
std::string TickerText(const Contract& contract);

// Records a futures contract's local symbol when symbol and expiry are known.
void RememberFuture(const Contract& contract, FuturesMap& futuresMap);

}  // namespace ordrelay
