#include "automation/dbus/bus_holders.h"

#include "automation/automation_core.h"

#include <systemd/sd-bus.h>

#include <memory>
#include <utility>

namespace ordrelay {

namespace {

constexpr const char* BUS_SERVICE = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
// Departures only: names whose new owner is empty, as the bus daemon says.
constexpr const char* DEPARTURE_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

// A NameHasOwner question in flight: whom it asks about. Freed with its slot.
struct OwnerQuestion {
    BusHolders* holders;
    std::string client;
};

}  // namespace

struct BusHolders::Callbacks {
    static int nameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner && !*newOwner)
            static_cast<BusHolders*>(self)->clientLeft(name);
        return 0;
    }

    static int nameHasOwner(sd_bus_message* reply, void* question, sd_bus_error*) {
        const auto* q = static_cast<OwnerQuestion*>(question);
        int hasOwner = 1;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "b", &hasOwner) >= 0 &&
            !hasOwner)
            q->holders->clientLeft(q->client);
        return 0;
    }

    static void forgetQuestion(void* question) { delete static_cast<OwnerQuestion*>(question); }
};

BusHolders::~BusHolders() { Unwatch(); }

int BusHolders::Watch(sd_bus* bus, std::string self) {
    Unwatch();
    bus_ = bus;
    self_ = std::move(self);
    return sd_bus_add_match(bus_, &departureMatch_, DEPARTURE_MATCH, &Callbacks::nameOwnerChanged, this);
}

void BusHolders::Unwatch() {
    departureMatch_ = sd_bus_slot_unref(departureMatch_);
    bus_ = nullptr;
}

void BusHolders::NoteCaller(const std::string& client) {
    if (client.empty() || client == self_) return;
    if (!core_.NoteHolder(client)) return;
    // The client may have left before the departure match took effect; the
    // bus answers this only after it has the match, so nothing is missed.
    askWhetherStillThere(client);
}

void BusHolders::ForgetAll() {
    core_.ForgetHolders(holder_prefix::DBUS);
}

void BusHolders::askWhetherStillThere(const std::string& client) {
    if (!bus_) return;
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

void BusHolders::clientLeft(const std::string& client) {
    core_.HolderLeft(client);
}

}  // namespace ordrelay
