#include "automation/dbus/automation_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "automation/activation_file.h"
#include "automation/automation_methods.h"
#include "desk/order_desk.h"

namespace ordrelay {

namespace {

constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";

std::string describeSignature(const QString& signature) {
    std::string sig = signature.toStdString();
    if (sig.rfind("a{", 0) == 0) return "a dictionary (" + sig + ")";
    if (!sig.empty() && sig[0] == 'a') return "an array (" + sig + ")";
    if (!sig.empty() && sig[0] == '(') return "a struct (" + sig + ")";
    return sig.empty() ? std::string("a container") : "a value of type " + sig;
}

}  // namespace

class AutomationBus::VirtualObject : public QDBusVirtualObject {
public:
    explicit VirtualObject(AutomationBus& bus) : bus_(bus) {}
    QString introspect(const QString&) const override { return QString::fromStdString(AutomationInterfaceXml()); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        return bus_.handleMessage(message, connection);
    }

private:
    AutomationBus& bus_;
};

AutomationBus::AutomationBus(AutomationObject& object, QObject* parent)
    : QObject(parent), object_(object), connection_(QString()) {}

AutomationBus::~AutomationBus() { stop(); }

bool AutomationBus::start(const QDBusConnection& connection, QString* error) {
    auto fail = [&](const QString& why) {
        stop();
        if (error) *error = why;
        return false;
    };
    stop();
    connection_ = connection;
    if (!connection_.isConnected())
        return fail(QStringLiteral("no D-Bus session bus (%1)").arg(connection_.lastError().message()));

    // The object first, so a script started by activation finds it as soon as the name appears.
    virtualObject_ = std::make_unique<VirtualObject>(*this);
    if (!connection_.registerVirtualObject(QString::fromLatin1(AUTOMATION_PATH), virtualObject_.get(),
                                           QDBusConnection::SingleNode)) {
        virtualObject_.reset();
        return fail(QStringLiteral("the object path %1 is taken").arg(QString::fromLatin1(AUTOMATION_PATH)));
    }
    running_ = true;

    QDBusConnectionInterface* bus = connection_.interface();
    if (!bus) return fail(QStringLiteral("the D-Bus connection has no bus daemon"));
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(QString::fromLatin1(AUTOMATION_SERVICE), QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid())
        return fail(QStringLiteral("cannot request the bus name %1 (%2)")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE), reply.error().message()));
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered)
        return fail(QStringLiteral("the bus name %1 is owned by another process")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE)));
    ownsName_ = true;

    watcher_ = new QDBusServiceWatcher(QString(), connection_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &AutomationBus::clientLeft);
    return true;
}

void AutomationBus::stop() {
    if (!running_) return;
    running_ = false;
    if (ownsName_) connection_.unregisterService(QString::fromLatin1(AUTOMATION_SERVICE));
    ownsName_ = false;
    connection_.unregisterObject(QString::fromLatin1(AUTOMATION_PATH));
    virtualObject_.reset();
    delete watcher_;
    watcher_ = nullptr;
}

AutomationValue AutomationBus::toAutomationValue(const QVariant& argument) {
    QVariant v = argument;
    // A variant may hold a variant; the depth is bounded by the bus itself, and here too.
    for (int depth = 0; v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        if (depth > 64) return Unconvertible{"a nested variant"};
        v = qvariant_cast<QDBusVariant>(v).variant();
    }
    switch (v.metaType().id()) {
        case QMetaType::Bool: return v.toBool();
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong: return static_cast<std::int64_t>(v.toLongLong());
        case QMetaType::ULongLong: {
            qulonglong u = v.toULongLong();
            if (u <= static_cast<qulonglong>(INT64_MAX)) return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case QMetaType::Double: return v.toDouble();
        case QMetaType::QString: return v.toString().toStdString();
        case QMetaType::QByteArray:
        case QMetaType::QStringList: return Unconvertible{"an array"};
        default: break;
    }
    const QMetaType type = v.metaType();
    if (type == QMetaType::fromType<QDBusObjectPath>()) return qvariant_cast<QDBusObjectPath>(v).path().toStdString();
    if (type == QMetaType::fromType<QDBusSignature>()) return qvariant_cast<QDBusSignature>(v).signature().toStdString();
    if (type == QMetaType::fromType<QDBusArgument>())
        return Unconvertible{describeSignature(qvariant_cast<QDBusArgument>(v).currentSignature())};
    if (type == QMetaType::fromType<QDBusUnixFileDescriptor>()) return Unconvertible{"a file descriptor"};
    return Unconvertible{std::string("a value of type ") + (type.name() ? type.name() : "unknown")};
}

QVariantList AutomationBus::toReplyArguments(const AutomationResult& result) {
    switch (result.kind) {
        case ResultKind::None: return {};
        case ResultKind::Text: return {QString::fromStdString(result.text)};
        case ResultKind::Bool: return {result.flag};
        case ResultKind::Long: return {result.number};
        case ResultKind::Variant:
            if (result.variantIsNumber) return {QVariant::fromValue(QDBusVariant(result.real))};
            return {QVariant::fromValue(QDBusVariant(QString::fromStdString(result.text)))};
    }
    return {};
}

bool AutomationBus::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString interface = message.interface();
    const bool ours = interface == QLatin1String(AUTOMATION_INTERFACE);
    if (!ours && !interface.isEmpty()) return false;  // Introspectable, Properties, Peer: the library answers
    const std::string member = message.member().toStdString();
    if (!ours && !FindAutomationMethod(member)) return false;

    noteCaller(message.service());

    const QVariantList arguments = message.arguments();
    std::vector<AutomationValue> args;
    args.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QVariant& a : arguments) args.push_back(toAutomationValue(a));

    const CallOutcome outcome = object_.Call(member, args);
    if (!message.isReplyRequired()) return true;
    if (outcome.ok()) {
        connection.send(message.createReply(toReplyArguments(outcome.result)));
    } else {
        const char* name = outcome.status == CallOutcome::Status::UnknownMethod ? UNKNOWN_METHOD : INVALID_ARGS;
        connection.send(message.createErrorReply(QString::fromLatin1(name), QString::fromStdString(outcome.error)));
    }
    return true;
}

void AutomationBus::noteCaller(const QString& client) {
    if (client.isEmpty() || client == connection_.baseService()) return;
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteCall(client.toStdString())) return;

    if (watcher_) {
        watcher_->addWatchedService(client);
        // The client may have left before the watch took effect; the bus
        // answers this question only after it has the watch, so nothing is missed.
        if (QDBusConnectionInterface* bus = connection_.interface()) {
            auto* pending = new QDBusPendingCallWatcher(bus->asyncCall(QStringLiteral("NameHasOwner"), client), this);
            connect(pending, &QDBusPendingCallWatcher::finished, this, [this, client](QDBusPendingCallWatcher* w) {
                QDBusPendingReply<bool> reply = *w;
                if (reply.isValid() && !reply.value()) clientLeft(client);
                w->deleteLater();
            });
        }
    }
    if (!wasHeld) emit heldChanged(true);
    if (!hadReference) emit proxyReferenceChanged(true);
}

void AutomationBus::clientLeft(const QString& client) {
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteDeparture(client.toStdString())) return;
    if (watcher_) watcher_->removeWatchedService(client);
    if (hadReference) emit proxyReferenceChanged(false);
    if (!holders_.IsHeld()) emit heldChanged(false);
}

AutomationService::AutomationService(OrderDesk& desk, std::function<void()> reconnect, QObject* parent)
    : QObject(parent), object_(desk) {
    reconnector_.reconnect = std::move(reconnect);
    object_.SetConnectionControl(&reconnector_);
}

AutomationService::~AutomationService() = default;

std::unique_ptr<AutomationService> startAutomation(OrderDesk& desk, std::function<void()> reconnect,
                                                   bool ordinaryStart, bool headless,
                                                   const QDBusConnection& connection) {
    auto report = [&](const std::string& text) {
        std::fprintf(stderr, "ordrelay: %s\n", text.c_str());
        desk.Log(text, true);
    };
    if (ordinaryStart) {
        std::string error;
        std::vector<std::string> extra;
        if (headless) extra.push_back("--headless");
        if (!WriteActivationFile(RunningExecutablePath(), extra, &error))
            report("Cannot write the D-Bus activation file: " + error);
    }
    auto service = std::make_unique<AutomationService>(desk, std::move(reconnect));
    auto bus = std::make_unique<AutomationBus>(service->object_);
    QString error;
    if (bus->start(connection, &error)) {
        service->bus_ = std::move(bus);
    } else {
        report("Automation is not available: " + error.toStdString());
    }
    return service;
}

}  // namespace ordrelay
