/*
 * Sends each DesktopNotification as a Notify call on the bus that never waits for its answer, with
 * the body's markup characters escaped and "urgent" mapped to critical urgency. When a
 * notification carries a key, the id the server answers with is stored under that key in the
 * shared map. A later notification that names the key in "replaces" passes that id, so the server
 * updates the earlier notice instead of adding another.
 */
#include "app/bus_notification_sink.h"

#include <systemd/sd-bus.h>

#include "automation/dbus/automation_bus.h"
#include "automation/dbus/bus_text.h"

namespace ordrelay {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr const char* APP_NAME = "Ordrelay";
constexpr const char* APP_ICON = "ordrelay";      // the installed icon's name
constexpr const char* DESKTOP_ENTRY = "ordrelay";  // ordrelay.desktop
// Minus one leaves how long the notice stays up to the notification server.
constexpr std::int32_t SERVER_DEFAULT_TIMEOUT = -1;
constexpr std::uint8_t URGENCY_NORMAL = 1;
constexpr std::uint8_t URGENCY_CRITICAL = 2;

// A notification body is read as simple markup, so '&', '<' and '>' from TWS's
// texts are written out.
std::string bodyText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

}  // namespace

BusNotificationSink::BusNotificationSink(AutomationBus* bus)
    : bus_(bus), ids_(std::make_shared<std::map<std::string, std::uint32_t>>()) {}

BusNotificationSink::~BusNotificationSink() = default;

void BusNotificationSink::Show(const DesktopNotification& notification) {
    if (!bus_) return;
    // Zero asks for a new notice; it stays zero when the key has no stored id, as on the first
    // notice or after a failed call.
    std::uint32_t replaces = 0;
    if (!notification.replaces.empty()) {
        auto it = ids_->find(notification.replaces);
        if (it != ids_->end()) replaces = it->second;
    }
    const std::string summary = BusText(notification.summary);
    const std::string body = bodyText(BusText(notification.body));
    const std::uint8_t urgency = notification.urgent ? URGENCY_CRITICAL : URGENCY_NORMAL;
    auto append = [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "susss", APP_NAME, replaces, APP_ICON, summary.c_str(), body.c_str());
        // The actions array is sent empty, so the notices offer no buttons.
        if (r >= 0) r = sd_bus_message_append(m, "as", 0);
        if (r >= 0)
            r = sd_bus_message_append(m, "a{sv}", 2, "urgency", "y", urgency, "desktop-entry", "s", DESKTOP_ENTRY);
        if (r >= 0) r = sd_bus_message_append(m, "i", SERVER_DEFAULT_TIMEOUT);
        return r;
    };
    AutomationBus::ReplyHandler onReply;
    if (!notification.key.empty()) {
        // The lambda captures the map's shared pointer rather than this, so a reply that arrives
        // after the sink is gone still writes to live storage. An error reply or an unreadable id
        // leaves the key's earlier entry as it was.
        onReply = [ids = ids_, key = notification.key](sd_bus_message* reply) {
            std::uint32_t id = 0;
            if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &id) > 0)
                (*ids)[key] = id;
        };
    }
    bus_->callAsync(SERVICE, PATH, INTERFACE, "Notify", append, std::move(onReply));
}

}  // namespace ordrelay
