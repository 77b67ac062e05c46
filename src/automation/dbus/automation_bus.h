// The automation object on the session bus: name Ordrelay.Application,
// object /Application, interface Ordrelay.Application. Calls are late-bound:
// every argument arrives as whatever basic type (or variant of one) the
// script sent and is converted by the transport-free AutomationObject.
// Also tracks which bus clients hold the object, for the window's close rule.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/automation_object.h"
#include "automation/holder_registry.h"

class QDBusServiceWatcher;

namespace ordrelay {

class AutomationBus : public QObject {
    Q_OBJECT
public:
    explicit AutomationBus(AutomationObject& object, QObject* parent = nullptr);
    ~AutomationBus() override;

    // Registers /Application and asks for the well-known name (never queued,
    // never taking it from another owner). False, with `error` set, when the
    // bus is unreachable or another process owns the name; the object is
    // then unregistered again.
    bool start(const QDBusConnection& connection, QString* error);
    void stop();
    bool isRunning() const { return running_; }

    // True while at least one bus client holds the object.
    bool isHeld() const { return holders_.IsHeld(); }
    // The main window's proxy reference: the newest holder, cleared whenever
    // any holder leaves. The window refuses to close while it is set.
    bool hasProxyReference() const { return holders_.HasProxyReference(); }
    const HolderRegistry& holders() const { return holders_; }

    // Handles one method call addressed to /Application (used by the bus and by tests).
    // Returns false for calls to interfaces the bus library answers itself.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection);

    // Bus values to automation values and back.
    static AutomationValue toAutomationValue(const QVariant& argument);
    static QVariantList toReplyArguments(const AutomationResult& result);

signals:
    void heldChanged(bool held);
    void proxyReferenceChanged(bool set);

private:
    void noteCaller(const QString& client);
    void clientLeft(const QString& client);

    class VirtualObject;
    AutomationObject& object_;
    std::unique_ptr<VirtualObject> virtualObject_;
    QDBusConnection connection_;
    QDBusServiceWatcher* watcher_ = nullptr;
    HolderRegistry holders_;
    bool running_ = false;
    bool ownsName_ = false;
};

// Everything automation needs in the running program, as one object the
// Application can keep: the automation object over the desk, Reconnect wired
// to the supervisor, and the bus front (absent when the bus or the name
// could not be had).
class AutomationService : public QObject {
    Q_OBJECT
public:
    AutomationService(OrderDesk& desk, std::function<void()> reconnect, QObject* parent = nullptr);
    ~AutomationService() override;

    AutomationObject& object() { return object_; }
    // Null while automation is not available.
    AutomationBus* bus() const { return bus_.get(); }

private:
    friend std::unique_ptr<AutomationService> startAutomation(OrderDesk&, std::function<void()>, bool, bool,
                                                              const QDBusConnection&);
    class Reconnector : public ConnectionControl {
    public:
        std::function<void()> reconnect;
        void Reconnect() override {
            if (reconnect) reconnect();
        }
    };

    Reconnector reconnector_;
    AutomationObject object_;
    std::unique_ptr<AutomationBus> bus_;
};

// Starts automation for the program. On an ordinary start (neither
// --automation nor --embedding) it first writes the D-Bus activation file
// (its Exec line adds --headless when this start was headless, so an
// activated server needs no display). Then it registers the object and asks
// for the name. Failures are said on standard error and in the message log,
// and the program runs on without automation (bus() is then null).
// `reconnect` is what the Reconnect method runs (the supervisor's Reconnect).
std::unique_ptr<AutomationService> startAutomation(OrderDesk& desk, std::function<void()> reconnect,
                                                   bool ordinaryStart, bool headless,
                                                   const QDBusConnection& connection = QDBusConnection::sessionBus());

}  // namespace ordrelay
