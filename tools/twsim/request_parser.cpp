/*
 * Decodes one request from a byte range. Fields wraps the client's field readers with a sticky ok
 * flag, so each layout function reads straight down and the caller checks once at the end.
 * parseRequest reads the message id and rejects ids outside the request table. It then reads the
 * version and dispatches to the layout for that id. Only on full success does it move the caller's
 * cursor and move the parsed Request into out. After Incomplete or UnknownId, both are untouched
 * and the caller can retry once more bytes arrive.
 */
#include "twsim/request_parser.h"

#include <cctype>
#include <memory>

#include "protocol/field_reader.h"

namespace twsim {

using namespace ordrelay;

namespace {

// Reads fields in order; after the first incomplete field every further
// read is a no-op, so a layout can be written straight down and checked once.
class Fields {
public:
    // Works on its own copy of the cursor, so the caller's pointer only moves when parseRequest
    // copies cursor() back after a complete message.
    Fields(const char* cursor, const char* end) : cursor_(cursor), end_(end) {}

    bool ok() const { return ok_; }
    const char* cursor() const { return cursor_; }

    // Each reader runs only while every earlier one succeeded; after a failure v keeps the value
    // it had before the call.
    void i(int& v) { if (ok_) ok_ = readIntField(cursor_, end_, v); }
    void b(bool& v) { if (ok_) ok_ = readBoolField(cursor_, end_, v); }
    void d(double& v) { if (ok_) ok_ = readDoubleField(cursor_, end_, v); }
    void s(std::string& v) { if (ok_) ok_ = readStringField(cursor_, end_, v); }
    void iu(int& v) { if (ok_) ok_ = readIntOrUnsetField(cursor_, end_, v); }
    void du(double& v) { if (ok_) ok_ = readDoubleOrUnsetField(cursor_, end_, v); }

private:
    const char* cursor_;
    const char* end_;
    bool ok_ = true;
};

// Ten-field contract layout with primaryExchange between exchange and currency; market data, place
// order, historical data and real-time bars use it.
void contract10(Fields& f, Contract& c) {
    f.s(c.symbol);
    f.s(c.secType);
    f.s(c.expiry);
    f.d(c.strike);
    f.s(c.right);
    f.s(c.multiplier);
    f.s(c.exchange);
    f.s(c.primaryExchange);
    f.s(c.currency);
    f.s(c.localSymbol);
}

// Same as contract10 without primaryExchange; contract data, market depth and option exercise use
// it.
void contract9(Fields& f, Contract& c) {
    f.s(c.symbol);
    f.s(c.secType);
    f.s(c.expiry);
    f.d(c.strike);
    f.s(c.right);
    f.s(c.multiplier);
    f.s(c.exchange);
    f.s(c.currency);
    f.s(c.localSymbol);
}

// A count from the wire is untrusted: the legs are only kept while their
// fields have really arrived, so a huge count cannot allocate beyond the data.
void legs(Fields& f, Contract& c, bool placeOrderLegs) {
    int count = 0;
    f.i(count);
    if (!f.ok()) return;
    // A count of zero or less reads no legs but still leaves an empty list in comboLegs.
    c.comboLegs = std::make_shared<ComboLegList>();
    for (int n = 0; n < count && f.ok(); ++n) {
        ComboLeg leg;
        f.i(leg.conId);
        f.i(leg.ratio);
        f.s(leg.action);
        f.s(leg.exchange);
        // Legs of a placed order carry three more fields each than the legs of a market-data or
        // historical request.
        if (placeOrderLegs) {
            f.i(leg.openClose);
            f.i(leg.shortSaleSlot);
            f.s(leg.designatedLocation);
        }
        // A leg whose fields ran out is not kept; f is then not ok and the whole request comes
        // back Incomplete.
        if (f.ok()) c.comboLegs->push_back(std::move(leg));
    }
}

// r.id holds the order id. The layout depends on serverVersion, which adds the two clearing fields
// from 39 on.
void placeOrder(Fields& f, int serverVersion, Request& r) {
    Order& o = r.order;
    f.i(r.id);
    contract10(f, r.contract);
    f.s(o.action);
    f.i(o.totalQuantity);
    f.s(o.orderType);
    f.d(o.lmtPrice);
    f.d(o.auxPrice);
    f.s(o.tif);
    f.s(o.ocaGroup);
    f.s(o.account);
    f.s(o.openClose);
    f.i(o.origin);
    f.s(o.orderRef);
    f.b(o.transmit);
    f.i(o.parentId);
    f.b(o.blockOrder);
    f.b(o.sweepToFill);
    f.i(o.displaySize);
    f.i(o.triggerMethod);
    f.b(o.outsideRth);
    f.b(o.hidden);
    // Legs appear in the place-order stream only for a BAG contract, right after hidden.
    if (f.ok() && isBag(r.contract.secType)) legs(f, r.contract, true);
    // A field with nowhere to go: it is read and thrown away so every later field stays aligned.
    std::string alwaysEmpty;
    f.s(alwaysEmpty);
    f.d(o.discretionaryAmt);
    f.s(o.goodAfterTime);
    f.s(o.goodTillDate);
    f.s(o.faGroup);
    f.s(o.faMethod);
    f.s(o.faPercentage);
    f.s(o.faProfile);
    f.i(o.shortSaleSlot);
    f.s(o.designatedLocation);
    f.i(o.ocaType);
    f.s(o.rule80A);
    f.s(o.settlingFirm);
    f.b(o.allOrNone);
    f.iu(o.minQty);
    f.du(o.percentOffset);
    f.b(o.eTradeOnly);
    f.b(o.firmQuoteOnly);
    f.du(o.nbboPriceCap);
    f.i(o.auctionStrategy);
    f.du(o.startingPrice);
    f.du(o.stockRefPrice);
    f.du(o.delta);
    f.du(o.stockRangeLower);
    f.du(o.stockRangeUpper);
    f.b(o.overridePercentageConstraints);
    f.du(o.volatility);
    f.iu(o.volatilityType);
    f.s(o.deltaNeutralOrderType);
    f.du(o.deltaNeutralAuxPrice);
    f.b(o.continuousUpdate);
    f.iu(o.referencePriceType);
    f.du(o.trailStopPrice);
    f.iu(o.scaleNumComponents);
    f.iu(o.scaleComponentSize);
    f.du(o.scalePriceIncrement);
    if (serverVersion >= 39) {
        f.s(o.clearingAccount);
        f.s(o.clearingIntent);
    }
    f.b(o.whatIf);
    // Copies the id into the order even when a field failed; parseRequest then discards r anyway.
    o.orderId = r.id;
}

void scanner(Fields& f, ScannerSubscription& s) {
    f.iu(s.numberOfRows);
    f.s(s.instrument);
    f.s(s.locationCode);
    f.s(s.scanCode);
    f.du(s.abovePrice);
    f.du(s.belowPrice);
    f.iu(s.aboveVolume);
    f.du(s.marketCapAbove);
    f.du(s.marketCapBelow);
    f.s(s.moodyRatingAbove);
    f.s(s.moodyRatingBelow);
    f.s(s.spRatingAbove);
    f.s(s.spRatingBelow);
    f.s(s.maturityDateAbove);
    f.s(s.maturityDateBelow);
    f.du(s.couponRateAbove);
    f.du(s.couponRateBelow);
    f.iu(s.excludeConvertible);
    f.iu(s.averageOptionVolumeAbove);
    f.s(s.scannerSettingPairs);
    f.s(s.stockTypeFilter);
}

}  // namespace

// "bag" and "Bag" count as BAG; "BAGS" does not, because the size must be exactly 3.
bool isBag(const std::string& secType) {
    if (secType.size() != 3) return false;
    return std::toupper(static_cast<unsigned char>(secType[0])) == 'B' &&
           std::toupper(static_cast<unsigned char>(secType[1])) == 'A' &&
           std::toupper(static_cast<unsigned char>(secType[2])) == 'G';
}

ParseStatus parseRequest(const char*& cursor, const char* end, int serverVersion, Request& out) {
    Request r;
    Fields f(cursor, end);
    f.i(r.msgId);
    if (!f.ok()) return ParseStatus::Incomplete;
    // Ids outside this list return UnknownId before the version is read, so nothing is consumed.
    switch (r.msgId) {
        case req::REQ_MKT_DATA:
        case req::CANCEL_MKT_DATA:
        case req::PLACE_ORDER:
        case req::CANCEL_ORDER:
        case req::REQ_OPEN_ORDERS:
        case req::REQ_ACCOUNT_DATA:
        case req::REQ_EXECUTIONS:
        case req::REQ_IDS:
        case req::REQ_CONTRACT_DATA:
        case req::REQ_MKT_DEPTH:
        case req::CANCEL_MKT_DEPTH:
        case req::REQ_NEWS_BULLETINS:
        case req::CANCEL_NEWS_BULLETINS:
        case req::SET_SERVER_LOGLEVEL:
        case req::REQ_AUTO_OPEN_ORDERS:
        case req::REQ_ALL_OPEN_ORDERS:
        case req::REQ_MANAGED_ACCTS:
        case req::REQ_FA:
        case req::REPLACE_FA:
        case req::REQ_HISTORICAL_DATA:
        case req::EXERCISE_OPTIONS:
        case req::REQ_SCANNER_SUBSCRIPTION:
        case req::CANCEL_SCANNER_SUBSCRIPTION:
        case req::REQ_SCANNER_PARAMETERS:
        case req::CANCEL_HISTORICAL_DATA:
        case req::REQ_CURRENT_TIME:
        case req::REQ_REAL_TIME_BARS:
        case req::CANCEL_REAL_TIME_BARS:
            break;
        default:
            return ParseStatus::UnknownId;
    }
    // The version is read but not checked; no layout below depends on it.
    f.i(r.version);
    switch (r.msgId) {
        case req::REQ_MKT_DATA:
            f.i(r.id);
            contract10(f, r.contract);
            // Market-data legs only follow a BAG contract and use the shorter leg layout.
            if (f.ok() && isBag(r.contract.secType)) legs(f, r.contract, false);
            f.s(r.text);
            f.b(r.flag);
            break;
        case req::PLACE_ORDER:
            placeOrder(f, serverVersion, r);
            break;
        case req::REQ_ACCOUNT_DATA:
            f.b(r.flag);
            f.s(r.text);
            break;
        case req::REQ_EXECUTIONS:
            f.i(r.filter.clientId);
            f.s(r.filter.acctCode);
            f.s(r.filter.time);
            f.s(r.filter.symbol);
            f.s(r.filter.secType);
            f.s(r.filter.exchange);
            f.s(r.filter.side);
            break;
        case req::REQ_CONTRACT_DATA:
            // conId precedes the nine contract fields here, and includeExpired follows them.
            f.i(r.contract.conId);
            contract9(f, r.contract);
            f.b(r.contract.includeExpired);
            break;
        case req::REQ_MKT_DEPTH:
            f.i(r.id);
            contract9(f, r.contract);
            f.i(r.numRows);
            break;
        case req::REQ_NEWS_BULLETINS:
        case req::REQ_AUTO_OPEN_ORDERS:
            f.b(r.flag);
            break;
        case req::REPLACE_FA:
            f.i(r.id);
            f.s(r.text);
            break;
        case req::REQ_HISTORICAL_DATA:
            f.i(r.id);
            contract10(f, r.contract);
            f.b(r.contract.includeExpired);
            f.s(r.endDateTime);
            f.s(r.barSizeSetting);
            f.s(r.durationText);
            f.i(r.useRth);
            f.s(r.whatToShow);
            f.i(r.formatDate);
            // Historical requests always carry a leg count, whatever the security type.
            if (f.ok()) legs(f, r.contract, false);
            break;
        case req::EXERCISE_OPTIONS:
            f.i(r.id);
            contract9(f, r.contract);
            f.i(r.exerciseAction);
            f.i(r.exerciseQuantity);
            f.s(r.text);
            f.i(r.override);
            break;
        case req::REQ_REAL_TIME_BARS:
            f.i(r.id);
            contract10(f, r.contract);
            f.i(r.barSize);
            f.s(r.whatToShow);
            f.b(r.flag);
            break;
        case req::REQ_SCANNER_SUBSCRIPTION:
            f.i(r.id);
            scanner(f, r.scanner);
            break;
        // These requests carry just one integer after the version, kept in r.id.
        case req::CANCEL_MKT_DATA:
        case req::CANCEL_ORDER:
        case req::REQ_IDS:
        case req::CANCEL_MKT_DEPTH:
        case req::SET_SERVER_LOGLEVEL:
        case req::REQ_FA:
        case req::CANCEL_HISTORICAL_DATA:
        case req::CANCEL_REAL_TIME_BARS:
        case req::CANCEL_SCANNER_SUBSCRIPTION:
            f.i(r.id);
            break;
        // REQ_OPEN_ORDERS, REQ_ALL_OPEN_ORDERS, REQ_MANAGED_ACCTS, REQ_SCANNER_PARAMETERS,
        // REQ_CURRENT_TIME and CANCEL_NEWS_BULLETINS end up here.
        default:  // no fields after the version
            break;
    }
    // One check covers every field read above, thanks to the sticky flag in Fields.
    if (!f.ok()) return ParseStatus::Incomplete;
    cursor = f.cursor();
    out = std::move(r);
    return ParseStatus::Complete;
}

}  // namespace twsim
