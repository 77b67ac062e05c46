/*
 * Builds outgoing TWS messages as field sequences written into a caller's string through
 * FieldWriter. Each compose function starts with writeHeader's message id and version, then writes
 * the request's fields in a fixed order. Fields carry no names here, only their place in the
 * sequence, so adding, dropping or reordering a write changes the message. Contracts go through
 * writeContract, with or without the primary exchange, and combo legs go through the short or the
 * full leg writer. Requests with one id field or none share composeIdOnly and composeHeaderOnly.
 */
#include "protocol/requests.h"

#include <string_view>

#include "protocol/ascii_case.h"
#include "protocol/field_writer.h"

namespace ordrelay {

namespace {

// Compared without regard to case, so "bag" and "Bag" also take the combo-leg paths.
bool isBag(const std::string& secType) { return equalsIgnoreCase(secType, "BAG"); }

// A null leg list counts as zero legs, so the count field is always written even when no legs
// follow.
int legCount(const Contract& contract) {
    return contract.comboLegs ? static_cast<int>(contract.comboLegs->size()) : 0;
}

void writeHeader(FieldWriter& w, int messageId, int version) {
    w.writeInt(messageId);
    w.writeInt(version);
}

// symbol, secType, expiry, strike, right, multiplier, exchange,
// [primaryExchange], currency, localSymbol
void writeContract(FieldWriter& w, const Contract& c, bool withPrimaryExchange) {
    w.writeString(c.symbol);
    w.writeString(c.secType);
    w.writeString(c.expiry);
    w.writeDouble(c.strike);
    w.writeString(c.right);
    w.writeString(c.multiplier);
    w.writeString(c.exchange);
    // Market data, orders, historical data and real-time bars pass true; contract details, market
    // depth and exercise pass false, which moves every later field one place earlier.
    if (withPrimaryExchange) w.writeString(c.primaryExchange);
    w.writeString(c.currency);
    w.writeString(c.localSymbol);
}

// Four fields per leg; market data uses it only for BAG contracts, historical data always.
void writeShortLegs(FieldWriter& w, const Contract& c) {
    w.writeInt(legCount(c));
    if (!c.comboLegs) return;
    for (const ComboLeg& leg : *c.comboLegs) {
        w.writeInt(leg.conId);
        w.writeInt(leg.ratio);
        w.writeString(leg.action);
        w.writeString(leg.exchange);
    }
}

// Seven fields per leg: the short set plus open/close, short-sale slot and designated location.
// Only composePlaceOrder uses it.
void writeFullLegs(FieldWriter& w, const Contract& c) {
    w.writeInt(legCount(c));
    if (!c.comboLegs) return;
    for (const ComboLeg& leg : *c.comboLegs) {
        w.writeInt(leg.conId);
        w.writeInt(leg.ratio);
        w.writeString(leg.action);
        w.writeString(leg.exchange);
        w.writeInt(leg.openClose);
        w.writeInt(leg.shortSaleSlot);
        w.writeString(leg.designatedLocation);
    }
}

// Header plus a single int, which callers use as a ticker id, order id, id count, log level or FA
// data type.
void composeIdOnly(std::string& out, int messageId, int version, int id) {
    FieldWriter w(out);
    writeHeader(w, messageId, version);
    w.writeInt(id);
}

// The version is always 1 on this path.
void composeHeaderOnly(std::string& out, int messageId) {
    FieldWriter w(out);
    writeHeader(w, messageId, 1);
}

}  // namespace

void composeRequestMarketData(std::string& out, int tickerId, const Contract& contract,
                              const std::string& genericTicks, bool snapshot) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_MKT_DATA, 7);
    w.writeInt(tickerId);
    writeContract(w, contract, true);
    // Only BAG contracts get a leg count here; for a STK contract genericTicks follows localSymbol
    // directly, unlike historical data, which always writes a count.
    if (isBag(contract.secType)) writeShortLegs(w, contract);
    w.writeString(genericTicks);
    w.writeBool(snapshot);
}

void composeCancelMarketData(std::string& out, int tickerId) {
    composeIdOnly(out, outgoing::CANCEL_MKT_DATA, 2, tickerId);
}

void composePlaceOrder(std::string& out, int serverVersion, int orderId, const Contract& contract,
                       const Order& order) {
    FieldWriter w(out);
    writeHeader(w, outgoing::PLACE_ORDER, 25);
    w.writeInt(orderId);
    writeContract(w, contract, true);

    w.writeString(order.action);
    w.writeInt(order.totalQuantity);
    w.writeString(order.orderType);
    w.writeDouble(order.lmtPrice);
    w.writeDouble(order.auxPrice);
    w.writeString(order.tif);
    w.writeString(order.ocaGroup);
    w.writeString(order.account);
    w.writeString(order.openClose);
    w.writeInt(order.origin);
    w.writeString(order.orderRef);
    w.writeBool(order.transmit);
    w.writeInt(order.parentId);
    w.writeBool(order.blockOrder);
    w.writeBool(order.sweepToFill);
    w.writeInt(order.displaySize);
    w.writeInt(order.triggerMethod);
    w.writeBool(order.outsideRth);
    w.writeBool(order.hidden);

    // The legs sit in the middle of the order fields, after hidden, and only for BAG, so every
    // later field's position depends on the leg data.
    if (isBag(contract.secType)) writeFullLegs(w, contract);

    w.writeString({});   // a field TWS expects empty at this place
    w.writeDouble(order.discretionaryAmt);
    w.writeString(order.goodAfterTime);
    w.writeString(order.goodTillDate);
    w.writeString(order.faGroup);
    w.writeString(order.faMethod);
    w.writeString(order.faPercentage);
    w.writeString(order.faProfile);
    w.writeInt(order.shortSaleSlot);
    w.writeString(order.designatedLocation);
    w.writeInt(order.ocaType);
    w.writeString(order.rule80A);
    w.writeString(order.settlingFirm);
    w.writeBool(order.allOrNone);
    // Optional numbers use the OrUnset writers, so what an unset value puts on the wire is decided
    // in FieldWriter, not here.
    w.writeIntOrUnset(order.minQty);
    w.writeDoubleOrUnset(order.percentOffset);
    w.writeBool(order.eTradeOnly);
    w.writeBool(order.firmQuoteOnly);
    w.writeDoubleOrUnset(order.nbboPriceCap);
    w.writeInt(order.auctionStrategy);
    w.writeDoubleOrUnset(order.startingPrice);
    w.writeDoubleOrUnset(order.stockRefPrice);
    w.writeDoubleOrUnset(order.delta);
    w.writeDoubleOrUnset(order.stockRangeLower);
    w.writeDoubleOrUnset(order.stockRangeUpper);
    w.writeBool(order.overridePercentageConstraints);
    w.writeDoubleOrUnset(order.volatility);
    w.writeIntOrUnset(order.volatilityType);
    w.writeString(order.deltaNeutralOrderType);
    w.writeDoubleOrUnset(order.deltaNeutralAuxPrice);
    w.writeBool(order.continuousUpdate);
    w.writeIntOrUnset(order.referencePriceType);
    w.writeDoubleOrUnset(order.trailStopPrice);
    w.writeIntOrUnset(order.scaleNumComponents);
    w.writeIntOrUnset(order.scaleComponentSize);
    w.writeDoubleOrUnset(order.scalePriceIncrement);
    // The two clearing fields are written only for servers at or above
    // MIN_SERVER_VERSION_CLEARING; for older ones whatIf follows scalePriceIncrement directly.
    if (serverVersion >= MIN_SERVER_VERSION_CLEARING) {
        w.writeString(order.clearingAccount);
        w.writeString(order.clearingIntent);
    }
    w.writeBool(order.whatIf);
}

void composeCancelOrder(std::string& out, int orderId) {
    composeIdOnly(out, outgoing::CANCEL_ORDER, 1, orderId);
}

void composeRequestOpenOrders(std::string& out) { composeHeaderOnly(out, outgoing::REQ_OPEN_ORDERS); }

void composeRequestAccountUpdates(std::string& out, bool subscribe, const std::string& accountCode) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_ACCOUNT_DATA, 2);
    w.writeBool(subscribe);
    w.writeString(accountCode);
}

void composeRequestExecutions(std::string& out, const ExecutionFilter& filter) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_EXECUTIONS, 2);
    w.writeInt(filter.clientId);
    w.writeString(filter.acctCode);
    w.writeString(filter.time);
    w.writeString(filter.symbol);
    w.writeString(filter.secType);
    w.writeString(filter.exchange);
    w.writeString(filter.side);
}

// The requested count travels as the single int after the header.
void composeRequestIds(std::string& out, int numIds) { composeIdOnly(out, outgoing::REQ_IDS, 1, numIds); }

void composeRequestContractDetails(std::string& out, const Contract& contract) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_CONTRACT_DATA, 4);
    // conId comes before the contract fields here, and the primary exchange is left out.
    w.writeInt(contract.conId);
    writeContract(w, contract, false);
    w.writeBool(contract.includeExpired);
}

void composeRequestMarketDepth(std::string& out, int tickerId, const Contract& contract, int numRows) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_MKT_DEPTH, 3);
    w.writeInt(tickerId);
    // No primary exchange and no legs, even for a BAG contract.
    writeContract(w, contract, false);
    w.writeInt(numRows);
}

void composeCancelMarketDepth(std::string& out, int tickerId) {
    composeIdOnly(out, outgoing::CANCEL_MKT_DEPTH, 1, tickerId);
}

void composeRequestNewsBulletins(std::string& out, bool allMessages) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_NEWS_BULLETINS, 1);
    w.writeBool(allMessages);
}

void composeCancelNewsBulletins(std::string& out) { composeHeaderOnly(out, outgoing::CANCEL_NEWS_BULLETINS); }

void composeSetServerLogLevel(std::string& out, int level) {
    composeIdOnly(out, outgoing::SET_SERVER_LOGLEVEL, 1, level);
}

void composeRequestAutoOpenOrders(std::string& out, bool autoBind) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_AUTO_OPEN_ORDERS, 1);
    w.writeBool(autoBind);
}

void composeRequestAllOpenOrders(std::string& out) { composeHeaderOnly(out, outgoing::REQ_ALL_OPEN_ORDERS); }

void composeRequestManagedAccounts(std::string& out) { composeHeaderOnly(out, outgoing::REQ_MANAGED_ACCTS); }

void composeRequestFaData(std::string& out, int faDataType) {
    composeIdOnly(out, outgoing::REQ_FA, 1, faDataType);
}

void composeReplaceFaData(std::string& out, int faDataType, const std::string& xml) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REPLACE_FA, 1);
    w.writeInt(faDataType);
    w.writeString(xml);
}

void composeRequestHistoricalData(std::string& out, int tickerId, const Contract& contract,
                                  const std::string& endDateTime, const std::string& durationText,
                                  const std::string& barSizeSetting, const std::string& whatToShow,
                                  int useRth, int formatDate) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_HISTORICAL_DATA, 4);
    w.writeInt(tickerId);
    writeContract(w, contract, true);
    w.writeBool(contract.includeExpired);
    w.writeString(endDateTime);
    // The wire order differs from the parameter order: bar size comes before duration, and useRth
    // comes before whatToShow.
    w.writeString(barSizeSetting);
    w.writeString(durationText);
    w.writeInt(useRth);
    w.writeString(whatToShow);
    w.writeInt(formatDate);
    // Legs are written for every secType here; a contract without legs gives just a zero count.
    writeShortLegs(w, contract);
}

void composeExerciseOptions(std::string& out, int tickerId, const Contract& contract, int exerciseAction,
                            int exerciseQuantity, const std::string& account, int override) {
    FieldWriter w(out);
    writeHeader(w, outgoing::EXERCISE_OPTIONS, 1);
    w.writeInt(tickerId);
    // No primary exchange; the account and the override flag end the message.
    writeContract(w, contract, false);
    w.writeInt(exerciseAction);
    w.writeInt(exerciseQuantity);
    w.writeString(account);
    w.writeInt(override);
}

void composeCancelHistoricalData(std::string& out, int tickerId) {
    composeIdOnly(out, outgoing::CANCEL_HISTORICAL_DATA, 1, tickerId);
}

void composeRequestRealTimeBars(std::string& out, int tickerId, const Contract& contract, int barSize,
                                const std::string& whatToShow, bool useRth) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_REAL_TIME_BARS, 1);
    w.writeInt(tickerId);
    // The primary exchange is included, but includeExpired is not, unlike historical data.
    writeContract(w, contract, true);
    w.writeInt(barSize);
    w.writeString(whatToShow);
    w.writeBool(useRth);
}

void composeCancelRealTimeBars(std::string& out, int tickerId) {
    composeIdOnly(out, outgoing::CANCEL_REAL_TIME_BARS, 1, tickerId);
}

void composeCancelScannerSubscription(std::string& out, int tickerId) {
    composeIdOnly(out, outgoing::CANCEL_SCANNER_SUBSCRIPTION, 1, tickerId);
}

void composeRequestScannerParameters(std::string& out) {
    composeHeaderOnly(out, outgoing::REQ_SCANNER_PARAMETERS);
}

void composeRequestScannerSubscription(std::string& out, int tickerId, const ScannerSubscription& s) {
    FieldWriter w(out);
    writeHeader(w, outgoing::REQ_SCANNER_SUBSCRIPTION, 3);
    w.writeInt(tickerId);
    // Row count and numeric bounds go through the OrUnset writers, while the ratings, dates and
    // settings go through plain string writes.
    w.writeIntOrUnset(s.numberOfRows);
    w.writeString(s.instrument);
    w.writeString(s.locationCode);
    w.writeString(s.scanCode);
    w.writeDoubleOrUnset(s.abovePrice);
    w.writeDoubleOrUnset(s.belowPrice);
    w.writeIntOrUnset(s.aboveVolume);
    w.writeDoubleOrUnset(s.marketCapAbove);
    w.writeDoubleOrUnset(s.marketCapBelow);
    w.writeString(s.moodyRatingAbove);
    w.writeString(s.moodyRatingBelow);
    w.writeString(s.spRatingAbove);
    w.writeString(s.spRatingBelow);
    w.writeString(s.maturityDateAbove);
    w.writeString(s.maturityDateBelow);
    w.writeDoubleOrUnset(s.couponRateAbove);
    w.writeDoubleOrUnset(s.couponRateBelow);
    w.writeIntOrUnset(s.excludeConvertible);
    w.writeIntOrUnset(s.averageOptionVolumeAbove);
    w.writeString(s.scannerSettingPairs);
    w.writeString(s.stockTypeFilter);
}

void composeRequestCurrentTime(std::string& out) { composeHeaderOnly(out, outgoing::REQ_CURRENT_TIME); }

}  // namespace ordrelay
