#include "automation/holder_registry.h"

namespace ordrelay {

bool HolderRegistry::NoteCall(const std::string& client) {
    if (client.empty() || !holders_.insert(client).second) return false;
    proxyReference_ = client;
    return true;
}

bool HolderRegistry::NoteDeparture(const std::string& client) {
    if (holders_.erase(client) == 0) return false;
    proxyReference_.clear();
    return true;
}

bool HolderRegistry::ForgetWhere(const std::function<bool(const std::string&)>& gone) {
    if (std::erase_if(holders_, gone) == 0) return false;
    proxyReference_.clear();
    return true;
}

}  // namespace ordrelay
