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

// Starts automation for the program: the bus object, and on an ordinary
// start (neither --automation nor --embedding) the activation file. Failures
// are said on standard error and through `log` (the message log), and the
// program runs on without automation. Returns the running front or null.
std::unique_ptr<AutomationBus> startAutomation(AutomationObject& object, bool ordinaryStart, bool headless,
                                               const std::function<void(const std::string&)>& log,
                                               QObject* parent = nullptr);

}  // namespace ordrelay
