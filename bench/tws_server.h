// What the end-to-end benchmarks' simulated TWS share: a thread that listens
// on a free loopback port and takes one client after another, and the cutting
// of what a client sends into the handshake's fields and whole requests.
// Each benchmark serves a client its own way (what it times, what it counts).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "bench_support.h"
#include "twsim/request_parser.h"

namespace bench {

class TwsServer {
public:
    TwsServer() = default;
    TwsServer(const TwsServer&) = delete;
    TwsServer& operator=(const TwsServer&) = delete;
    virtual ~TwsServer() { stop(); }

    bool start() {
        sockaddr_in addr{};
        listenFd_ = listenOnLoopback(4, addr);
        if (listenFd_ < 0) return false;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Call it before the serving class goes (serve() must not run then).
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
    }
    int port() const { return port_; }

protected:
    // Serves one connected client until it closes or stopping(); closes fd.
    virtual void serve(int fd) = 0;
    bool stopping() const { return stop_; }

    // Takes from the front of `buffer` what is whole: first the handshake's
    // `handshakeFields` NUL-ended fields (counted down), each handed to
    // `field`, then requests, each handed to `request` with its bytes; what
    // is not whole yet stays. A request of an unknown kind drops the rest.
    template <typename Field, typename Request>
    static void cut(std::string& buffer, int& handshakeFields, int serverVersion, Field field, Request request) {
        std::size_t pos = 0;
        while (handshakeFields > 0) {
            const std::size_t nul = buffer.find('\0', pos);
            if (nul == std::string::npos) break;
            field(buffer.data() + pos, nul + 1 - pos);
            pos = nul + 1;
            --handshakeFields;
        }
        while (handshakeFields == 0) {
            const char* begin = buffer.data() + pos;
            const char* cursor = begin;
            twsim::Request parsed;
            const auto status = twsim::parseRequest(cursor, buffer.data() + buffer.size(), serverVersion, parsed);
            if (status != twsim::ParseStatus::Complete) {
                if (status == twsim::ParseStatus::UnknownId) pos = buffer.size();  // not expected; drop
                break;
            }
            const std::size_t size = static_cast<std::size_t>(cursor - begin);
            request(parsed, begin, size);
            pos += size;
        }
        buffer.erase(0, pos);
    }

private:
    void run() {
        while (!stop_) {
            int fd = -1;
            while (!stop_ && fd < 0) {
                pollfd p{listenFd_, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            }
            if (fd < 0) return;
            serve(fd);
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
