// TwsEvents with every event doing nothing, so a sink that cares for a few
// events (a benchmark's counter, a test's probe) states only those.
#pragma once

#include <string>

#include "protocol/tws_events.h"

namespace ordrelay {

// Unlike TwsEvents, it has a public virtual destructor, so a sink derived from it may be deleted
// through a TwsEventsBase pointer. onTickSnapshotEnd is not repeated here because TwsEvents
// already gives it an empty body.
class TwsEventsBase : public TwsEvents {
public:
    virtual ~TwsEventsBase() = default;

    // The parameters are unnamed so the empty bodies raise no unused-parameter warnings.
    void onTickPrice(int, int, double, int) override {}
    void onTickSize(int, int, int) override {}
    void onTickOptionComputation(int, int, double, double, double, double) override {}
    void onTickGeneric(int, int, double) override {}
    void onTickString(int, int, const std::string&) override {}
    void onTickEfp(int, int, double, const std::string&, double, int, const std::string&, double, double) override {}
    void onOrderStatus(int, const std::string&, int, int, double, int, int, double, int,
                       const std::string&) override {}
    void onOpenOrder(int, const Contract&, const Order&, const OrderState&) override {}
    void onSystemError(const std::string&, int) override {}
    // A sink that reconnects after a close must override this, because here the close passes
    // unseen.
    void onConnectionClosed() override {}
    void onAccountValue(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void onPortfolioValue(const Contract&, int, double, double, double, double, double,
                          const std::string&) override {}
    void onAccountTime(const std::string&) override {}
    void onNextValidId(int) override {}
    void onContractDetails(const ContractDetails&) override {}
    void onBondContractDetails(const ContractDetails&) override {}
    void onExecutionDetails(int, const Contract&, const Execution&) override {}
    // Errors are dropped as well, including the client's own 504 and 509 reports. A test probe
    // that must see failures overrides this one.
    void onError(int, int, std::string) override {}
    void onDepthUpdate(int, int, int, int, double, int) override {}
    void onDepthUpdateL2(int, int, std::string, int, int, double, int) override {}
    void onNewsBulletin(int, int, const std::string&, const std::string&) override {}
    void onManagedAccounts(const std::string&) override {}
    void onFaData(int, const std::string&) override {}
    void onHistoricalBar(int, const std::string&, double, double, double, double, int, int, double, bool) override {}
    void onScannerParameters(const std::string&) override {}
    void onScannerRow(int, int, const ContractDetails&, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {}
    void onScannerEnd(int) override {}
    void onRealtimeBar(int, int, double, double, double, double, int, double, int) override {}
    void onCurrentTime(int) override {}
};

}  // namespace ordrelay
