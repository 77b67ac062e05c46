/*
 * Starts an HTTP session over TLS, wrapping the accepted socket with the gateway's TLS context;
 * the session's run does the handshake.
 */
#include "gateway/gateway_sessions.h"

namespace ordrelay {

void StartTlsSession(GatewayCore& g, tcp::socket socket, ListenerKind kind, std::string peer) {
    std::make_shared<gateway_sessions::HttpSession<beast::ssl_stream<beast::tcp_stream>>>(g, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *g.tls), kind, std::move(peer))->run();
}

}  // namespace ordrelay
