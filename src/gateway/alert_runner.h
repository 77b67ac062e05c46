// Carries out an accepted chart alert through the backend's methods, on the
// program's thread: buy and sell place an order; cancel cancels the
// instrument's working orders; close trades exactly the position held
// (nothing when flat, nothing while the last close still works, so two
// closes never flip a position); flatten cancels and then closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "gateway/alert_request.h"
#include "gateway/gateway_backend.h"

namespace ordrelay {

struct AlertOutcome {
    // Nothing was done because the program was busy: the key is given back
    // and the sender told to retry.
    bool busy = false;
    int status = 200;
    std::string body;    // the JSON answered
    std::string detail;  // for the journal
};

class AlertRunner {
public:
    explicit AlertRunner(GatewayBackend& backend) : backend_(backend) {}
    AlertOutcome run(const AlertRequest& alert, const GatewayCaller& caller);

private:
    struct LastClose {
        std::string orderId;
        int positionSeen = 0;
    };
    CallOutcome call(const char* method, std::vector<AutomationValue> args, const GatewayCaller& caller);
    AlertOutcome placeOrder(const AlertRequest& alert, const std::string& side, int quantity, const GatewayCaller& caller,
                            std::string& orderId);
    AlertOutcome close(const AlertRequest& alert, const GatewayCaller& caller, int cancelled);

    GatewayBackend& backend_;
    std::map<std::string, LastClose> lastClose_;  // per instrument
};

}  // namespace ordrelay
