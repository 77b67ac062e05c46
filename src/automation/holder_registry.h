// Who holds the automation object. A bus client holds it from its first
// call until it leaves the bus; a gateway connection from its first
// authenticated call (or the opening of its event stream) until it closes.
// Beside the set of holders, the main window's proxy reference follows the
// old rules for bus clients: it names the newest of them and is cleared when
// any of them leaves, even while others still hold the object. The holders
// of the other fronts keep the window open themselves, each until it leaves.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace ordrelay {

// The prefixes of holder keys, one per front, so fronts never collide. A
// D-Bus unique name starts with ':' and never with a letter.
namespace holder_prefix {
inline constexpr std::string_view DBUS = ":";
inline constexpr std::string_view GATEWAY = "gateway:";
}  // namespace holder_prefix

class HolderRegistry {
public:
    // A call from `client`; true when it is a new holder.
    bool NoteCall(const std::string& client);
    // `client` left (the bus, or its connection closed); true when it was a holder.
    bool NoteDeparture(const std::string& client);
    // Every holder `gone` picks leaves (a front's connection closed); true
    // when any did.
    bool ForgetWhere(const std::function<bool(const std::string&)>& gone);

    bool IsHeld() const { return !holders_.empty(); }
    bool HasProxyReference() const { return !proxyReference_.empty(); }
    const std::string& ProxyReference() const { return proxyReference_; }
    // The window's close rule: the proxy reference is set, or a holder of a
    // front other than the bus holds the object.
    bool HoldsWindow() const { return HasProxyReference() || otherFronts_ > 0; }
    bool Holds(const std::string& client) const { return holders_.count(client) != 0; }
    std::size_t HolderCount() const { return holders_.size(); }

private:
    static bool IsBusClient(std::string_view key) { return key.starts_with(holder_prefix::DBUS); }

    std::set<std::string> holders_;
    std::string proxyReference_;
    std::size_t otherFronts_ = 0;  // holders that are not bus clients
};

}  // namespace ordrelay
