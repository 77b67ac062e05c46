// Shows desktop notifications through org.freedesktop.Notifications on the
// session bus, over the automation front's connection. Calls never wait;
// without a notification service the bus answers with an error that is
// dropped without a word.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/desktop_notifier.h"

namespace ordrelay {

class AutomationBus;

class BusNotificationSink final : public NotificationSink {
public:
    // `bus` must outlive the sink; null shows nothing.
    explicit BusNotificationSink(AutomationBus* bus);
    ~BusNotificationSink() override;

    void Show(const DesktopNotification& notification) override;

private:
    AutomationBus* bus_;
    // The server's id of the newest notification under each key, for "replaces".
    // Shared with the reply handlers, which may run after the sink is gone.
    std::shared_ptr<std::map<std::string, std::uint32_t>> ids_;
};

}  // namespace ordrelay
