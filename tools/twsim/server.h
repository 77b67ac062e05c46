// The simulator on real sockets: one thread, poll(), a client listener on
// 127.0.0.1, an optional control listener, and control lines on stdin.
// The fault-injection commands (split, stall, drop, refuse) live here
// because they are about bytes and sockets, not about trading.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "twsim/calendar.h"
#include "twsim/simulator.h"

namespace twsim {

struct ServerOptions {
    int port = 0;             // 0: any free port
    int controlPort = -1;     // -1: none; 0: any free port
    bool controlOnStdin = true;
    long long dayMs = 0;      // > 0: run the calendar, a simulated day lasting this long
    SimOptions sim;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool start(std::string& error);
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    // Runs until `quit` (or a fatal poll error). Returns the exit status.
    int run();
    // Runs one control command; the last line is "ok" or "error: ...".
    std::vector<std::string> execute(const std::string& line);
    // Starts one of TWS's events (a control command or the calendar's).
    void startEvent(EventKind kind, long long durationMs, bool dataLost, long long now,
                    const std::string& when = "");
    // Due calendar events and the end of a restart.
    void tick(long long now);
    bool listening() const { return listenFd_ >= 0; }

private:
    struct Segment {
        std::string bytes;
        bool alone = false;  // written by itself, with a pause after it
    };
    struct Client {
        int fd = -1;
        std::deque<Segment> out;
        bool splitNext = false;
        bool closing = false;  // close once the output is written
        bool overflowed = false;
        std::size_t pending = 0;  // bytes queued and not yet written
        long long stallUntil = 0;
        long long nextWriteAt = 0;
        long long closeBy = 0;
    };
    struct ControlClient {
        int fd = -1;
        std::string in;
        std::string out;
    };

    void queue(int conn, const std::string& bytes);
    void acceptClients(long long now);
    void acceptControl();
    void readClient(int conn, Client& c, long long now);
    void flushClient(Client& c, long long now);
    void dropClient(int conn);
    void handleControlInput(std::string& buffer, std::string& out);
    bool openListener(int& fd, int& port, std::string& error);
    void closeListener();
    bool reopenListener(std::string& error);

    ServerOptions options_;
    std::unique_ptr<Simulator> sim_;
    int listenFd_ = -1;
    int port_ = 0;
    int controlFd_ = -1;
    int controlPort_ = -1;
    bool stdinOpen_ = true;
    std::string stdinBuffer_;
    std::map<int, Client> clients_;  // by simulator connection
    std::map<int, ControlClient> controls_;  // by fd
    bool quit_ = false;
    long long reopenAt_ = -1;  // a restart opens the port again then
    std::unique_ptr<Calendar> calendar_;
};

long long monotonicMs();

}  // namespace twsim
