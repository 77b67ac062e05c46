#include "automation/dbus/automation_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "automation/automation_core.h"
#include "automation/automation_methods.h"
#include "automation/dbus/bus_loop.h"
#include "automation/dbus/bus_text.h"
#include "automation/dbus/bus_values.h"
#include "automation/dbus/introspection.h"

namespace ordrelay {

namespace {

constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* FAILED = "org.freedesktop.DBus.Error.Failed";
// Too many requests wait for TWS's message limit; the call did nothing.
constexpr const char* BUSY = "Ordrelay.Error.Busy";
// The pre-trade guard refused the order (a rule, or the halt); nothing was sent.
constexpr const char* REFUSED = "Ordrelay.Error.Refused";
constexpr const char* HALTED = "Ordrelay.Error.Halted";

const char* errorName(CallOutcome::Status status) {
    switch (status) {
        case CallOutcome::Status::UnknownMethod: return UNKNOWN_METHOD;
        case CallOutcome::Status::Busy: return BUSY;
        case CallOutcome::Status::Refused: return REFUSED;
        case CallOutcome::Status::Halted: return HALTED;
        case CallOutcome::Status::InvalidArgs:
        case CallOutcome::Status::Ok: break;
    }
    return INVALID_ARGS;
}
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* BUS_SERVICE = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

// An asynchronous call's reply handler, freed with its slot.
struct PendingReply {
    AutomationBus::ReplyHandler handler;
};

}  // namespace

struct AutomationBus::Callbacks {
    static int message(sd_bus_message* message, void* self, sd_bus_error* error) {
        try {
            return static_cast<AutomationBus*>(self)->handleMessage(message) ? 1 : 0;
        } catch (const std::exception& e) {
            // Never through the C library; the caller gets an error instead.
            return sd_bus_error_set(error, FAILED, BusText(e.what()).c_str());
        }
    }

    static int reply(sd_bus_message* message, void* pending, sd_bus_error*) {
        try {
            const auto* p = static_cast<PendingReply*>(pending);
            if (p->handler) p->handler(message);
        } catch (const std::exception&) {
            // A reply handler's failure is its own; the connection goes on.
        }
        return 0;
    }

    static void forgetReply(void* pending) { delete static_cast<PendingReply*>(pending); }
};

AutomationBus::AutomationBus(AutomationCore& core, QObject* parent)
    : QObject(parent), core_(core), holders_(core) {}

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
    if (r < 0) return fail(QStringLiteral("no D-Bus session bus (%1)").arg(QString::fromStdString(ErrnoText(r))));

    // The object first, so a script started by activation finds it as soon as the name appears.
    r = sd_bus_add_object(bus_, &objectSlot_, AUTOMATION_PATH, &Callbacks::message, this);
    if (r < 0)
        return fail(QStringLiteral("cannot register the object path %1 (%2)")
                        .arg(QString::fromLatin1(AUTOMATION_PATH), QString::fromStdString(ErrnoText(r))));
    r = holders_.Watch(bus_, unique ? unique : "");
    if (r < 0)
        return fail(QStringLiteral("cannot watch the bus for clients leaving (%1)")
                        .arg(QString::fromStdString(ErrnoText(r))));

    r = sd_bus_request_name(bus_, AUTOMATION_SERVICE, 0);  // neither queued nor replaceable
    if (r == 0 || r == -EEXIST)
        return fail(QStringLiteral("the bus name %1 is owned by another process")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE)));
    if (r < 0)
        return fail(QStringLiteral("cannot request the bus name %1 (%2)")
                        .arg(QString::fromLatin1(AUTOMATION_SERVICE), QString::fromStdString(ErrnoText(r))));
    ownsName_ = true;

    loop_ = std::make_unique<BusLoop>(bus_, [this](int lost) { connectionLost(lost); });
    // Calls that came in while the name was being requested wait in the
    // library's queue; its timeout is then "now".
    loop_->rearm();
    return true;
}

void AutomationBus::stop() {
    if (bus_ && ownsName_) sd_bus_release_name(bus_, AUTOMATION_SERVICE);
    closeConnection();
    loop_.reset();
}

void AutomationBus::closeConnection() {
    if (loop_) loop_->detach();
    ownsName_ = false;
    // The slots hold the connection; let go of them before it.
    objectSlot_ = sd_bus_slot_unref(objectSlot_);
    holders_.Unwatch();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
}

void AutomationBus::connectionLost(int error) {
    std::fprintf(stderr, "ordrelay: the D-Bus connection is lost (%s); automation has stopped\n",
                 ErrnoText(error).c_str());
    closeConnection();
    holders_.ForgetAll();
}

AutomationValue AutomationBus::toAutomationValue(sd_bus_message* message) {
    AutomationValue value;
    const int r = ReadBusValue(message, value);
    if (r < 0) return Unconvertible{"a value the bus cannot read (" + ErrnoText(r) + ")"};
    return value;
}

int AutomationBus::appendReplyArguments(sd_bus_message* reply, const AutomationResult& result) {
    return AppendBusResult(reply, result);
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
            sd_bus_reply_method_return(message, "s", IntrospectionXml().c_str());
        return true;
    }
    const bool control = interface && std::strcmp(interface, CONTROL_INTERFACE) == 0;
    const bool ours = control || (interface && std::strcmp(interface, AUTOMATION_INTERFACE) == 0);
    if (!ours && interface && *interface) return false;  // Properties, Peer, others: the library answers
    if (!ours && !FindAutomationMethod(member)) return false;

    const char* sender = sd_bus_message_get_sender(message);
    if (sender) holders_.NoteCaller(sender);

    // At most 255 arguments: the bus bounds a signature's length.
    std::vector<AutomationValue> args;
    for (;;) {
        char type = 0;
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) break;
        AutomationValue value;
        const int r = ReadBusValue(message, value);
        if (r < 0) {
            // The library refused the rest (a text with characters the bus does not carry, say).
            args.push_back(Unconvertible{"a value the bus cannot read (" + ErrnoText(r) + ")"});
            break;
        }
        args.push_back(std::move(value));
    }

    Caller caller;
    if (sender) {
        caller.name = sender;
        // Asked of the bus daemon only when the journal will keep it.
        if (core_.hasCallListeners()) caller.pid = callerPid(sender);
    }
    const CallOutcome outcome = control ? core_.Control(member, args, caller) : core_.Call(member, args, caller);
    if (sd_bus_message_get_expect_reply(message) <= 0) return true;
    if (outcome.ok()) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(message, &reply);
        if (r >= 0) r = AppendBusResult(reply, outcome.result);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        if (r < 0) sd_bus_reply_method_errorf(message, FAILED, "cannot send the reply (%s)", ErrnoText(r).c_str());
    } else {
        const char* name = errorName(outcome.status);
        const std::string text = BusText(outcome.error);
        const sd_bus_error error{name, text.c_str(), 0};
        sd_bus_reply_method_error(message, &error);
    }
    return true;
}

bool AutomationBus::callAsync(const char* destination, const char* path, const char* interface, const char* member,
                              const Appender& appendArguments, ReplyHandler onReply) {
    if (!bus_ || !loop_) return false;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, destination, path, interface, member);
    if (r >= 0 && appendArguments) r = appendArguments(call);
    auto pending = std::make_unique<PendingReply>(PendingReply{std::move(onReply)});
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(bus_, &slot, call, &Callbacks::reply, pending.get(), 0);
    sd_bus_message_unref(call);
    if (r < 0) return false;
    sd_bus_slot_set_destroy_callback(slot, &Callbacks::forgetReply);
    pending.release();
    // The connection keeps the slot until the reply has come (or it closes).
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    loop_->outputQueued();
    return true;
}

std::optional<int> AutomationBus::callerPid(const std::string& client) {
    if (auto it = callerPids_.find(client); it != callerPids_.end()) return it->second;
    // Unique names are never used twice on one bus, so an answer stays true;
    // the cache only has to stay small.
    if (callerPids_.size() >= 4096) callerPids_.clear();
    std::optional<int> pid;
    sd_bus_message* question = nullptr;
    sd_bus_message* answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Asked once per client and answered by the bus daemon at once; the
    // bound keeps a stuck daemon from holding the program.
    constexpr std::uint64_t TIMEOUT_USEC = 250000;
    std::uint32_t value = 0;
    if (sd_bus_message_new_method_call(bus_, &question, BUS_SERVICE, BUS_PATH, BUS_SERVICE,
                                       "GetConnectionUnixProcessID") >= 0 &&
        sd_bus_message_append(question, "s", client.c_str()) >= 0 &&
        sd_bus_call(bus_, question, TIMEOUT_USEC, &error, &answer) >= 0 && sd_bus_message_read(answer, "u", &value) > 0 &&
        value > 0 && value <= INT_MAX)
        pid = static_cast<int>(value);
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
    sd_bus_message_unref(question);
    callerPids_[client] = pid;
    return pid;
}

bool AutomationBus::emitSignal(const char* member, const Appender& appendArguments, const char* interface) {
    if (!bus_ || !loop_) return false;
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued >= MAX_QUEUED_WRITES) {
        ++droppedSignals_;
        return false;
    }
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_signal(bus_, &message, AUTOMATION_PATH,
                                       interface ? interface : AUTOMATION_INTERFACE, member);
    if (r >= 0 && appendArguments) r = appendArguments(message);
    if (r >= 0) r = sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    if (r < 0) {
        ++droppedSignals_;
        return false;
    }
    loop_->outputQueued();
    return true;
}

}  // namespace ordrelay
