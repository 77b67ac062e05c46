// Settles, after a reconnect, the orders whose last word from TWS was lost
// with the connection.
//
// An order sent just before a cut may never have reached TWS; a fill or a
// cancel that happened while the connection was down is not sent again; and
// the open-order refresh lists only orders that are still working. So a row
// that shows an order as placed or working when the connection comes back
// may be stale for good. The desk asks TWS for its open orders and for this
// client's executions, then for the current time: TWS answers requests in the
// order they arrive, so the time marks the end of both answers. Every
// remembered order that TWS neither listed as open nor reported otherwise is
// then settled from its executions: filled when they cover its quantity,
// otherwise an error that says what is known. Only orders of this client are
// remembered: the refresh does not answer for other clients' orders, so their
// end can never be inferred.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ordrelay {

class PendingOrdersPage;
struct Execution;

class OrderReconciler {
public:
    // What became of one remembered order that TWS did not report.
    struct Outcome {
        int orderId = 0;
        int quantity = 0;    // the row's quantity
        int filled = 0;      // shares of its distinct executions
        double avgPrice = 0.0;
        double lastPrice = 0.0;
        bool fullyFilled() const { return quantity > 0 && filled >= quantity; }
    };

    // Remembers the orders `remember` picks among the table's rows (by id and
    // status). Executions count only when they carry `clientId`. Returns
    // whether there is anything to settle; if not, nothing is active.
    bool Begin(const PendingOrdersPage& orders, int clientId,
               const std::function<bool(int orderId, const std::string& status)>& remember);
    bool Active() const { return active_; }
    // The connection went, or an answer may be incomplete, before the end
    // mark arrived: forget this round.
    void Abort();

    // TWS reported the order (open order or status): it is not stale.
    void NoteReported(int orderId);
    // Counts the fill for the round. For an order this class turned into an
    // error, returns its outcome once its fills cover `quantity` (and it is
    // no longer an inferred error).
    std::optional<Outcome> NoteExecution(int orderId, const Execution& execution);

    // The end mark arrived: the remembered orders that were not reported,
    // in id order, with what their executions say. Ends the round.
    std::vector<Outcome> Finish(const PendingOrdersPage& orders);

    // Orders this class turned into errors, with the quantity their fills
    // must reach. A later report from TWS about one of them is the truth and
    // lifts the error (TakeInferredError); so do fills that cover it
    // (NoteExecution); an error TWS sends for it makes it TWS's (ForgetInferredError).
    void NoteInferredError(const Outcome& outcome);
    bool TakeInferredError(int orderId) { return inferred_.erase(orderId) > 0; }
    void ForgetInferredError(int orderId) { inferred_.erase(orderId); }
    // Drops what is kept of orders that `gone` names (rows no longer shown).
    void ForgetIf(const std::function<bool(int)>& gone);

private:
    struct Fills {
        std::unordered_set<std::string> execIds;  // a fill reported twice counts once
        long long shares = 0;
        double value = 0.0;  // shares times price
        double lastPrice = 0.0;
        bool add(const Execution& execution);
    };
    struct Inferred {
        int quantity = 0;
        Fills fills;
    };

    bool active_ = false;
    int clientId_ = 0;
    std::unordered_map<int, Fills> unreported_;
    // Fills of the round just finished, kept for the inferred errors.
    std::unordered_map<int, Fills> finished_;
    std::unordered_map<int, Inferred> inferred_;
};

}  // namespace ordrelay
