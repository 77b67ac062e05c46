// What the pre-trade guard reads of the desk's state, through an interface of
// its own so the guard stays free of the book's shape: the desk implements it,
// tests fill it by hand. Every call is answered from memory, at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desk/guard_types.h"

namespace ordrelay {

class GuardInputs {
public:
    virtual ~GuardInputs() = default;

    // Wall-clock milliseconds since the epoch, and the local day (e.g. 20261217).
    virtual std::int64_t nowMs() const = 0;
    virtual int localDay() const = 0;

    // The position in an instrument (by InstrumentKey); empty while the
    // portfolio has not arrived yet. A flat instrument with a known portfolio is 0.
    virtual std::optional<int> position(const std::string& instrument) const = 0;

    // Orders TWS is working (neither filled nor cancelled), all of them and those of one instrument.
    virtual int workingOrderCount() const = 0;
    // Of one instrument: the stand-alone orders summed per side, and the
    // others (of an OCA group, or with a parent) visited one by one.
    virtual GuardWorkingTotals workingOrders(const std::string& instrument,
                                             const std::function<void(const GuardWorkingOrder&)>& visitOthers) const = 0;
    virtual std::optional<GuardWorkingOrder> workingOrder(int orderId) const = 0;

    virtual GuardPrices prices(const std::string& instrument) const = 0;
    // The contract multiplier when the order's contract does not carry it (contract details).
    virtual std::optional<double> multiplier(const std::string& instrument) const = 0;

    // The account's base currency (the currency of NetLiquidation); empty while unknown.
    virtual std::string baseCurrency() const = 0;
    // The same without a copy (asked on every order the value rule judges);
    // this one keeps a copy of baseCurrency(), the desk answers from its own.
    virtual const std::string& baseCurrencyRef() const {
        baseCurrencyCopy_ = baseCurrency();
        return baseCurrencyCopy_;
    }
    // TWS's "ExchangeRate" account value of a currency: its worth in the base currency.
    virtual std::optional<double> exchangeRate(std::string_view currency) const = 0;

    // What the guard reads of one instrument on every order, from one look-up
    // by its key: the position, the prices, the multiplier and the stand-alone
    // working orders' totals (the others, if any, are walked with
    // workingOrders). Fills `out` in place; the prices are pointed at, not
    // copied, where the inputs keep them. This one asks the questions above
    // one by one; the desk answers from one record.
    virtual void instrumentFacts(const std::string& instrument, GuardInstrumentFacts& out) const {
        out.position = position(instrument);
        out.pricesCopy = prices(instrument);
        out.prices = &out.pricesCopy;
        out.multiplier = multiplier(instrument);
        bool others = false;
        out.standAlone = workingOrders(instrument, [&](const GuardWorkingOrder&) { others = true; });
        out.othersWorking = others;
    }

private:
    mutable std::string baseCurrencyCopy_;
};

}  // namespace ordrelay
