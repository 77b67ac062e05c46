/*
 * Turns the bytes after the handshake into TwsEvents calls, one message per call.
 * decodeNextMessage reads the leading id, picks a per-id decoder through decoderFor, and runs it
 * over a Fields cursor; each decoder returns false while any field is still missing and raises
 * nothing until then. For the list messages (ids 17 and 20) a MessageFramer first finds where the
 * message ends, so rows can be raised as they are read without reading past the message.
 * decodeMessage wraps the outcome: on success it advances the caller's cursor by the consumed
 * length, a failure becomes a SOCKET_EXCEPTION error, and nothing is kept between calls, so an
 * incomplete message is reread from its first byte.
 */
#include "protocol/message_decoder.h"

#include "protocol/ascii_case.h"

#include <cstddef>
#include <exception>
#include <string>

#include "protocol/client_error.h"
#include "protocol/field_reader.h"
#include "protocol/message_framer.h"
#include "protocol/unset_values.h"

namespace ordrelay {

namespace {

// A cursor over one message's fields. Every read reports whether the field
// was complete; a message is decoded only when all of its reads succeed.
class Fields {
public:
    // `begin` is the first field after the id; `end_` bounds every read, and for framed messages
    // it is the framer's end of message rather than the end of the received bytes.
    Fields(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Each reader forwards to the field_reader function with `p_` passed by reference, so a
    // successful read leaves the cursor past that field; the `iu` and `du` readers use the OrUnset
    // variants.
    bool i(int& v) { return readIntField(p_, end_, v); }
    bool b(bool& v) { return readBoolField(p_, end_, v); }
    bool d(double& v) { return readDoubleField(p_, end_, v); }
    bool s(std::string& v) { return readStringField(p_, end_, v); }
    bool iu(int& v) { return readIntOrUnsetField(p_, end_, v); }
    bool du(double& v) { return readDoubleOrUnsetField(p_, end_, v); }
    bool skip() { return skipField(p_, end_); }

    // Used after decoding to compute the consumed length, and for framed messages to check that
    // the layout ended exactly where the framer said.
    const char* position() const { return p_; }

private:
    const char* p_;
    const char* end_;
};

// Each decoder reads the fields after the id (version first) and returns
// false while the message is incomplete; it raises its events only after
// the last field was read, and leaves `f` just past that field.

bool decodeTickPrice(Fields& f, TwsEvents& ev) {
    // The leading skip drops the version field, as in every decoder here; that gives 7 fields with
    // the id, matching the framer's count for id 1.
    int tickerId = 0, tickType = 0, size = 0, canAutoExecute = 0;
    double price = 0.0;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.d(price) && f.i(size) && f.i(canAutoExecute)))
        return false;
    ev.onTickPrice(tickerId, tickType, price, canAutoExecute);
    // Bid, ask and last prices also raise the matching size tick; for example tickType 2 with size
    // 300 raises onTickPrice, then onTickSize(tickerId, 3, 300). Any other tick type raises only
    // the price, and its size is read but dropped.
    int sizeTickType = -1;
    switch (tickType) {
        case 1: sizeTickType = 0; break;  // bid
        case 2: sizeTickType = 3; break;  // ask
        case 4: sizeTickType = 5; break;  // last
        default: break;
    }
    if (sizeTickType != -1) ev.onTickSize(tickerId, sizeTickType, size);
    return true;
}

bool decodeTickSize(Fields& f, TwsEvents& ev) {
    int tickerId = 0, tickType = 0, size = 0;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.i(size))) return false;
    ev.onTickSize(tickerId, tickType, size);
    return true;
}

bool decodeOrderStatus(Fields& f, TwsEvents& ev) {
    int orderId = 0, filled = 0, remaining = 0, permId = 0, parentId = 0, clientId = 0;
    double avgFillPrice = 0.0, lastFillPrice = 0.0;
    std::string status, whyHeld;
    // Ten values after the version, 12 fields with the id and version, which must stay in step
    // with the framer's count for id 3.
    if (!(f.skip() && f.i(orderId) && f.s(status) && f.i(filled) && f.i(remaining) && f.d(avgFillPrice) &&
          f.i(permId) && f.i(parentId) && f.d(lastFillPrice) && f.i(clientId) && f.s(whyHeld)))
        return false;
    ev.onOrderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice, clientId,
                     whyHeld);
    return true;
}

bool decodeErrorMessage(Fields& f, TwsEvents& ev) {
    int id = 0, code = 0;
    std::string message;
    if (!(f.skip() && f.i(id) && f.i(code) && f.s(message))) return false;
    ev.onError(id, code, std::move(message));
    return true;
}

bool decodeOpenOrder(Fields& f, TwsEvents& ev) {
    Contract c;
    Order o;
    OrderState st;
    // 80 values after the version (82 fields with id and version, as the framer counts); field 28
    // is read and discarded with skip() so the later fields stay aligned.
    bool ok = f.skip() &&
              // 1-10
              f.i(o.orderId) && f.i(c.conId) && f.s(c.symbol) && f.s(c.secType) && f.s(c.expiry) &&
              f.d(c.strike) && f.s(c.right) && f.s(c.exchange) && f.s(c.currency) && f.s(c.localSymbol) &&
              // 11-20
              f.s(o.action) && f.i(o.totalQuantity) && f.s(o.orderType) && f.d(o.lmtPrice) && f.d(o.auxPrice) &&
              f.s(o.tif) && f.s(o.ocaGroup) && f.s(o.account) && f.s(o.openClose) && f.i(o.origin) &&
              // 21-30 (28 is not kept)
              f.s(o.orderRef) && f.i(o.clientId) && f.i(o.permId) && f.b(o.outsideRth) && f.b(o.hidden) &&
              f.d(o.discretionaryAmt) && f.s(o.goodAfterTime) && f.skip() && f.s(o.faGroup) && f.s(o.faMethod) &&
              // 31-40
              f.s(o.faPercentage) && f.s(o.faProfile) && f.s(o.goodTillDate) && f.s(o.rule80A) &&
              f.d(o.percentOffset) && f.s(o.settlingFirm) && f.i(o.shortSaleSlot) && f.s(o.designatedLocation) &&
              f.i(o.auctionStrategy) && f.d(o.startingPrice) &&
              // 41-50
              f.d(o.stockRefPrice) && f.d(o.delta) && f.d(o.stockRangeLower) && f.d(o.stockRangeUpper) &&
              f.i(o.displaySize) && f.b(o.blockOrder) && f.b(o.sweepToFill) && f.b(o.allOrNone) && f.i(o.minQty) &&
              f.i(o.ocaType) &&
              // 51-60
              f.b(o.eTradeOnly) && f.b(o.firmQuoteOnly) && f.d(o.nbboPriceCap) && f.i(o.parentId) &&
              f.i(o.triggerMethod) && f.d(o.volatility) && f.i(o.volatilityType) && f.s(o.deltaNeutralOrderType) &&
              f.d(o.deltaNeutralAuxPrice) && f.b(o.continuousUpdate) &&
              // 61-70
              f.i(o.referencePriceType) && f.d(o.trailStopPrice) && f.d(o.basisPoints) && f.i(o.basisPointsType) &&
              f.s(c.comboLegsDescription) && f.iu(o.scaleNumComponents) && f.iu(o.scaleComponentSize) &&
              f.du(o.scalePriceIncrement) && f.s(o.clearingAccount) && f.s(o.clearingIntent) &&
              // 71-80
              f.b(o.whatIf) && f.s(st.status) && f.s(st.initialMargin) && f.s(st.maintenanceMargin) &&
              f.s(st.equityWithLoan) && f.du(st.commission) && f.du(st.minCommission) && f.du(st.maxCommission) &&
              f.s(st.commissionCurrency) && f.s(st.warningText);
    if (!ok) return false;
    // The order id is passed both on its own and inside `o`.
    ev.onOpenOrder(o.orderId, c, o, st);
    return true;
}

bool decodeAccountValue(Fields& f, TwsEvents& ev) {
    std::string key, value, currency, accountName;
    if (!(f.skip() && f.s(key) && f.s(value) && f.s(currency) && f.s(accountName))) return false;
    ev.onAccountValue(key, value, currency, accountName);
    return true;
}

bool decodePortfolioValue(Fields& f, TwsEvents& ev) {
    Contract c;
    int position = 0;
    double marketPrice = 0.0, marketValue = 0.0, averageCost = 0.0, unrealizedPnl = 0.0, realizedPnl = 0.0;
    std::string accountName;
    if (!(f.skip() && f.i(c.conId) && f.s(c.symbol) && f.s(c.secType) && f.s(c.expiry) && f.d(c.strike) &&
          f.s(c.right) && f.s(c.currency) && f.s(c.localSymbol) && f.i(position) && f.d(marketPrice) &&
          f.d(marketValue) && f.d(averageCost) && f.d(unrealizedPnl) && f.d(realizedPnl) && f.s(accountName)))
        return false;
    ev.onPortfolioValue(c, position, marketPrice, marketValue, averageCost, unrealizedPnl, realizedPnl,
                        accountName);
    return true;
}

bool decodeAccountTime(Fields& f, TwsEvents& ev) {
    std::string timeStamp;
    if (!(f.skip() && f.s(timeStamp))) return false;
    ev.onAccountTime(timeStamp);
    return true;
}

bool decodeNextValidId(Fields& f, TwsEvents& ev) {
    int orderId = 0;
    if (!(f.skip() && f.i(orderId))) return false;
    ev.onNextValidId(orderId);
    return true;
}

bool decodeContractDetails(Fields& f, TwsEvents& ev) {
    ContractDetails d;
    // `c` refers into `d`, so the contract fields land directly in d.summary.
    Contract& c = d.summary;
    if (!(f.skip() && f.s(c.symbol) && f.s(c.secType) && f.s(c.expiry) && f.d(c.strike) && f.s(c.right) &&
          f.s(c.exchange) && f.s(c.currency) && f.s(c.localSymbol) && f.s(d.marketName) && f.s(d.tradingClass) &&
          f.i(c.conId) && f.d(d.minTick) && f.s(c.multiplier) && f.s(d.orderTypes) && f.s(d.validExchanges) &&
          f.i(d.priceMagnifier)))
        return false;
    ev.onContractDetails(d);
    return true;
}

bool decodeExecutionDetails(Fields& f, TwsEvents& ev) {
    int orderId = 0;
    Contract c;
    Execution e;
    if (!(f.skip() && f.i(orderId) && f.i(c.conId) && f.s(c.symbol) && f.s(c.secType) && f.s(c.expiry) &&
          f.d(c.strike) && f.s(c.right) && f.s(c.exchange) && f.s(c.currency) && f.s(c.localSymbol) &&
          f.s(e.execId) && f.s(e.time) && f.s(e.acctNumber) && f.s(e.exchange) && f.s(e.side) && f.i(e.shares) &&
          f.d(e.price) && f.i(e.permId) && f.i(e.clientId) && f.i(e.liquidation)))
        return false;
    // The wire carries the order id once, before the contract, so it is copied into the execution
    // record here.
    e.orderId = orderId;
    ev.onExecutionDetails(orderId, c, e);
    return true;
}

bool decodeMarketDepth(Fields& f, TwsEvents& ev) {
    int tickerId = 0, position = 0, operation = 0, side = 0, size = 0;
    double price = 0.0;
    if (!(f.skip() && f.i(tickerId) && f.i(position) && f.i(operation) && f.i(side) && f.d(price) && f.i(size)))
        return false;
    ev.onDepthUpdate(tickerId, position, operation, side, price, size);
    return true;
}

bool decodeMarketDepthL2(Fields& f, TwsEvents& ev) {
    int tickerId = 0, position = 0, operation = 0, side = 0, size = 0;
    double price = 0.0;
    std::string marketMaker;
    if (!(f.skip() && f.i(tickerId) && f.i(position) && f.s(marketMaker) && f.i(operation) && f.i(side) &&
          f.d(price) && f.i(size)))
        return false;
    ev.onDepthUpdateL2(tickerId, position, std::move(marketMaker), operation, side, price, size);
    return true;
}

bool decodeNewsBulletin(Fields& f, TwsEvents& ev) {
    int msgId = 0, msgType = 0;
    std::string text, originExchange;
    if (!(f.skip() && f.i(msgId) && f.i(msgType) && f.s(text) && f.s(originExchange))) return false;
    ev.onNewsBulletin(msgId, msgType, text, originExchange);
    return true;
}

bool decodeManagedAccounts(Fields& f, TwsEvents& ev) {
    std::string accounts;
    if (!(f.skip() && f.s(accounts))) return false;
    ev.onManagedAccounts(accounts);
    return true;
}

bool decodeFaData(Fields& f, TwsEvents& ev) {
    int dataType = 0;
    std::string xml;
    if (!(f.skip() && f.i(dataType) && f.s(xml))) return false;
    ev.onFaData(dataType, xml);
    return true;
}

// One record is reused for every row of a historical-data message, so each row overwrites the
// previous one's fields.
struct Bar {
    std::string date;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
    int volume = 0;
    double wap = 0.0;
    std::string hasGaps;
    int barCount = 0;
};

// The list messages raise each row as soon as it is read: the message is
// complete by then (framed first), so nothing is raised for a message that
// has not fully arrived, and one row's record is all that is held at a time.
bool decodeHistoricalData(Fields& f, TwsEvents& ev) {
    int reqId = 0, itemCount = 0;
    std::string startDate, endDate;
    // itemCount comes from the wire; zero or a negative count runs no rows but still raises the
    // end marker, and the framer likewise adds no row fields for a count of 0 or less.
    if (!(f.skip() && f.i(reqId) && f.s(startDate) && f.s(endDate) && f.i(itemCount))) return false;
    Bar bar;
    for (int k = 0; k < itemCount; ++k) {
        // The message was framed first, so a false here means the layout and the framer disagree;
        // decodeNextMessage reports that as a failure, after any earlier rows were already raised.
        if (!(f.s(bar.date) && f.d(bar.open) && f.d(bar.high) && f.d(bar.low) && f.d(bar.close) &&
              f.i(bar.volume) && f.d(bar.wap) && f.s(bar.hasGaps) && f.i(bar.barCount)))
            return false;
        // hasGaps is true for "true" in any letter case, for example "TRUE"; any other text gives
        // false.
        ev.onHistoricalBar(reqId, bar.date, bar.open, bar.high, bar.low, bar.close, bar.volume, bar.barCount,
                           bar.wap, equalsIgnoreCase(bar.hasGaps, "true"));
    }
    // The end marker puts "finished-" plus both dates into the date slot, with -1 in every number;
    // start "s" and end "e" give "finished-s-e".
    ev.onHistoricalBar(reqId, "finished-" + startDate + "-" + endDate, -1.0, -1.0, -1.0, -1.0, -1, -1, -1.0,
                       false);
    return true;
}

bool decodeBondContractDetails(Fields& f, TwsEvents& ev) {
    ContractDetails d;
    Contract& c = d.summary;
    // 25 values after the version, 27 fields with the id and version, matching the framer's count
    // for id 18.
    if (!(f.skip() && f.s(c.symbol) && f.s(c.secType) && f.s(d.cusip) && f.d(d.coupon) && f.s(d.maturity) &&
          f.s(d.issueDate) && f.s(d.ratings) && f.s(d.bondType) && f.s(d.couponType) && f.b(d.convertible) &&
          f.b(d.callable) && f.b(d.putable) && f.s(d.descriptionAppendix) && f.s(c.exchange) && f.s(c.currency) &&
          f.s(d.marketName) && f.s(d.tradingClass) && f.i(c.conId) && f.d(d.minTick) && f.s(d.orderTypes) &&
          f.s(d.validExchanges) && f.s(d.nextOptionDate) && f.s(d.nextOptionType) && f.b(d.nextOptionPartial) &&
          f.s(d.notes)))
        return false;
    ev.onBondContractDetails(d);
    return true;
}

bool decodeScannerParameters(Fields& f, TwsEvents& ev) {
    std::string xml;
    if (!(f.skip() && f.s(xml))) return false;
    ev.onScannerParameters(xml);
    return true;
}

// Unlike Bar, a fresh row is built on each pass of the loop, so no field carries over from the
// previous row.
struct ScannerRow {
    int rank = 0;
    ContractDetails details;
    std::string distance, benchmark, projection, legs;
};

bool decodeScannerData(Fields& f, TwsEvents& ev) {
    int reqId = 0, rowCount = 0;
    // A zero or negative rowCount skips the loop; onScannerEnd is still raised.
    if (!(f.skip() && f.i(reqId) && f.i(rowCount))) return false;
    for (int k = 0; k < rowCount; ++k) {
        ScannerRow row;
        ContractDetails& d = row.details;
        Contract& c = d.summary;
        if (!(f.i(row.rank) && f.i(c.conId) && f.s(c.symbol) && f.s(c.secType) && f.s(c.expiry) && f.d(c.strike) &&
              f.s(c.right) && f.s(c.exchange) && f.s(c.currency) && f.s(c.localSymbol) && f.s(d.marketName) &&
              f.s(d.tradingClass) && f.s(row.distance) && f.s(row.benchmark) && f.s(row.projection) &&
              f.s(row.legs)))
            return false;
        ev.onScannerRow(reqId, row.rank, row.details, row.distance, row.benchmark, row.projection, row.legs);
    }
    ev.onScannerEnd(reqId);
    return true;
}

bool decodeTickOptionComputation(Fields& f, TwsEvents& ev) {
    int tickerId = 0, tickType = 0;
    double impliedVol = 0.0, delta = 0.0;
    // These start unset because only the model-option tick sends them; every other tick type
    // passes them on as UNSET_DOUBLE.
    double modelPrice = UNSET_DOUBLE, pvDividend = UNSET_DOUBLE;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.d(impliedVol) && f.d(delta))) return false;
    // Only the model-option tick carries the last two values.
    constexpr int kModelOption = 13;
    // The framer adds these two fields when the tick type field equals 13, so both sides agree on
    // the message length.
    if (tickType == kModelOption && !(f.d(modelPrice) && f.d(pvDividend))) return false;
    // Out-of-range values become UNSET_DOUBLE: a negative implied volatility, or a delta outside
    // [-1, 1]; delta 1.2 becomes unset, while exactly 1 or -1 is kept.
    if (impliedVol < 0) impliedVol = UNSET_DOUBLE;
    if (delta > 1 || delta < -1) delta = UNSET_DOUBLE;
    // Negative model price or dividend value are treated as unset, but only for the model tick,
    // where they were actually read.
    if (tickType == kModelOption) {
        if (modelPrice < 0) modelPrice = UNSET_DOUBLE;
        if (pvDividend < 0) pvDividend = UNSET_DOUBLE;
    }
    ev.onTickOptionComputation(tickerId, tickType, impliedVol, delta, modelPrice, pvDividend);
    return true;
}

bool decodeTickGeneric(Fields& f, TwsEvents& ev) {
    int tickerId = 0, tickType = 0;
    double value = 0.0;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.d(value))) return false;
    ev.onTickGeneric(tickerId, tickType, value);
    return true;
}

bool decodeTickString(Fields& f, TwsEvents& ev) {
    int tickerId = 0, tickType = 0;
    std::string value;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.s(value))) return false;
    ev.onTickString(tickerId, tickType, value);
    return true;
}

bool decodeTickEfp(Fields& f, TwsEvents& ev) {
    int tickerId = 0, tickType = 0, holdDays = 0;
    double basisPoints = 0.0, impliedFuturesPrice = 0.0, dividendImpact = 0.0, dividendsToExpiry = 0.0;
    std::string formattedBasisPoints, futureExpiry;
    if (!(f.skip() && f.i(tickerId) && f.i(tickType) && f.d(basisPoints) && f.s(formattedBasisPoints) &&
          f.d(impliedFuturesPrice) && f.i(holdDays) && f.s(futureExpiry) && f.d(dividendImpact) &&
          f.d(dividendsToExpiry)))
        return false;
    ev.onTickEfp(tickerId, tickType, basisPoints, formattedBasisPoints, impliedFuturesPrice, holdDays, futureExpiry,
                 dividendImpact, dividendsToExpiry);
    return true;
}

bool decodeCurrentTime(Fields& f, TwsEvents& ev) {
    int time = 0;
    if (!(f.skip() && f.i(time))) return false;
    ev.onCurrentTime(time);
    return true;
}

bool decodeRealtimeBar(Fields& f, TwsEvents& ev) {
    int reqId = 0, time = 0, volume = 0, count = 0;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0, wap = 0.0;
    if (!(f.skip() && f.i(reqId) && f.i(time) && f.d(open) && f.d(high) && f.d(low) && f.d(close) &&
          f.i(volume) && f.d(wap) && f.i(count)))
        return false;
    ev.onRealtimeBar(reqId, time, open, high, low, close, volume, wap, count);
    return true;
}

bool decodeTickSnapshotEnd(Fields& f, TwsEvents& ev) {
    int tickerId = 0;
    if (!(f.skip() && f.i(tickerId))) return false;
    ev.onTickSnapshotEnd(tickerId);
    return true;
}

using MessageDecoder = bool (*)(Fields&, TwsEvents&);

// The ids listed here must be the ones the framer gives a field count for; any other id returns
// nullptr, and the caller reports it as unknown.
MessageDecoder decoderFor(int id) {
    switch (id) {
        case 1: return decodeTickPrice;
        case 2: return decodeTickSize;
        case 3: return decodeOrderStatus;
        case 4: return decodeErrorMessage;
        case 5: return decodeOpenOrder;
        case 6: return decodeAccountValue;
        case 7: return decodePortfolioValue;
        case 8: return decodeAccountTime;
        case 9: return decodeNextValidId;
        case 10: return decodeContractDetails;
        case 11: return decodeExecutionDetails;
        case 12: return decodeMarketDepth;
        case 13: return decodeMarketDepthL2;
        case 14: return decodeNewsBulletin;
        case 15: return decodeManagedAccounts;
        case 16: return decodeFaData;
        case 17: return decodeHistoricalData;
        case 18: return decodeBondContractDetails;
        case 19: return decodeScannerParameters;
        case 20: return decodeScannerData;
        case 21: return decodeTickOptionComputation;
        case 45: return decodeTickGeneric;
        case 46: return decodeTickString;
        case 47: return decodeTickEfp;
        case 49: return decodeCurrentTime;
        case 50: return decodeRealtimeBar;
        case 57: return decodeTickSnapshotEnd;
        default: return nullptr;
    }
}

// The exception's message as a fixed 1024-character buffer would hold it.
std::string exceptionText(const char* what) {
    // A null `what` gives an empty text, and anything longer is cut to its first 1023 characters;
    // a 2000-character message keeps characters 0 to 1022.
    constexpr std::size_t kMaxText = 1023;
    std::string text(what ? what : "");
    if (text.size() > kMaxText) text.resize(kMaxText);
    return text;
}

}  // namespace

// Reads the id and hands the remaining fields to that id's decoder; the outcome stays Incomplete,
// with length 0, unless a branch below sets it.
DecodeOutcome decodeNextMessage(const char* begin, const char* end, TwsEvents& events) {
    DecodeOutcome outcome;
    // A failure while reading (no memory for a string) or inside a handler
    // leaves the message where it is; the caller decides what follows.
    try {
        const char* p = begin;
        int id = 0;
        // Not even the id field has fully arrived.
        if (!readIntField(p, end, id)) return outcome;
        MessageDecoder decode = decoderFor(id);
        // An unknown id raises UNKNOWN_ID with the id as the error's id and consumes only the id
        // field, so the bytes after it are read as the start of the next message.
        if (decode == nullptr) {
            const ClientError& err = client_errors::UNKNOWN_ID;
            events.onError(id, err.code, std::string(err.text));
            outcome.status = DecodeOutcome::Status::Decoded;
            outcome.length = static_cast<std::size_t>(p - begin);
            return outcome;
        }
        // A list message raises its rows as it reads them, so its end is
        // found first; the others raise nothing before their last field.
        const bool framed = (id == 17 || id == 20);
        const char* messageEnd = end;
        if (framed) {
            MessageFramer framer;
            // No length bound is given, so frame() returns only Incomplete or Complete here; an
            // unfinished list message stays Incomplete and nothing of it is raised.
            if (framer.frame(begin, end) != MessageFramer::Status::Complete) return outcome;
            // Bounding the Fields cursor at this end keeps a list decoder from reading into the
            // next message.
            messageEnd = begin + framer.length();
        }
        Fields f(p, messageEnd);
        const bool read = decode(f, events);
        // An unframed decoder that returns false simply needs more bytes and leaves the outcome
        // Incomplete; a framed one that returns false or stops short of the framer's end is
        // reported as Failed.
        if (read && (!framed || f.position() == messageEnd)) {
            outcome.status = DecodeOutcome::Status::Decoded;
            outcome.length = static_cast<std::size_t>(f.position() - begin);
        } else if (framed) {
            // The framer and the layout disagree: a fault of ours, never TWS's.
            outcome.status = DecodeOutcome::Status::Failed;
            outcome.failure = "message " + std::to_string(id) + " does not match its layout";
        }
    } catch (const std::exception& e) {
        outcome.status = DecodeOutcome::Status::Failed;
        outcome.failure = exceptionText(e.what());
    }
    return outcome;
}

// Turns the outcome into the consumed byte count; both Incomplete and Failed return 0 and leave
// `cursor` where it was.
int decodeMessage(const char*& cursor, const char* end, TwsEvents& events) {
    DecodeOutcome outcome = decodeNextMessage(cursor, end, events);
    switch (outcome.status) {
    case DecodeOutcome::Status::Incomplete:
        return 0;
    case DecodeOutcome::Status::Failed: {
        const ClientError& err = client_errors::SOCKET_EXCEPTION;
        // The failure text is appended to the standard SOCKET_EXCEPTION text, with -1 as the id
        // because the message's own id may not be known.
        events.onError(-1, err.code, std::string(err.text) + outcome.failure);
        return 0;
    }
    case DecodeOutcome::Status::Decoded:
        break;
    }
    // `cursor` advances only after a decoded message, by exactly the length that decodeNextMessage
    // measured.
    cursor += outcome.length;
    return static_cast<int>(outcome.length);
}

}  // namespace ordrelay
