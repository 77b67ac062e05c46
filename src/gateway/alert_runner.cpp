/*
 * Carries out an accepted alert by calling backend methods by name, passing the alert's caller
 * each time. run picks the path from the action: buy and sell place one order, cancel and flatten
 * first cancel the instrument's working orders, and flatten and every other action then go through
 * close. close trades the opposite of the position it reads, and lastClose_ keeps the latest close
 * order per instrument and the position it saw, so a repeated alert does not trade twice. A failed
 * call becomes a 503 busy answer or a 400.
 */
#include "gateway/alert_runner.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gateway/gateway_json.h"

namespace ordrelay {

using nlohmann::json;

namespace {

// Compact JSON; the replace handler substitutes invalid UTF-8 in a ticker or detail instead of
// making dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Only a Busy outcome sets busy, so the key can be given back and the sender retry; any other
// failure is a 400 carrying the call's outcome as its body.
AlertOutcome failed(const CallOutcome& outcome) {
    AlertOutcome out;
    if (outcome.status == CallOutcome::Status::Busy) {
        out.busy = true;
        out.status = 503;
    } else {
        out.status = 400;
    }
    out.body = OutcomeJson(outcome);
    out.detail = outcome.error;
    return out;
}

}  // namespace

CallOutcome AlertRunner::call(const char* method, std::vector<AutomationValue> args, const GatewayCaller& caller) {
    return backend_.call(method, args, caller);
}

AlertOutcome AlertRunner::placeOrder(const AlertRequest& alert, const std::string& side, int quantity,
                                     const GatewayCaller& caller, std::string& orderId) {
    const CallOutcome placed =
        call("PlaceOrder",
             {alert.instrument, side, std::int64_t{quantity}, alert.type, alert.limit, alert.stop, alert.tif, true},
             caller);
    // Success is an outcome with an empty body, which callers test before going on; orderId is set
    // only in that case.
    if (!placed.ok()) return failed(placed);
    orderId = placed.result.text;
    return {};
}

AlertOutcome AlertRunner::close(const AlertRequest& alert, const GatewayCaller& caller, int cancelled) {
    json result = {{"action", alert.action}, {"ticker", alert.instrument}};
    if (cancelled >= 0) result["cancelled"] = cancelled;
    auto answer = [&](const std::string& detail) {
        result["detail"] = detail;
        AlertOutcome out;
        out.body = dump(json{{"result", result}});
        out.detail = detail;
        return out;
    };
    const CallOutcome size = call("GetPositionSize", {alert.instrument}, caller);
    if (!size.ok()) return failed(size);
    // The number result is the signed position; zero answers without trading.
    const int position = size.result.number;
    result["position"] = position;
    if (position == 0) return answer("flat: nothing to close");
    // Example: a close sold 5 with order 17 and stored {17, 5}. If 17 still works, nothing is
    // sent. If it is Filled and the position still reads 5, the read is stale and nothing is sent.
    // If it reads 2, an order for 2 goes out. A failed pending or status call does not stop the
    // close.
    if (const auto it = lastClose_.find(alert.instrument); it != lastClose_.end()) {
        const std::string& id = it->second.orderId;
        const CallOutcome pending = call("IsOrderPending", {id}, caller);
        if (pending.ok() && pending.result.flag) return answer("close order " + id + " is still working");
        // Filled, but the portfolio has not caught up: the position read is the one already closed.
        const CallOutcome status = call("GetStatus", {id, std::int64_t{1}}, caller);
        if (status.ok() && status.result.text == "Filled" && position == it->second.positionSeen)
            return answer("close order " + id + " filled; the position shown has not caught up yet");
    }
    std::string orderId;
    // The sign picks the side and the size is its magnitude: a position of -3 becomes BUY 3.
    AlertOutcome placed = placeOrder(alert, position > 0 ? "SELL" : "BUY", std::abs(position), caller, orderId);
    if (!placed.body.empty()) return placed;
    // Overwrites the instrument's earlier record, so only the latest close order is checked next
    // time.
    lastClose_[alert.instrument] = LastClose{orderId, position};
    result["orderId"] = orderId;
    return answer(std::string(position > 0 ? "SELL " : "BUY ") + std::to_string(std::abs(position)) + " " +
                  alert.instrument + ": order " + orderId);
}

AlertOutcome AlertRunner::run(const AlertRequest& alert, const GatewayCaller& caller) {
    if (alert.action == "buy" || alert.action == "sell") {
        std::string orderId;
        const std::string side = alert.action == "buy" ? "BUY" : "SELL";
        AlertOutcome placed = placeOrder(alert, side, alert.quantity, caller, orderId);
        if (!placed.body.empty()) return placed;
        AlertOutcome out;
        out.detail = side + " " + std::to_string(alert.quantity) + " " + alert.instrument + " " + alert.type +
                     ": order " + orderId;
        out.body = dump(json{{"result", {{"action", alert.action}, {"ticker", alert.instrument}, {"orderId", orderId}}}});
        return out;
    }
    int cancelled = -1;
    // flatten keeps the cancelled count and falls through to close, which puts it in the answer;
    // -1 leaves it out.
    if (alert.action == "cancel" || alert.action == "flatten") {
        const CallOutcome c = call("CancelAllPendingOrders", {alert.instrument}, caller);
        if (!c.ok()) return failed(c);
        cancelled = c.result.number;
        if (alert.action == "cancel") {
            AlertOutcome out;
            out.detail = "cancelled " + std::to_string(cancelled) + " working orders of " + alert.instrument;
            out.body = dump(
                json{{"result", {{"action", alert.action}, {"ticker", alert.instrument}, {"cancelled", cancelled}}}});
            return out;
        }
    }
    return close(alert, caller, cancelled);
}

}  // namespace ordrelay
