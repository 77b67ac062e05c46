/*
 * Keeps the holder set in step with two derived pieces of state, the proxy reference for bus
 * clients and the count of holders from other fronts; each insertion or removal updates both.
 */
#include "automation/holder_registry.h"

namespace ordrelay {

bool HolderRegistry::NoteCall(const std::string& client) {
    // An empty key, or a repeated call from a current holder, changes nothing, so otherFronts_
    // counts each holder once.
    if (client.empty() || !holders_.insert(client).second) return false;
    if (IsBusClient(client))
        proxyReference_ = client;
    else
        ++otherFronts_;
    return true;
}

bool HolderRegistry::NoteDeparture(const std::string& client) {
    if (holders_.erase(client) == 0) return false;
    // Any bus client leaving clears the reference, even one that was not the newest.
    if (IsBusClient(client))
        proxyReference_.clear();
    else
        --otherFronts_;
    return true;
}

bool HolderRegistry::ForgetWhere(const std::function<bool(const std::string&)>& gone) {
    bool busClientLeft = false;
    // erase_if returns how many keys it removed, which gives the result.
    const auto left = std::erase_if(holders_, [&](const std::string& key) {
        if (!gone(key)) return false;
        if (IsBusClient(key))
            busClientLeft = true;
        else
            --otherFronts_;
        return true;
    });
    if (busClientLeft) proxyReference_.clear();
    return left != 0;
}

}  // namespace ordrelay
