// Tells systemd how the program is doing, for a unit of Type=notify: READY
// once scripts can reach the automation object, the connection state in
// words as STATUS, WATCHDOG keep-alives from the event loop when the unit
// asks for them, STOPPING at the end. Outside systemd (no NOTIFY_SOCKET)
// every message is dropped at once.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "desk/desk_state_listener.h"

namespace ordrelay {

class OrderDesk;
class Settings;

class ServiceNotifier : public QObject, private DeskStateListener {
    Q_OBJECT
public:
    // Listens to the desk's connection state; the host and port of the
    // STATUS text come from the settings.
    ServiceNotifier(OrderDesk& desk, Settings& settings, QObject* parent = nullptr);
    ~ServiceNotifier() override;

    // READY=1 with the current STATUS.
    void ready();
    // STATUS with a text of the caller's (automation failing, say).
    void status(const std::string& text);
    // STOPPING=1.
    void stopping();

    // The watchdog interval the unit asked for (WATCHDOG_USEC for this
    // process), or 0.
    std::uint64_t watchdogUsec() const { return watchdogUsec_; }
    // A Sleep for the automation object that keeps the watchdog fed: a
    // script's Sleep holds the event loop on purpose, and must not look
    // like a hang. Plain sleep when no watchdog is asked for.
    std::function<void(int milliseconds)> sleeper() const;

    // The STATUS text of the connection now.
    std::string connectionStatus() const;

private:
    // Sends one message; false when there is nobody to tell or it failed.
    using Sender = std::function<bool(const std::string& message)>;

    void connectionStateChanged(Connection previous, Connection current) override;
    void ibServersChanged(bool) override { connectionStateChanged(Connection::Closed, Connection::Closed); }

    OrderDesk& desk_;
    Settings& settings_;
    Sender send_;
    QTimer watchdogTimer_;
    std::uint64_t watchdogUsec_ = 0;
    bool stopping_ = false;
};

}  // namespace ordrelay
