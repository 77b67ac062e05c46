#include "app/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "desk/connection_text.h"
#include "desk/order_desk.h"
#include "desk/settings.h"

namespace ordrelay {

namespace {

bool notifySystemd(const std::string& message) { return sd_notify(0, message.c_str()) > 0; }

// sd_notify sends one datagram; a text with a line break would end the field.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

ServiceNotifier::ServiceNotifier(OrderDesk& desk, Settings& settings, QObject* parent)
    : QObject(parent), desk_(desk), settings_(settings), send_(notifySystemd) {
    // Only when this process is the one the unit watches (WATCHDOG_PID).
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdogUsec_ = usec;
        // Twice per interval, as systemd recommends; from the event loop, so
        // a loop that no longer turns is what the watchdog catches.
        const auto period = std::max<std::uint64_t>(1, usec / 2000);
        watchdogTimer_.setInterval(static_cast<int>(std::min<std::uint64_t>(period, 1u << 30)));
        connect(&watchdogTimer_, &QTimer::timeout, this, [this] { send_("WATCHDOG=1"); });
        watchdogTimer_.start();
    }
    desk_.Handler().StateListeners().add(this);
}

ServiceNotifier::~ServiceNotifier() { desk_.Handler().StateListeners().remove(this); }

std::string ServiceNotifier::connectionStatus() const {
    using namespace settings_keys;
    return ConnectionStateText(desk_.ConnectionState(), settings_.readText(SECTION, HOST, DEFAULT_HOST),
                               settings_.readInt(SECTION, PORT, DEFAULT_PORT), desk_.Handler().IbServersLost());
}

void ServiceNotifier::ready() {
    send_("READY=1\nSTATUS=" + oneLine(connectionStatus()));
}

void ServiceNotifier::status(const std::string& text) { send_("STATUS=" + oneLine(text)); }

void ServiceNotifier::stopping() {
    stopping_ = true;
    send_("STOPPING=1\nSTATUS=Stopping");
}

void ServiceNotifier::connectionStateChanged(Connection, Connection) {
    // The disconnect at the end is part of stopping, not news.
    if (!stopping_) send_("STATUS=" + oneLine(connectionStatus()));
}

std::function<void(int)> ServiceNotifier::sleeper() const {
    const std::uint64_t usec = watchdogUsec_;
    const Sender send = send_;
    return [usec, send](int ms) {
        if (usec == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        const auto slice = std::chrono::microseconds(usec / 2);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, slice));
            send("WATCHDOG=1");
        }
    };
}

}  // namespace ordrelay
