/*
 * Builds each message the simulator sends as a fresh string through the client's FieldWriter.
 * header writes the message id and version, then each function writes its fields in the fixed
 * order the client's decoder reads them; composeHandshake alone writes no header. The order of the
 * writes is the wire layout, so adding, dropping or moving one write shifts every later field the
 * client reads. Optional numbers go through the OrUnset writers. No state is kept between calls.
 */
#include "twsim/message_writer.h"

#include "protocol/field_writer.h"

namespace twsim {

using namespace ordrelay;

namespace {

// Message versions as a TWS of this generation stamps them; the client reads
// and ignores them.
constexpr int ORDER_STATUS_VERSION = 6;
// These numbers only fill the second field of each message; the layout after them is fixed by the
// order of the writes, whatever the values.
constexpr int ERR_MSG_VERSION = 2;
constexpr int OPEN_ORDER_VERSION = 20;
constexpr int ACCT_VALUE_VERSION = 2;
constexpr int PORTFOLIO_VALUE_VERSION = 6;
constexpr int ACCT_UPDATE_TIME_VERSION = 1;
constexpr int NEXT_VALID_ID_VERSION = 1;
constexpr int CONTRACT_DATA_VERSION = 4;
constexpr int EXECUTION_DATA_VERSION = 7;
constexpr int MANAGED_ACCTS_VERSION = 1;
constexpr int CURRENT_TIME_VERSION = 1;
constexpr int TICK_PRICE_VERSION = 6;
constexpr int TICK_SNAPSHOT_END_VERSION = 1;

// Every message except the handshake starts with these two fields. Callers keep writing through
// the returned writer and then return out, so the writer has to append to the very string the
// caller passed.
FieldWriter header(std::string& out, int id, int version) {
    FieldWriter w(out);
    w.writeInt(id);
    w.writeInt(version);
    return w;
}

}  // namespace

// The handshake answer is not a framed message with id and version: with serverVersion 19 it holds
// one field, and from 20 on it holds two.
std::string composeHandshake(int serverVersion, const std::string& connectionTime) {
    std::string out;
    FieldWriter w(out);
    w.writeInt(serverVersion);
    if (serverVersion >= 20) w.writeString(connectionTime);
    return out;
}

// Ten fields after the header, in this order; filled and remaining are integers while both prices
// are doubles.
std::string composeOrderStatus(const OrderStatusFields& s) {
    std::string out;
    FieldWriter w = header(out, msg::ORDER_STATUS, ORDER_STATUS_VERSION);
    w.writeInt(s.orderId);
    w.writeString(s.status);
    w.writeInt(s.filled);
    w.writeInt(s.remaining);
    w.writeDouble(s.avgFillPrice);
    w.writeInt(s.permId);
    w.writeInt(s.parentId);
    w.writeDouble(s.lastFillPrice);
    w.writeInt(s.clientId);
    w.writeString(s.whyHeld);
    return out;
}

// The id names the request the error answers, or is -1 for a notice tied to none, as the server's
// port-reset notice uses.
std::string composeError(int id, int code, const std::string& text) {
    std::string out;
    FieldWriter w = header(out, msg::ERR_MSG, ERR_MSG_VERSION);
    w.writeInt(id);
    w.writeInt(code);
    w.writeString(text);
    return out;
}

// Contract, order and order-state fields interleave in one flat sequence. The contract's
// identifying fields come first and the order's follow. The combo legs description sits between
// basisPointsType and scaleNumComponents. The order state's status, margins and commissions close
// the message.
std::string composeOpenOrder(const Contract& c, const Order& o, const OrderState& st) {
    std::string out;
    FieldWriter w = header(out, msg::OPEN_ORDER, OPEN_ORDER_VERSION);
    // Optional numbers the client reads with plain readers still travel as
    // empty fields when unset, as TWS sends them.
    w.writeInt(o.orderId);
    w.writeInt(c.conId);
    w.writeString(c.symbol);
    w.writeString(c.secType);
    w.writeString(c.expiry);
    w.writeDouble(c.strike);
    w.writeString(c.right);
    w.writeString(c.exchange);
    w.writeString(c.currency);
    w.writeString(c.localSymbol);
    w.writeString(o.action);
    w.writeInt(o.totalQuantity);
    w.writeString(o.orderType);
    w.writeDouble(o.lmtPrice);
    w.writeDouble(o.auxPrice);
    w.writeString(o.tif);
    w.writeString(o.ocaGroup);
    w.writeString(o.account);
    w.writeString(o.openClose);
    w.writeInt(o.origin);
    w.writeString(o.orderRef);
    w.writeInt(o.clientId);
    w.writeInt(o.permId);
    w.writeBool(o.outsideRth);
    w.writeBool(o.hidden);
    w.writeDouble(o.discretionaryAmt);
    w.writeString(o.goodAfterTime);
    w.writeString({});  // a field this client generation discards
    w.writeString(o.faGroup);
    w.writeString(o.faMethod);
    w.writeString(o.faPercentage);
    w.writeString(o.faProfile);
    w.writeString(o.goodTillDate);
    w.writeString(o.rule80A);
    w.writeDoubleOrUnset(o.percentOffset);
    w.writeString(o.settlingFirm);
    w.writeInt(o.shortSaleSlot);
    w.writeString(o.designatedLocation);
    w.writeInt(o.auctionStrategy);
    w.writeDoubleOrUnset(o.startingPrice);
    w.writeDoubleOrUnset(o.stockRefPrice);
    w.writeDoubleOrUnset(o.delta);
    w.writeDoubleOrUnset(o.stockRangeLower);
    w.writeDoubleOrUnset(o.stockRangeUpper);
    w.writeInt(o.displaySize);
    w.writeBool(o.blockOrder);
    w.writeBool(o.sweepToFill);
    w.writeBool(o.allOrNone);
    w.writeIntOrUnset(o.minQty);
    w.writeInt(o.ocaType);
    w.writeBool(o.eTradeOnly);
    w.writeBool(o.firmQuoteOnly);
    w.writeDoubleOrUnset(o.nbboPriceCap);
    w.writeInt(o.parentId);
    w.writeInt(o.triggerMethod);
    w.writeDoubleOrUnset(o.volatility);
    w.writeIntOrUnset(o.volatilityType);
    w.writeString(o.deltaNeutralOrderType);
    w.writeDoubleOrUnset(o.deltaNeutralAuxPrice);
    w.writeBool(o.continuousUpdate);
    w.writeIntOrUnset(o.referencePriceType);
    w.writeDoubleOrUnset(o.trailStopPrice);
    w.writeDoubleOrUnset(o.basisPoints);
    w.writeIntOrUnset(o.basisPointsType);
    w.writeString(c.comboLegsDescription);
    w.writeIntOrUnset(o.scaleNumComponents);
    w.writeIntOrUnset(o.scaleComponentSize);
    w.writeDoubleOrUnset(o.scalePriceIncrement);
    w.writeString(o.clearingAccount);
    w.writeString(o.clearingIntent);
    w.writeBool(o.whatIf);
    // From here on the fields come from the order state, not the order; this status is separate
    // from the one the order status message carries.
    w.writeString(st.status);
    w.writeString(st.initialMargin);
    w.writeString(st.maintenanceMargin);
    w.writeString(st.equityWithLoan);
    w.writeDoubleOrUnset(st.commission);
    w.writeDoubleOrUnset(st.minCommission);
    w.writeDoubleOrUnset(st.maxCommission);
    w.writeString(st.commissionCurrency);
    w.writeString(st.warningText);
    return out;
}

// Four text fields in key, value, currency, account order; the value is text, so the caller must
// format numbers before passing them.
std::string composeAccountValue(const std::string& key, const std::string& value,
                                const std::string& currency, const std::string& account) {
    std::string out;
    FieldWriter w = header(out, msg::ACCT_VALUE, ACCT_VALUE_VERSION);
    w.writeString(key);
    w.writeString(value);
    w.writeString(currency);
    w.writeString(account);
    return out;
}

// The contract part here has no exchange field, unlike the open order and execution layouts:
// currency follows right directly.
std::string composePortfolioValue(const PortfolioFields& p) {
    std::string out;
    FieldWriter w = header(out, msg::PORTFOLIO_VALUE, PORTFOLIO_VALUE_VERSION);
    w.writeInt(p.contract.conId);
    w.writeString(p.contract.symbol);
    w.writeString(p.contract.secType);
    w.writeString(p.contract.expiry);
    w.writeDouble(p.contract.strike);
    w.writeString(p.contract.right);
    w.writeString(p.contract.currency);
    w.writeString(p.contract.localSymbol);
    w.writeInt(p.position);
    w.writeDouble(p.marketPrice);
    w.writeDouble(p.marketValue);
    w.writeDouble(p.averageCost);
    w.writeDouble(p.unrealizedPnl);
    w.writeDouble(p.realizedPnl);
    w.writeString(p.accountName);
    return out;
}

std::string composeAccountTime(const std::string& timeStamp) {
    std::string out;
    FieldWriter w = header(out, msg::ACCT_UPDATE_TIME, ACCT_UPDATE_TIME_VERSION);
    w.writeString(timeStamp);
    return out;
}

// The next order id the client may use, as one integer after the header.
std::string composeNextValidId(int orderId) {
    std::string out;
    FieldWriter w = header(out, msg::NEXT_VALID_ID, NEXT_VALID_ID_VERSION);
    w.writeInt(orderId);
    return out;
}

// The contract details layout differs from the others: conId comes after marketName and
// tradingClass rather than first. multiplier, taken from the summary, follows minTick.
std::string composeContractDetails(const ContractDetails& d) {
    std::string out;
    FieldWriter w = header(out, msg::CONTRACT_DATA, CONTRACT_DATA_VERSION);
    w.writeString(d.summary.symbol);
    w.writeString(d.summary.secType);
    w.writeString(d.summary.expiry);
    w.writeDouble(d.summary.strike);
    w.writeString(d.summary.right);
    w.writeString(d.summary.exchange);
    w.writeString(d.summary.currency);
    w.writeString(d.summary.localSymbol);
    w.writeString(d.marketName);
    w.writeString(d.tradingClass);
    w.writeInt(d.summary.conId);
    w.writeDouble(d.minTick);
    w.writeString(d.summary.multiplier);
    w.writeString(d.orderTypes);
    w.writeString(d.validExchanges);
    w.writeInt(d.priceMagnifier);
    return out;
}

// The order id leads, then the contract with its exchange, then the execution, whose own exchange
// is written separately from the contract's.
std::string composeExecutionDetails(int orderId, const Contract& c, const Execution& e) {
    std::string out;
    FieldWriter w = header(out, msg::EXECUTION_DATA, EXECUTION_DATA_VERSION);
    w.writeInt(orderId);
    w.writeInt(c.conId);
    w.writeString(c.symbol);
    w.writeString(c.secType);
    w.writeString(c.expiry);
    w.writeDouble(c.strike);
    w.writeString(c.right);
    w.writeString(c.exchange);
    w.writeString(c.currency);
    w.writeString(c.localSymbol);
    w.writeString(e.execId);
    w.writeString(e.time);
    w.writeString(e.acctNumber);
    w.writeString(e.exchange);
    w.writeString(e.side);
    w.writeInt(e.shares);
    w.writeDouble(e.price);
    w.writeInt(e.permId);
    w.writeInt(e.clientId);
    w.writeInt(e.liquidation);
    return out;
}

std::string composeManagedAccounts(const std::string& accounts) {
    std::string out;
    FieldWriter w = header(out, msg::MANAGED_ACCTS, MANAGED_ACCTS_VERSION);
    w.writeString(accounts);
    return out;
}

// With epochSeconds 3000000000 the field carries 2147483647; with -5 it carries 0.
std::string composeCurrentTime(long long epochSeconds) {
    std::string out;
    FieldWriter w = header(out, msg::CURRENT_TIME, CURRENT_TIME_VERSION);
    // The client reads a 32-bit integer; clamp rather than wrap.
    if (epochSeconds > 2147483647LL) epochSeconds = 2147483647LL;
    if (epochSeconds < 0) epochSeconds = 0;
    w.writeInt(static_cast<int>(epochSeconds));
    return out;
}

// answerMarketData passes canAutoExecute 1 for bid and ask and 0 for last, with the same size each
// time.
std::string composeTickPrice(int tickerId, int tickType, double price, int size, int canAutoExecute) {
    std::string out;
    FieldWriter w = header(out, msg::TICK_PRICE, TICK_PRICE_VERSION);
    w.writeInt(tickerId);
    w.writeInt(tickType);
    w.writeDouble(price);
    w.writeInt(size);
    w.writeInt(canAutoExecute);
    return out;
}

// Marks the end of a snapshot for tickerId; answerMarketData sends it after the three price ticks
// only when a snapshot was asked for.
std::string composeTickSnapshotEnd(int tickerId) {
    std::string out;
    FieldWriter w = header(out, msg::TICK_SNAPSHOT_END, TICK_SNAPSHOT_END_VERSION);
    w.writeInt(tickerId);
    return out;
}

}  // namespace twsim
