// A bare Beast echo on loopback, the yardstick of the gateway's benchmark:
// an HTTP/1.1 request is answered with its own body (keep-alive), and a
// WebSocket upgrade on any path echoes every message. A thread per
// connection, nothing else: what the gateway costs beyond this is its own.
//
//   beast_echo            prints the port it listens on, then serves until killed
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void serveWebSocket(tcp::socket socket, const http::request<http::string_body>& upgrade) {
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(upgrade);
    beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer);
        ws.text(ws.got_text());
        ws.write(buffer.data());
        buffer.consume(buffer.size());
    }
}

void serve(tcp::socket socket) {
    try {
        socket.set_option(tcp::no_delay(true));
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            if (beast::websocket::is_upgrade(request)) return serveWebSocket(std::move(socket), request);
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            response.keep_alive(request.keep_alive());
            response.body() = request.body();
            response.prepare_payload();
            http::write(socket, response);
            if (!response.keep_alive()) return;
        }
    } catch (const std::exception&) {
        // The client went: nothing to tell.
    }
}

}  // namespace

int main() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) std::thread(serve, acceptor.accept()).detach();
}
