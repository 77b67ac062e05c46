// A TwsClient for tests: sends nothing, records every call in order with its
// arguments (as text, and the records themselves where one is passed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/field_writer.h"
#include "protocol/order.h"
#include "protocol/scanner_subscription.h"
#include "protocol/tws_client.h"

namespace ordrelay::testing {

// One call as the client received it; record members that the call has no use for stay
// default-constructed.
struct RecordedCall {
    std::string name;               // the operation's name, e.g. "placeOrder"
    std::vector<std::string> args;  // scalar arguments in order: ints "%d", bools "1"/"0",
                                    // doubles with 17 digits, texts as they are
    Contract contract;              // when the operation takes one
    // Filled only by placeOrder.
    Order order;
    // Filled only by requestExecutions, whose args stay empty.
    ExecutionFilter filter;
    // Filled only by requestScannerSubscription.
    ScannerSubscription subscription;

    // An index past the end yields 0; otherwise std::stoi parses the text and throws on
    // non-numeric text such as connect's host. For example, after cancelOrder(7), intArg(0) is 7
    // and intArg(1) is 0.
    int intArg(std::size_t i) const { return i < args.size() ? std::stoi(args[i]) : 0; }
};

// The calls to one operation: references into the client's record, so
// `callsTo("placeOrder").at(0).order` stays valid until the client's clear().
class CallList {
public:
    // Walks the stored pointers but hands out the calls themselves, so range-for and algorithms
    // see RecordedCall, not pointers.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = RecordedCall;
        using difference_type = std::ptrdiff_t;
        using pointer = const RecordedCall*;
        using reference = const RecordedCall&;

        const_iterator() = default;
        explicit const_iterator(std::vector<const RecordedCall*>::const_iterator it) : it_(it) {}
        // The first * yields the stored pointer, the second yields the call it points at.
        reference operator*() const { return **it_; }
        pointer operator->() const { return *it_; }
        const_iterator& operator++() { ++it_; return *this; }
        const_iterator operator++(int) { auto old = *this; ++it_; return old; }
        bool operator==(const const_iterator& other) const { return it_ == other.it_; }
        bool operator!=(const const_iterator& other) const { return it_ != other.it_; }

    private:
        std::vector<const RecordedCall*>::const_iterator it_;
    };
    using value_type = RecordedCall;
    using iterator = const_iterator;

    // Keeps only the address, so the call must outlive this list; the client's deque keeps
    // addresses fixed as calls are appended.
    void add(const RecordedCall& call) { items_.push_back(&call); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // Unchecked like vector's operator[]; at() below throws std::out_of_range instead.
    const RecordedCall& operator[](std::size_t i) const { return *items_[i]; }
    const RecordedCall& at(std::size_t i) const { return *items_.at(i); }
    // front() and back() need a non-empty list, as with std::vector.
    const RecordedCall& front() const { return *items_.front(); }
    const RecordedCall& back() const { return *items_.back(); }
    const_iterator begin() const { return const_iterator(items_.begin()); }
    const_iterator end() const { return const_iterator(items_.end()); }

private:
    std::vector<const RecordedCall*> items_;
};

// Each override appends one RecordedCall to calls in the order the code under test made them.
// serverVersion() and connectionTime() record nothing and just return the configured values.
class RecordingTwsClient : public TwsClient {
public:
    // A deque, so recorded calls stay where they are while more arrive.
    std::deque<RecordedCall> calls;

    // What the queries answer.
    bool connectResult = true;
    // Returned by serverVersion() as it stands; tests may set another value before the code under
    // test asks.
    int serverVersionValue = 38;
    std::string connectionTimeValue;

    // Ends every reference handed out through callsTo, since the recorded calls are destroyed.
    void clear() { calls.clear(); }
    // Matches the name exactly; for example, count("placeOrder") after two orders and one cancel
    // is 2.
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
                                                      [&](const RecordedCall& c) { return c.name == name; }));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.name);
        return out;
    }
    // The returned list points into calls, so it stays usable while more calls arrive but not
    // after clear().
    CallList callsTo(std::string_view name) const {
        CallList out;
        for (const auto& c : calls)
            if (c.name == name) out.add(c);
        return out;
    }
    // Order ids of the cancelOrder calls, in order.
    std::vector<int> cancelledIds() const {
        std::vector<int> out;
        for (const auto& c : calls)
            if (c.name == "cancelOrder") out.push_back(c.intArg(0));
        return out;
    }

    // The attempt is recorded before connectResult is returned, so a refused connect still shows
    // up in names().
    bool connect(const std::string& host, unsigned port, int clientId) override {
        add("connect", {host, std::to_string(port), num(clientId)});
        return connectResult;
    }
    // An empty list gives a call with no args.
    void disconnect() override { add("disconnect", {}); }
    int serverVersion() const override { return serverVersionValue; }
    std::string connectionTime() const override { return connectionTimeValue; }

    void requestMarketData(int tickerId, const Contract& contract, const std::string& genericTicks,
                           bool snapshot) override {
        // add returns the call already stored in the deque, so the contract is copied into the
        // recorded entry rather than into a temporary.
        add("requestMarketData", {num(tickerId), genericTicks, flag(snapshot)}).contract = contract;
    }
    void cancelMarketData(int tickerId) override { add("cancelMarketData", {num(tickerId)}); }
    void placeOrder(int orderId, const Contract& contract, const Order& order) override {
        // Held by reference, so both records land in the stored call.
        auto& c = add("placeOrder", {num(orderId)});
        c.contract = contract;
        c.order = order;
    }
    void cancelOrder(int orderId) override { add("cancelOrder", {num(orderId)}); }
    void requestOpenOrders() override { add("requestOpenOrders", {}); }
    void requestAccountUpdates(bool subscribe, const std::string& accountCode) override {
        add("requestAccountUpdates", {flag(subscribe), accountCode});
    }
    void requestExecutions(const ExecutionFilter& filter) override {
        add("requestExecutions", {}).filter = filter;
    }
    void requestIds(int numIds) override { add("requestIds", {num(numIds)}); }
    void checkMessages() override { add("checkMessages", {}); }
    void requestContractDetails(const Contract& contract) override {
        add("requestContractDetails", {}).contract = contract;
    }
    void requestMarketDepth(int tickerId, const Contract& contract, int numRows) override {
        add("requestMarketDepth", {num(tickerId), num(numRows)}).contract = contract;
    }
    void cancelMarketDepth(int tickerId) override { add("cancelMarketDepth", {num(tickerId)}); }
    void requestNewsBulletins(bool allMessages) override { add("requestNewsBulletins", {flag(allMessages)}); }
    void cancelNewsBulletins() override { add("cancelNewsBulletins", {}); }
    void setServerLogLevel(int level) override { add("setServerLogLevel", {num(level)}); }
    void requestAutoOpenOrders(bool autoBind) override { add("requestAutoOpenOrders", {flag(autoBind)}); }
    void requestAllOpenOrders() override { add("requestAllOpenOrders", {}); }
    void requestManagedAccounts() override { add("requestManagedAccounts", {}); }
    void requestFaData(int faDataType) override { add("requestFaData", {num(faDataType)}); }
    void replaceFaData(int faDataType, const std::string& xml) override {
        add("replaceFaData", {num(faDataType), xml});
    }
    void requestHistoricalData(int tickerId, const Contract& contract, const std::string& endDateTime,
                               const std::string& durationText, const std::string& barSizeSetting,
                               const std::string& whatToShow, int useRth, int formatDate) override {
        // useRth and formatDate are ints here and go through num, unlike the bool useRth of
        // requestRealTimeBars, which goes through flag.
        add("requestHistoricalData", {num(tickerId), endDateTime, durationText, barSizeSetting, whatToShow,
                                      num(useRth), num(formatDate)})
            .contract = contract;
    }
    // override is a keyword only after a declarator, so it is valid as a parameter name here.
    void exerciseOptions(int tickerId, const Contract& contract, int exerciseAction, int exerciseQuantity,
                         const std::string& account, int override) override {
        add("exerciseOptions", {num(tickerId), num(exerciseAction), num(exerciseQuantity), account,
                                num(override)})
            .contract = contract;
    }
    void cancelHistoricalData(int tickerId) override { add("cancelHistoricalData", {num(tickerId)}); }
    void requestRealTimeBars(int tickerId, const Contract& contract, int barSize,
                             const std::string& whatToShow, bool useRth) override {
        add("requestRealTimeBars", {num(tickerId), num(barSize), whatToShow, flag(useRth)}).contract = contract;
    }
    void cancelRealTimeBars(int tickerId) override { add("cancelRealTimeBars", {num(tickerId)}); }
    void cancelScannerSubscription(int tickerId) override {
        add("cancelScannerSubscription", {num(tickerId)});
    }
    void requestScannerParameters() override { add("requestScannerParameters", {}); }
    void requestScannerSubscription(int tickerId, const ScannerSubscription& subscription) override {
        add("requestScannerSubscription", {num(tickerId)}).subscription = subscription;
    }
    void requestCurrentTime() override { add("requestCurrentTime", {}); }

private:
    static std::string num(int v) { return std::to_string(v); }
    static std::string num(double v) { return formatGeneral(v, 17); }
    // Bools are recorded as "1" or "0", which intArg reads back as 1 or 0.
    static std::string flag(bool v) { return v ? "1" : "0"; }

    // Builds the call, moves it to the back of the deque and returns that element; a push_back at
    // either end of a deque leaves references to existing elements valid, so callers may fill in
    // records afterwards.
    RecordedCall& add(std::string name, std::initializer_list<std::string> args) {
        RecordedCall call;
        call.name = std::move(name);
        call.args.assign(args.begin(), args.end());
        calls.push_back(std::move(call));
        return calls.back();
    }
};

}  // namespace ordrelay::testing
