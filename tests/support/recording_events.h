// A TwsEvents sink that writes every call, with all of its arguments and
// every field of the records it carries, as one line of text into `log`.
// Two runs raised the same events exactly when their logs are equal.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "protocol/tws_events.h"

namespace ordrelay::testing {

// The shortest text that reads back as exactly `v`, whatever the locale.
inline std::string shortest(double v) {
    // std::to_chars with no format or precision writes the shortest text that reads back as the
    // same double. That fits easily in 64 bytes, and r.ptr marks where it ends, so no terminator
    // is needed.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Builds one comma-separated text from a stream of values, with each record nested as
// Name{field,field,...}; for example, t << 3 << "x" << true gives 3,"x",true.
class EventText {
public:
    EventText& operator<<(int v) { return raw(std::to_string(v)); }
    // Words rather than 1/0, so a bool field and an int field holding 1 do not log the same.
    EventText& operator<<(bool v) { return raw(v ? "true" : "false"); }
    // Doubles go through shortest(), so two logs match only when the values read back equal; for
    // example, 0.1 logs as 0.1, not as a long rounded form.
    EventText& operator<<(double v) {
        return raw(shortest(v));
    }
    // Quotes keep the text "5" apart from the int 5 and make an empty string visible as "".
    EventText& operator<<(const std::string& v) { return raw("\"" + v + "\""); }
    // Without this overload a string literal would bind to the bool overload, because
    // pointer-to-bool is a standard conversion and beats the conversion to std::string.
    EventText& operator<<(const char* v) { return *this << std::string(v); }

    // Of comboLegs only the count is written, or -1 when the pointer is empty, so an empty list
    // and no list still give different lines.
    EventText& operator<<(const Contract& c) {
        open("Contract");
        *this << c.conId << c.symbol << c.secType << c.expiry << c.strike << c.right << c.multiplier << c.exchange
              << c.primaryExchange << c.currency << c.localSymbol << c.includeExpired << c.comboLegsDescription
              << (c.comboLegs ? static_cast<int>(c.comboLegs->size()) : -1);
        return close();
    }
    // Each field is written in a fixed order with no names, so adding a field to the list changes
    // every logged Order line that tests may compare against.
    EventText& operator<<(const Order& o) {
        open("Order");
        *this << o.orderId << o.clientId << o.permId << o.action << o.totalQuantity << o.orderType << o.lmtPrice
              << o.auxPrice << o.tif << o.ocaGroup << o.ocaType << o.orderRef << o.transmit << o.parentId
              << o.blockOrder << o.sweepToFill << o.displaySize << o.triggerMethod << o.outsideRth << o.hidden
              << o.goodAfterTime << o.goodTillDate << o.rule80A << o.allOrNone << o.minQty << o.percentOffset
              << o.overridePercentageConstraints << o.trailStopPrice << o.faGroup << o.faProfile << o.faMethod
              << o.faPercentage << o.openClose << o.origin << o.shortSaleSlot << o.designatedLocation
              << o.discretionaryAmt << o.eTradeOnly << o.firmQuoteOnly << o.nbboPriceCap << o.auctionStrategy
              << o.startingPrice << o.stockRefPrice << o.delta << o.stockRangeLower << o.stockRangeUpper
              << o.volatility << o.volatilityType << o.deltaNeutralOrderType << o.deltaNeutralAuxPrice
              << o.continuousUpdate << o.referencePriceType << o.basisPoints << o.basisPointsType
              << o.scaleNumComponents << o.scaleComponentSize << o.scalePriceIncrement << o.account
              << o.settlingFirm << o.clearingAccount << o.clearingIntent << o.whatIf;
        return close();
    }
    // Same scheme as Order: the fields in a fixed order inside OrderState{...}.
    EventText& operator<<(const OrderState& s) {
        open("OrderState");
        *this << s.status << s.initialMargin << s.maintenanceMargin << s.equityWithLoan << s.commission
              << s.minCommission << s.maxCommission << s.commissionCurrency << s.warningText;
        return close();
    }
    // d.summary goes through the Contract overload, so the line holds a Contract{...} nested
    // inside ContractDetails{...}.
    EventText& operator<<(const ContractDetails& d) {
        open("ContractDetails");
        *this << d.summary << d.marketName << d.tradingClass << d.minTick << d.orderTypes << d.validExchanges
              << d.priceMagnifier << d.cusip << d.ratings << d.descriptionAppendix << d.bondType << d.couponType
              << d.callable << d.putable << d.coupon << d.convertible << d.maturity << d.issueDate
              << d.nextOptionDate << d.nextOptionType << d.nextOptionPartial << d.notes;
        return close();
    }
    // Execution fields in a fixed order inside Execution{...}; text fields appear quoted, numbers
    // bare.
    EventText& operator<<(const Execution& e) {
        open("Execution");
        *this << e.execId << e.time << e.acctNumber << e.exchange << e.side << e.shares << e.price << e.permId
              << e.clientId << e.orderId << e.liquidation;
        return close();
    }

    const std::string& str() const { return text_; }

private:
    // Puts a comma before every item except the first one in the current braces; every scalar and
    // every record opening passes through here.
    EventText& raw(const std::string& v) {
        if (!first_) text_ += ',';
        first_ = false;
        text_ += v;
        return *this;
    }
    // The name and brace count as one item, so the record gets a comma after any earlier sibling;
    // first_ is then reset so its first field gets none.
    void open(const char* name) {
        raw(std::string(name) + "{");
        first_ = true;
    }
    // After the closing brace first_ is false, so the next sibling gets a comma; for example, 3,
    // then a Contract, then 4 gives 3,Contract{...},4.
    EventText& close() {
        text_ += '}';
        first_ = false;
        return *this;
    }

    std::string text_;
    bool first_ = true;
};

// One event line: name(arg,arg,...).
template <typename... Args>
std::string eventLine(const char* name, const Args&... args) {
    // The fold feeds args left to right into t; eventLine("onNextValidId", 7) gives
    // onNextValidId(7), and with no args the parentheses stay empty.
    EventText t;
    (t << ... << args);
    return std::string(name) + "(" + t.str() + ")";
}

class RecordingEvents : public TwsEvents {
public:
    virtual ~RecordingEvents() = default;

    std::vector<std::string> log;

    void onTickPrice(int tickerId, int tickType, double price, int canAutoExecute) override {
        add("onTickPrice", tickerId, tickType, price, canAutoExecute);
    }
    void onTickSize(int tickerId, int tickType, int size) override { add("onTickSize", tickerId, tickType, size); }
    void onTickOptionComputation(int tickerId, int tickType, double impliedVol, double delta, double modelPrice,
                                 double pvDividend) override {
        add("onTickOptionComputation", tickerId, tickType, impliedVol, delta, modelPrice, pvDividend);
    }
    void onTickGeneric(int tickerId, int tickType, double value) override {
        add("onTickGeneric", tickerId, tickType, value);
    }
    void onTickString(int tickerId, int tickType, const std::string& value) override {
        add("onTickString", tickerId, tickType, value);
    }
    void onTickEfp(int tickerId, int tickType, double basisPoints, const std::string& formattedBasisPoints,
                   double impliedFuturesPrice, int holdDays, const std::string& futureExpiry, double dividendImpact,
                   double dividendsToExpiry) override {
        add("onTickEfp", tickerId, tickType, basisPoints, formattedBasisPoints, impliedFuturesPrice, holdDays,
            futureExpiry, dividendImpact, dividendsToExpiry);
    }
    void onOrderStatus(int orderId, const std::string& status, int filled, int remaining, double avgFillPrice,
                       int permId, int parentId, double lastFillPrice, int clientId,
                       const std::string& whyHeld) override {
        add("onOrderStatus", orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice,
            clientId, whyHeld);
    }
    // The records are copied before the line is logged, so a test can inspect the fields directly
    // as well as compare text.
    void onOpenOrder(int orderId, const Contract& contract, const Order& order,
                     const OrderState& orderState) override {
        lastContract = contract;
        lastOrder = order;
        lastOrderState = orderState;
        add("onOpenOrder", orderId, contract, order, orderState);
    }
    void onSystemError(const std::string& text, int osErrorCode) override { add("onSystemError", text, osErrorCode); }
    // Written directly; the line matches what add would give with no arguments.
    void onConnectionClosed() override { log.push_back("onConnectionClosed()"); }
    void onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                        const std::string& accountName) override {
        add("onAccountValue", key, value, currency, accountName);
    }
    void onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                          double averageCost, double unrealizedPnl, double realizedPnl,
                          const std::string& accountName) override {
        lastContract = contract;
        add("onPortfolioValue", contract, position, marketPrice, marketValue, averageCost, unrealizedPnl,
            realizedPnl, accountName);
    }
    void onAccountTime(const std::string& timeStamp) override { add("onAccountTime", timeStamp); }
    void onNextValidId(int orderId) override { add("onNextValidId", orderId); }
    void onContractDetails(const ContractDetails& details) override {
        lastDetails = details;
        add("onContractDetails", details);
    }
    void onBondContractDetails(const ContractDetails& details) override {
        lastDetails = details;
        add("onBondContractDetails", details);
    }
    void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) override {
        lastContract = contract;
        lastExecution = execution;
        add("onExecutionDetails", orderId, contract, execution);
    }
    // message arrives by value, but it is logged the same way as the const-reference texts.
    void onError(int id, int code, std::string message) override { add("onError", id, code, message); }
    void onDepthUpdate(int tickerId, int position, int operation, int side, double price, int size) override {
        add("onDepthUpdate", tickerId, position, operation, side, price, size);
    }
    void onDepthUpdateL2(int tickerId, int position, std::string marketMaker, int operation, int side, double price,
                         int size) override {
        add("onDepthUpdateL2", tickerId, position, marketMaker, operation, side, price, size);
    }
    void onNewsBulletin(int msgId, int msgType, const std::string& message,
                        const std::string& originExchange) override {
        add("onNewsBulletin", msgId, msgType, message, originExchange);
    }
    void onManagedAccounts(const std::string& accountsList) override { add("onManagedAccounts", accountsList); }
    void onFaData(int faDataType, const std::string& xml) override { add("onFaData", faDataType, xml); }
    void onHistoricalBar(int reqId, const std::string& date, double open, double high, double low, double close,
                         int volume, int barCount, double wap, bool hasGaps) override {
        add("onHistoricalBar", reqId, date, open, high, low, close, volume, barCount, wap, hasGaps);
    }
    void onScannerParameters(const std::string& xml) override { add("onScannerParameters", xml); }
    void onScannerRow(int reqId, int rank, const ContractDetails& details, const std::string& distance,
                      const std::string& benchmark, const std::string& projection,
                      const std::string& legs) override {
        lastDetails = details;
        add("onScannerRow", reqId, rank, details, distance, benchmark, projection, legs);
    }
    void onScannerEnd(int reqId) override { add("onScannerEnd", reqId); }
    void onRealtimeBar(int reqId, int time, double open, double high, double low, double close, int volume,
                       double wap, int count) override {
        add("onRealtimeBar", reqId, time, open, high, low, close, volume, wap, count);
    }
    void onCurrentTime(int time) override { add("onCurrentTime", time); }
    void onTickSnapshotEnd(int tickerId) override { add("onTickSnapshotEnd", tickerId); }

    // Copies of the records of the last event that carried them.
    Contract lastContract;
    // Set only by onOpenOrder.
    Order lastOrder;
    OrderState lastOrderState;
    // Set by onContractDetails, onBondContractDetails and onScannerRow, whichever came last.
    ContractDetails lastDetails;
    // Set only by onExecutionDetails.
    Execution lastExecution;

private:
    // Every override except onConnectionClosed funnels through here, so all lines share
    // eventLine's format.
    template <typename... Args>
    void add(const char* name, const Args&... args) {
        log.push_back(eventLine(name, args...));
    }
};

// Builds incoming messages field by field, as TWS writes them.
class WireMessage {
public:
    // Decimal digits with a leading minus for negatives, as std::to_string writes an int.
    WireMessage& i(int v) { return field(std::to_string(v)); }
    WireMessage& d(double v) {
        // Same shortest form as the log uses, so a value written here and decoded logs as the same
        // text.
        return field(shortest(v));
    }
    // The text goes in with no quoting; only the terminating NUL separates it from the next field.
    WireMessage& s(const std::string& v) { return field(v); }
    // Only the terminator, which is how an empty field appears on the wire.
    WireMessage& empty() { return field(""); }

    const std::string& bytes() const { return bytes_; }
    // Lets a WireMessage be passed wherever a const std::string& is expected, without calling
    // bytes().
    operator const std::string&() const { return bytes_; }

private:
    // Each field ends in one NUL; for example, i(3).s("AB") gives the five bytes 3, NUL, A, B,
    // NUL.
    WireMessage& field(const std::string& v) {
        bytes_ += v;
        bytes_.push_back('\0');
        return *this;
    }
    std::string bytes_;
};

}  // namespace ordrelay::testing
