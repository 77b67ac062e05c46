/*
 * Starts an HTTP session over a plain TCP stream, given the accepted socket, listener kind and
 * peer.
 */
#include "gateway/gateway_sessions.h"

namespace ordrelay {

void StartTcpSession(GatewayCore& g, tcp::socket socket, ListenerKind kind, std::string peer) {
    std::make_shared<gateway_sessions::HttpSession<beast::tcp_stream>>(g, beast::tcp_stream(std::move(socket)), kind, std::move(peer))->run();
}

}  // namespace ordrelay
