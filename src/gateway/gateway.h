// The network gateway: HTTP/1.1 calls of the automation methods, a
// WebSocket of events and chart alerts by webhook, served by Boost.Beast on
// a thread of its own. Every call hops to the program's thread through the
// backend and its answer hops back. This header keeps Beast and Asio out of
// everyone else's compile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway/gateway_backend.h"
#include "gateway/gateway_config.h"

namespace ordrelay {

struct GatewayCore;

class Gateway {
public:
    using Log = std::function<void(const std::string& line)>;

    // `log` gets a line for what the operator should know (listening,
    // refused to start); never a token. Called from the network thread.
    Gateway(GatewayBackend& backend, GatewayConfig config, Log log = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Opens the listeners and starts the network thread. False, with why,
    // when the configuration may not start or a listener cannot be opened;
    // then nothing listens.
    bool start(std::string* error);
    // Closes every listener and connection and joins the thread.
    void stop();

    // The ports bound (useful with port 0); 0 where nothing listens.
    unsigned short apiPort() const;
    unsigned short alertPort() const;

    // Hands an event to every WebSocket; on the program's thread, in the
    // order of the sequence numbers. Never waits for a client.
    void publish(const GatewayEvent& event);

    // Reads the token file again now and ends the sessions of tokens no
    // longer in it (the file is also watched twice a second).
    void tokensChanged();

private:
    std::shared_ptr<GatewayCore> impl_;
};

}  // namespace ordrelay
