/*
 * Builds the D-Bus front: on an ordinary start it first writes the activation file, then starts a
 * bus connection and, only when that succeeds, hangs the signals on it. A failure is reported on
 * standard error and in the desk's log, and leaves a service whose bus is null.
 */
#include "automation/dbus/automation_service.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "automation/activation_file.h"
#include "automation/automation_core.h"
#include "desk/order_desk.h"

namespace ordrelay {

AutomationService::AutomationService(QObject* parent) : QObject(parent) {}

// Signals go first because BusSignals sends through the AutomationBus it holds by reference.
AutomationService::~AutomationService() {
    signals_.reset();
    bus_.reset();
}

std::unique_ptr<AutomationService> startAutomation(AutomationCore& core, OrderDesk& desk, bool ordinaryStart,
                                                   bool headless, const std::string& busAddress) {
    auto report = [&](const std::string& text) {
        std::fprintf(stderr, "ordrelay: %s\n", text.c_str());
        desk.Log(text, true);
    };
    if (ordinaryStart) {
        std::string error;
        std::vector<std::string> extra;
        if (headless) extra.push_back("--headless");
        // Started as a systemd unit (its file sets this): activation starts the unit.
        const char* unit = std::getenv("ORDRELAY_SYSTEMD_UNIT");
        if (!WriteActivationFile(RunningExecutablePath(), extra, &error, ActivationFilePath(), unit ? unit : ""))
            report("Cannot write the D-Bus activation file: " + error);
    }
    // The service is returned even when the bus fails, so callers test bus() rather than the
    // pointer.
    auto service = std::make_unique<AutomationService>();
    auto bus = std::make_unique<AutomationBus>(core);
    QString error;
    if (bus->start(busAddress, &error)) {
        service->bus_ = std::move(bus);
        // The log lambda holds the desk by reference, so the desk must outlive the service.
        service->signals_ = std::make_unique<BusSignals>(core, *service->bus_,
                                                         [&desk](const std::string& text) { desk.Log(text, true); });
    } else {
        report("Automation is not available: " + error.toStdString());
    }
    return service;
}

}  // namespace ordrelay
