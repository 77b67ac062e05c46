#include "automation/dbus/automation_bus.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "automation/activation_file.h"
#include "automation/automation_methods.h"
#include "desk/order_desk.h"

namespace ordrelay {

namespace {

constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* FAILED = "org.freedesktop.DBus.Error.Failed";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* BUS_SERVICE = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
// Departures only: names whose new owner is empty, as the bus daemon says.
constexpr const char* DEPARTURE_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";
// A variant may hold a variant; the bus bounds the depth, and so does this.
constexpr int MAX_VARIANT_DEPTH = 64;

std::string errnoText(int error) { return std::strerror(error < 0 ? -error : error); }

// One character of a text as the bus sees it. A bus string is UTF-8
// without NUL, surrogates or noncharacters.
struct BusChar {
    std::size_t length = 1;  // bytes it takes (1 when malformed)
    bool allowed = false;
};

BusChar busCharAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != 0 && c < 0x80) return {1, true};
    std::size_t length = 0;
    std::uint32_t cp = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, cp = c & 0x1Fu, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07u, least = 0x10000;
    }
    if (length == 0 || i + length > text.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0u) != 0x80u) return {};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    const bool noncharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEu) == 0xFFFEu;
    return {length, !noncharacter};
}

bool isBusText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const BusChar ch = busCharAt(text, i);
        if (!ch.allowed) return false;
        i += ch.length;
    }
    return true;
}

// Texts reach the bus from TWS and the tables as bytes; whatever the bus
// would refuse becomes U+FFFD, so the reply is never lost.
std::string busText(std::string_view text) {
    if (isBusText(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const BusChar ch = busCharAt(text, i);
        if (ch.allowed) out.append(text.substr(i, ch.length));
        else out += "\xEF\xBF\xBD";
        i += ch.length;
    }
    return out;
}

int appendText(sd_bus_message* message, const std::string& text) {
    if (isBusText(text)) return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, text.c_str());
    const std::string clean = busText(text);
    return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, clean.c_str());
}

// Containers are not read, only described for the error message.
std::string describeContainer(char type, const char* contents) {
    const std::string inner = contents ? contents : "";
    if (type == SD_BUS_TYPE_ARRAY) {
        if (inner == "y" || inner == "s") return "an array";  // bytes and texts: no signature, as always
        if (!inner.empty() && inner[0] == '{') return "a dictionary (a" + inner + ")";
        return "an array (a" + inner + ")";
    }
    if (type == SD_BUS_TYPE_STRUCT) return "a struct ((" + inner + "))";
    if (type == SD_BUS_TYPE_DICT_ENTRY) return "a dictionary entry ({" + inner + "})";
    return "a container";
}

template <typename T>
int readBasic(sd_bus_message* message, char type, T& value) {
    return sd_bus_message_read_basic(message, type, &value);
}

// Integers up to 64 bits signed become the automation's 64-bit integer.
template <typename T>
int readInteger(sd_bus_message* message, char type, AutomationValue& out) {
    T v = 0;
    const int r = readBasic(message, type, v);
    out = static_cast<std::int64_t>(v);
    return r;
}

// Reads one complete type; negative errno when the message cannot be read on.
int readArgument(sd_bus_message* message, int depth, AutomationValue& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r <= 0) return r < 0 ? r : -ENXIO;
    switch (type) {
        case SD_BUS_TYPE_BYTE: return readInteger<std::uint8_t>(message, type, out);
        case SD_BUS_TYPE_BOOLEAN: {
            int v = 0;
            r = readBasic(message, type, v);
            out = v != 0;
            return r;
        }
        case SD_BUS_TYPE_INT16: return readInteger<std::int16_t>(message, type, out);
        case SD_BUS_TYPE_UINT16: return readInteger<std::uint16_t>(message, type, out);
        case SD_BUS_TYPE_INT32: return readInteger<std::int32_t>(message, type, out);
        case SD_BUS_TYPE_UINT32: return readInteger<std::uint32_t>(message, type, out);
        case SD_BUS_TYPE_INT64: return readInteger<std::int64_t>(message, type, out);
        case SD_BUS_TYPE_UINT64: {
            std::uint64_t v = 0;
            r = readBasic(message, type, v);
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(v);
            else out = static_cast<double>(v);
            return r;
        }
        case SD_BUS_TYPE_DOUBLE: {
            double v = 0;
            r = readBasic(message, type, v);
            out = v;
            return r;
        }
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE: {
            const char* v = nullptr;
            r = readBasic(message, type, v);
            out = std::string(r >= 0 && v ? v : "");
            return r;
        }
        case SD_BUS_TYPE_UNIX_FD:
            out = Unconvertible{"a file descriptor"};
            return sd_bus_message_skip(message, nullptr);
        case SD_BUS_TYPE_VARIANT:
            if (depth >= MAX_VARIANT_DEPTH) {
                out = Unconvertible{"a nested variant"};
                return sd_bus_message_skip(message, nullptr);
            }
            r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents);
            if (r < 0) return r;
            r = readArgument(message, depth + 1, out);
            if (r < 0) return r;
            return sd_bus_message_exit_container(message);
        default:
            out = Unconvertible{describeContainer(type, contents)};
            return sd_bus_message_skip(message, nullptr);
    }
}

const std::string& introspectionXml() {
    static const std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n" +
        AutomationInterfaceXml() +
        "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "    <method name=\"Get\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Set\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"GetAll\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <signal name=\"PropertiesChanged\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"out\"/>\n"
        "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
        "      <arg name=\"invalidated_properties\" type=\"as\" direction=\"out\"/>\n"
        "    </signal>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
        "    <method name=\"Ping\"/>\n"
        "    <method name=\"GetMachineId\">\n"
        "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "</node>\n";
    return xml;
}

std::uint64_t monotonicUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// A NameHasOwner question in flight: whom it asks about. Freed with its slot.
struct OwnerQuestion {
    AutomationBus* bus;
    std::string client;
};

}  // namespace

struct AutomationBus::Callbacks {
    static int message(sd_bus_message* message, void* self, sd_bus_error* error) {
        try {
            return static_cast<AutomationBus*>(self)->handleMessage(message) ? 1 : 0;
        } catch (const std::exception& e) {
            // Never through the C library; the caller gets an error instead.
            return sd_bus_error_set(error, FAILED, busText(e.what()).c_str());
        }
    }

    static int nameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner && !*newOwner)
            static_cast<AutomationBus*>(self)->clientLeft(name);
        return 0;
    }

    static int nameHasOwner(sd_bus_message* reply, void* question, sd_bus_error*) {
        const auto* q = static_cast<OwnerQuestion*>(question);
        int hasOwner = 1;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "b", &hasOwner) >= 0 &&
            !hasOwner)
            q->bus->clientLeft(q->client);
        return 0;
    }

    static void forgetQuestion(void* question) { delete static_cast<OwnerQuestion*>(question); }
};

AutomationBus::AutomationBus(AutomationObject& object, QObject* parent) : QObject(parent), object_(object) {}

AutomationBus::~AutomationBus() { stop(); }

bool AutomationBus::start(const std::string& address, QString* error) {
    auto fail = [&](const QString& why) {
        closeConnection();
        if (error) *error = why;
        return false;
    };
    stop();
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user_with_description(&bus_, "ordrelay-automation");
    } else {
        r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_set_description(bus_, "ordrelay-automation");
        if (r >= 0) r = sd_bus_start(bus_);
    }
    const char* unique = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(bus_, &unique);  // waits for the bus's hello
    if (r < 0) return fail(QStringLiteral("no D-Bus session bus (%1)").arg(QString::fromStdString(errnoText(r))));
    uniqueName_ = unique ? unique : "";

    // The object first, so a script started by activation finds it as soon as the name appears.
    r = sd_bus_add_object(bus_, &objectSlot_, AUTOMATION_PATH, &Callbacks::message, this);
    if (r < 0)
        return fail(QStringLiteral("cannot register the object path %1 (%2)")
                        .arg(QString::fromLatin1(AUTOMATION_PATH), QString::fromStdString(errnoText(r))));
    r = sd_bus_add_match(bus_, &departureMatch_, DEPARTURE_MATCH, &Callbacks::nameOwnerChanged, this);
    if (r < 0)
        return fail(QStringLiteral("cannot watch the bus for clients leaving (%1)")
                        .arg(QString::fromStdString(errnoText(r))));

    r = sd_bus_request_name(bus_, AUTOMATION_SERVICE, 0);  // neither queued nor replaceable
    if (r == 0 || r == -EEXIST)
        return fail(QStringLiteral("the bus name %1 is owned by another process")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE)));
    if (r < 0)
        return fail(QStringLiteral("cannot request the bus name %1 (%2)")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE), QString::fromStdString(errnoText(r))));
    ownsName_ = true;

    const int fd = sd_bus_get_fd(bus_);
    readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, [this] { pump(); });
    writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writable_->setEnabled(false);
    connect(writable_.get(), &QSocketNotifier::activated, this, [this] { pump(); });
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    connect(timer_.get(), &QTimer::timeout, this, [this] { pump(); });
    // Calls that came in while the name was being requested wait in the
    // library's queue; its timeout is then "now".
    rearm();
    return true;
}

void AutomationBus::stop() {
    if (bus_ && ownsName_) sd_bus_release_name(bus_, AUTOMATION_SERVICE);
    closeConnection();
    readable_.reset();
    writable_.reset();
    timer_.reset();
}

void AutomationBus::closeConnection() {
    // Only quieted here: this may run inside their own signals.
    if (readable_) readable_->setEnabled(false);
    if (writable_) writable_->setEnabled(false);
    if (timer_) timer_->stop();
    armedDeadline_ = 0;
    ownsName_ = false;
    // The slots hold the connection; let go of them before it.
    objectSlot_ = sd_bus_slot_unref(objectSlot_);
    departureMatch_ = sd_bus_slot_unref(departureMatch_);
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
}

void AutomationBus::pump() {
    if (!bus_) return;
    if (pumping_) {
        // A nested event loop inside a call: the outer pump reads on when the
        // call returns. Until then the socket must not wake this loop again.
        readable_->setEnabled(false);
        writable_->setEnabled(false);
        return;
    }
    pumping_ = true;
    // A bounded batch per turn, so a flood of calls cannot starve the window;
    // what is left wakes the next turn (the socket stays readable, or the
    // library's queue makes its timeout "now").
    int r = 1;
    for (int batch = 0; batch < 64 && r > 0 && bus_; ++batch) r = sd_bus_process(bus_, nullptr);
    pumping_ = false;
    if (!bus_) return;
    if (r < 0) {
        connectionLost(r);
        return;
    }
    rearm();
}

void AutomationBus::rearm() {
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        connectionLost(events);
        return;
    }
    readable_->setEnabled(true);
    writable_->setEnabled((events & POLLOUT) != 0);

    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadline) < 0) deadline = UINT64_MAX;
    if (deadline == UINT64_MAX) {
        timer_->stop();
        return;
    }
    if (deadline == armedDeadline_ && timer_->isActive()) return;
    armedDeadline_ = deadline;
    const std::uint64_t now = monotonicUsec();
    const std::uint64_t ms = deadline > now ? (deadline - now + 999) / 1000 : 0;
    timer_->start(static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX)));
}

void AutomationBus::connectionLost(int error) {
    std::fprintf(stderr, "ordrelay: the D-Bus connection is lost (%s); automation has stopped\n",
                 errnoText(error).c_str());
    closeConnection();
    // No client can reach the object any more, so none holds it.
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    holders_ = HolderRegistry();
    if (hadReference) emit proxyReferenceChanged(false);
    if (wasHeld) emit heldChanged(false);
}

AutomationValue AutomationBus::toAutomationValue(sd_bus_message* message) {
    AutomationValue value;
    const int r = readArgument(message, 0, value);
    if (r < 0) return Unconvertible{"a value the bus cannot read (" + errnoText(r) + ")"};
    return value;
}

int AutomationBus::appendReplyArguments(sd_bus_message* reply, const AutomationResult& result) {
    switch (result.kind) {
        case ResultKind::None: return 0;
        case ResultKind::Text: return appendText(reply, result.text);
        case ResultKind::Bool: {
            const int flag = result.flag ? 1 : 0;
            return sd_bus_message_append_basic(reply, SD_BUS_TYPE_BOOLEAN, &flag);
        }
        case ResultKind::Long: {
            const std::int32_t number = result.number;
            return sd_bus_message_append_basic(reply, SD_BUS_TYPE_INT32, &number);
        }
        case ResultKind::Variant: {
            const char* contents = result.variantIsNumber ? "d" : "s";
            int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, contents);
            if (r < 0) return r;
            if (result.variantIsNumber) r = sd_bus_message_append_basic(reply, SD_BUS_TYPE_DOUBLE, &result.real);
            else r = appendText(reply, result.text);
            if (r < 0) return r;
            return sd_bus_message_close_container(reply);
        }
    }
    return 0;
}

bool AutomationBus::handleMessage(sd_bus_message* message) {
    if (sd_bus_message_is_method_call(message, nullptr, nullptr) <= 0) return false;
    const char* interface = sd_bus_message_get_interface(message);
    const char* member = sd_bus_message_get_member(message);
    if (!member) return false;
    if (interface && std::strcmp(interface, INTROSPECTABLE) == 0) {
        // The library would describe the standard interfaces only.
        if (std::strcmp(member, "Introspect") != 0) return false;
        if (sd_bus_message_get_expect_reply(message) > 0)
            sd_bus_reply_method_return(message, "s", introspectionXml().c_str());
        return true;
    }
    const bool ours = interface && std::strcmp(interface, AUTOMATION_INTERFACE) == 0;
    if (!ours && interface && *interface) return false;  // Properties, Peer, others: the library answers
    if (!ours && !FindAutomationMethod(member)) return false;

    if (const char* sender = sd_bus_message_get_sender(message)) noteCaller(sender);

    // At most 255 arguments: the bus bounds a signature's length.
    std::vector<AutomationValue> args;
    for (;;) {
        char type = 0;
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) break;
        AutomationValue value;
        const int r = readArgument(message, 0, value);
        if (r < 0) {
            // The library refused the rest (a text with characters the bus does not carry, say).
            args.push_back(Unconvertible{"a value the bus cannot read (" + errnoText(r) + ")"});
            break;
        }
        args.push_back(std::move(value));
    }

    const CallOutcome outcome = object_.Call(member, args);
    if (sd_bus_message_get_expect_reply(message) <= 0) return true;
    if (outcome.ok()) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(message, &reply);
        if (r >= 0) r = appendReplyArguments(reply, outcome.result);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        if (r < 0) sd_bus_reply_method_errorf(message, FAILED, "cannot send the reply (%s)", errnoText(r).c_str());
    } else {
        const char* name = outcome.status == CallOutcome::Status::UnknownMethod ? UNKNOWN_METHOD : INVALID_ARGS;
        const std::string text = busText(outcome.error);
        const sd_bus_error error{name, text.c_str(), 0};
        sd_bus_reply_method_error(message, &error);
    }
    return true;
}

void AutomationBus::noteCaller(const std::string& client) {
    if (client.empty() || client == uniqueName_) return;
    const bool wasHeld = holders_.IsHeld();
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteCall(client)) return;
    // The client may have left before the departure match took effect; the
    // bus answers this only after it has the match, so nothing is missed.
    askWhetherStillThere(client);
    if (!wasHeld) emit heldChanged(true);
    if (!hadReference) emit proxyReferenceChanged(true);
}

void AutomationBus::askWhetherStillThere(const std::string& client) {
    auto question = std::make_unique<OwnerQuestion>(OwnerQuestion{this, client});
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_, &slot, BUS_SERVICE, BUS_PATH, BUS_SERVICE, "NameHasOwner",
                                 &Callbacks::nameHasOwner, question.get(), "s", client.c_str()) < 0)
        return;  // the departure signal alone tells
    sd_bus_slot_set_destroy_callback(slot, &Callbacks::forgetQuestion);
    question.release();
    // The connection keeps the slot until the answer has come (or it closes).
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

void AutomationBus::clientLeft(const std::string& client) {
    const bool hadReference = holders_.HasProxyReference();
    if (!holders_.NoteDeparture(client)) return;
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
