// Who holds the automation object. A client holds it from its first call
// until it leaves the bus. Beside the set of holders, the main window's
// proxy reference follows the old rules: it names the newest holder and is
// cleared when any holder leaves, even while others still hold the object.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace ordrelay {

class HolderRegistry {
public:
    // A call from `client`; true when it is a new holder.
    bool NoteCall(const std::string& client);
    // `client` left the bus; true when it was a holder.
    bool NoteDeparture(const std::string& client);
    // Every holder `gone` picks leaves (a front's connection closed); true
    // when any did.
    bool ForgetWhere(const std::function<bool(const std::string&)>& gone);

    bool IsHeld() const { return !holders_.empty(); }
    bool HasProxyReference() const { return !proxyReference_.empty(); }
    const std::string& ProxyReference() const { return proxyReference_; }
    bool Holds(const std::string& client) const { return holders_.count(client) != 0; }
    std::size_t HolderCount() const { return holders_.size(); }

private:
    std::set<std::string> holders_;
    std::string proxyReference_;
};

}  // namespace ordrelay
