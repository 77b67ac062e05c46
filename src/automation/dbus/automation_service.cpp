#include "automation/dbus/automation_service.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "automation/activation_file.h"
#include "desk/order_desk.h"

namespace ordrelay {

AutomationService::AutomationService(OrderDesk& desk, std::function<void()> reconnect, QObject* parent)
    : QObject(parent), object_(desk) {
    reconnector_.reconnect = std::move(reconnect);
    object_.SetConnectionControl(&reconnector_);
}

AutomationService::~AutomationService() = default;

std::unique_ptr<AutomationService> startAutomation(OrderDesk& desk, std::function<void()> reconnect,
                                                   bool ordinaryStart, bool headless, const std::string& busAddress) {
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
    auto service = std::make_unique<AutomationService>(desk, std::move(reconnect));
    auto bus = std::make_unique<AutomationBus>(service->object_);
    QString error;
    if (bus->start(busAddress, &error)) {
        service->bus_ = std::move(bus);
    } else {
        report("Automation is not available: " + error.toStdString());
    }
    return service;
}

}  // namespace ordrelay
