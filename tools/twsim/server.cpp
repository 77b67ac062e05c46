/*
 * Runs the simulator's network side as a single-threaded poll loop. It watches a loopback
 * listener, an optional control listener and standard input. Client sockets are keyed by the
 * simulator's connection number, control connections by descriptor. Each pass accepts, feeds
 * client bytes to the Simulator, executes complete control lines, advances the simulator and
 * calendar, then flushes queued output and drops clients whose close is due. The Simulator reaches
 * back through queue and a close callback set in the constructor. All deadlines use milliseconds
 * of the monotonic clock.
 */
#include "twsim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/field_reader.h"
#include "twsim/control.h"
#include "twsim/message_writer.h"

namespace twsim {

namespace {

// TRICKLE_PAUSE_MS is the gap between single-byte segments and the poll timeout while any client
// trickles. CLOSE_GRACE_MS is how long a closing client may still drain its output.
constexpr long long TRICKLE_PAUSE_MS = 1;
constexpr long long CLOSE_GRACE_MS = 1000;
// A control line that grows past this without a newline is discarded.
constexpr std::size_t MAX_CONTROL_LINE = 1 << 20;
// A client that reads nothing while this much waits for it is dropped.
constexpr std::size_t MAX_PENDING_OUTPUT = 64u << 20;

// If reading the flags fails, the descriptor is left as it was.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Accepts only a whole base-10 number: "12x", "" and values out of range of long long fail.
bool parseInt(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// SECONDS of a lifecycle command: a number of seconds from 0 to a week, in
// milliseconds (compressed days make fractions useful).
bool parseSeconds(const std::string& text, long long& ms) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || !end || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 604800) return false;
    // Rounds to whole milliseconds, e.g. "1.5" gives 1500 and "0.0004" gives 0.
    ms = std::llround(seconds * 1000);
    return true;
}

bool parseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    out = ordrelay::parseDoubleLenient(text.data(), text.data() + text.size());
    // Reject text that is not a number at all.
    return text.find_first_of("0123456789") != std::string::npos;
}

}  // namespace

// A monotonic clock, so changes to the wall clock do not move stall, close or reopen deadlines.
long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The simulator's close request only marks the client closing with a grace deadline, so queued
// bytes can still drain; the actual close happens in run. Unknown or already closing connections
// are ignored, which keeps the first deadline.
Server::Server(ServerOptions options) : options_(std::move(options)) {
    sim_ = std::make_unique<Simulator>(
        options_.sim, [this](int conn, const std::string& m) { queue(conn, m); },
        [this](int conn) {
            auto it = clients_.find(conn);
            if (it == clients_.end() || it->second.closing) return;
            it->second.closing = true;
            it->second.closeBy = monotonicMs() + CLOSE_GRACE_MS;
        });
    stdinOpen_ = options_.controlOnStdin;
    // Without a positive day length there is no calendar, and tick only handles listener
    // reopening.
    if (options_.dayMs > 0) calendar_ = std::make_unique<Calendar>(options_.dayMs, monotonicMs());
}

Server::~Server() {
    for (auto& [conn, c] : clients_) close(c.fd);
    for (auto& [fd, c] : controls_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
    if (controlFd_ >= 0) close(controlFd_);
}

// Binds to the loopback address only. The port is read back with getsockname, so a requested port
// 0 returns the number the kernel chose. The socket is non-blocking so the accept loops end when
// nothing waits. On failure fd is -1 and error says why.
bool Server::openListener(int& fd, int& port, std::string& error) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 64) < 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    setNonBlocking(fd);
    return true;
}

void Server::closeListener() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

// Cancels any scheduled reopen first. It reuses port_, the port of the first open, through a local
// copy so port_ itself stays unchanged.
bool Server::reopenListener(std::string& error) {
    reopenAt_ = -1;
    if (listenFd_ >= 0) return true;
    int port = port_;
    return openListener(listenFd_, port, error);
}

// when prefixes the log line; calendar events pass their day and time of day, control commands
// pass nothing.
void Server::startEvent(EventKind kind, long long durationMs, bool dataLost, long long now, const std::string& when) {
    std::fprintf(stderr, "twsim: %s%s for %lld ms%s\n", when.c_str(), eventName(kind), durationMs,
                 dataLost ? ", data lost" : "");
    switch (kind) {
        case EventKind::IbReset:
        case EventKind::Compete:
            // A competing session keeps TWS from IB's servers as a reset does, until it ends.
            sim_->beginIbOutage(now, durationMs, dataLost);
            return;
        case EventKind::Restart:
        case EventKind::Relogin: {
            // Every socket closed and the port with them; a fresh login only takes longer.
            std::vector<int> conns;
            // Connection ids are collected first because dropClient erases from clients_, which
            // would break a loop over it.
            for (const auto& [conn, c] : clients_) conns.push_back(conn);
            for (int conn : conns) dropClient(conn);
            closeListener();
            sim_->restartTws();
            // Clients that try to connect before reopenAt_ find no listener; tick reopens it once
            // the duration has passed.
            reopenAt_ = now + durationMs;
            return;
        }
        case EventKind::PortReset: {
            const std::string notice =
                composeError(-1, PORT_RESET_CODE, texts::PORT_RESET + std::to_string(port_));
            for (auto& [conn, c] : clients_) {
                if (sim_->clientIdOf(conn) < 0 || c.closing) continue;
                queue(conn, notice);
                c.closing = true;
                c.closeBy = now + CLOSE_GRACE_MS;
            }
            return;
        }
    }
}

// A failed reopen is retried a second later rather than on every pass.
void Server::tick(long long now) {
    if (reopenAt_ >= 0 && now >= reopenAt_) {
        std::string error;
        if (!reopenListener(error)) {
            std::fprintf(stderr, "twsim: %s; trying again in a second\n", error.c_str());
            reopenAt_ = now + 1000;
        }
    }
    if (!calendar_) return;
    // Each event due at now is started with a log label of its day and time of day.
    for (const CalendarEvent& e : calendar_->due(now)) {
        startEvent(e.kind, e.durationMs, e.dataLost, now,
                   "day " + std::to_string(e.day) + " " + describeTimeOfDay(e.timeOfDayMs) + ": ");
    }
}

// The client listener's port goes into port_, which later reopens reuse; the control listener only
// opens when controlPort is zero or more.
bool Server::start(std::string& error) {
    port_ = options_.port;
    if (!openListener(listenFd_, port_, error)) return false;
    if (options_.controlPort >= 0) {
        controlPort_ = options_.controlPort;
        if (!openListener(controlFd_, controlPort_, error)) return false;
    }
    return true;
}

// pending counts bytes queued but not yet sent. Past MAX_PENDING_OUTPUT the client is marked
// overflowed and closing with a deadline of 0, so the next write phase drops it. Every later queue
// call for it is ignored.
void Server::queue(int conn, const std::string& bytes) {
    auto it = clients_.find(conn);
    if (it == clients_.end() || bytes.empty()) return;
    Client& c = it->second;
    if (c.overflowed) return;
    c.pending += bytes.size();
    if (c.pending > MAX_PENDING_OUTPUT) {
        std::fprintf(stderr, "twsim: a client reads nothing and %zu bytes wait for it; dropping it\n", c.pending);
        c.overflowed = c.closing = true;
        c.closeBy = 0;
        c.out.clear();
        return;
    }
    // splitNext applies to one message only. Each of its bytes becomes its own alone segment, so a
    // 3-byte message goes out in three sends at least TRICKLE_PAUSE_MS apart.
    if (c.splitNext) {
        c.splitNext = false;
        for (char b : bytes) c.out.push_back(Segment{std::string(1, b), true});
        return;
    }
    // Ordinary messages join the last segment unless it is an alone byte, so split bytes never
    // merge with what follows.
    if (!c.out.empty() && !c.out.back().alone)
        c.out.back().bytes += bytes;
    else
        c.out.push_back(Segment{bytes, false});
}

// Accepts until accept4 fails, normally because no connection waits. Each socket gets TCP_NODELAY
// so small segments are not held back. The simulator assigns the connection number used as the
// clients_ key.
void Server::acceptClients(long long now) {
    while (listenFd_ >= 0) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int conn = sim_->openConnection(now);
        clients_[conn].fd = fd;
    }
}

void Server::acceptControl() {
    while (controlFd_ >= 0) {
        const int fd = accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        controls_[fd].fd = fd;
    }
}

// The entry is erased before the simulator hears of it, so anything the simulator queues for this
// connection while closing it is ignored by queue.
void Server::dropClient(int conn) {
    auto it = clients_.find(conn);
    if (it == clients_.end()) return;
    close(it->second.fd);
    clients_.erase(it);
    sim_->closeConnection(conn);
}

// EAGAIN and EINTR leave the client alone. End of stream or any other error drops it, after which
// c is no longer valid.
void Server::readClient(int conn, Client& c, long long now) {
    char buf[65536];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
        sim_->receive(conn, buf, static_cast<std::size_t>(n), now);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        dropClient(conn);
    }
}

// Sends segment by segment until the socket takes less than a whole segment, a stall or trickle
// pause is pending, or the queue empties. After an alone segment it waits TRICKLE_PAUSE_MS before
// the next send.
void Server::flushClient(Client& c, long long now) {
    while (!c.out.empty() && now >= c.stallUntil && now >= c.nextWriteAt) {
        Segment& s = c.out.front();
        const ssize_t n = send(c.fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // would block, or the read side will see the failure
        s.bytes.erase(0, static_cast<std::size_t>(n));
        c.pending -= static_cast<std::size_t>(n);
        if (!s.bytes.empty()) return;
        const bool alone = s.alone;
        c.out.pop_front();
        if (alone) {
            c.nextWriteAt = now + TRICKLE_PAUSE_MS;
            return;
        }
    }
}

// Runs one control command and returns its reply lines, which end in "ok" or are a single "error:
// " line.
std::vector<std::string> Server::execute(const std::string& line) {
    std::string rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    const std::string command = nextWord(rest);
    auto fail = [](const std::string& why) { return std::vector<std::string>{"error: " + why}; };
    const std::vector<std::string> ok{"ok"};
    const long long now = monotonicMs();

    auto targets = [&](const std::string& target) { return sim_->connectionsFor(target); };
    // Commands that address clients: the first word after the command.
    if (command == "drop" || command == "error" || command == "raw" || command == "rawhex" || command == "split" ||
        command == "stall") {
        // Targets are checked on a copy before any command runs, so rest still starts with the
        // target for the handlers below. Which connections a target means is up to the simulator's
        // connectionsFor.
        std::string copy = rest;
        const std::string target = nextWord(copy);
        long long id = 0;
        if (!target.empty() && target != "all" && !parseInt(target, id))
            return fail("TARGET must be a client id or all, not " + target);
    }

    if (command.empty()) return fail("empty command");
    if (command == "help") {
        std::vector<std::string> out = controlHelp();
        out.push_back("ok");
        return out;
    }
    if (command == "book" || command == "clients") {
        std::vector<std::string> out = command == "book" ? sim_->bookLines() : sim_->clientLines();
        out.push_back("ok");
        return out;
    }
    if (command == "quit") {
        quit_ = true;
        return ok;
    }
    if (command == "drop") {
        const std::string target = nextWord(rest);
        if (target.empty()) return fail("usage: drop TARGET");
        for (int conn : targets(target)) dropClient(conn);
        return ok;
    }
    if (command == "refuse") {
        const std::string mode = nextWord(rest);
        if (mode == "on") {
            // Refused until told otherwise, also at the end of a restart.
            reopenAt_ = -1;
            closeListener();
            return ok;
        }
        if (mode == "off") {
            std::string error;
            if (!reopenListener(error)) return fail(error);
            return ok;
        }
        return fail("usage: refuse on|off");
    }
    if (command == "error") {
        const std::string target = nextWord(rest);
        long long id = 0, code = 0;
        // Whatever follows ID and CODE, possibly nothing, becomes the error text.
        if (!parseInt(nextWord(rest), id) || !parseInt(nextWord(rest), code))
            return fail("usage: error TARGET ID CODE TEXT");
        const std::string message = composeError(static_cast<int>(id), static_cast<int>(code), rest);
        for (int conn : targets(target)) queue(conn, message);
        return ok;
    }
    if (command == "raw" || command == "rawhex") {
        const std::string target = nextWord(rest);
        std::string bytes, error;
        const bool decoded = command == "raw" ? decodeEscaped(rest, bytes, error) : decodeHex(rest, bytes, error);
        if (target.empty() || !decoded) return fail(target.empty() ? "usage: " + command + " TARGET BYTES" : error);
        for (int conn : targets(target)) queue(conn, bytes);
        return ok;
    }
    if (command == "split") {
        const std::string target = nextWord(rest);
        if (target.empty()) return fail("usage: split TARGET");
        for (int conn : targets(target))
            if (auto it = clients_.find(conn); it != clients_.end()) it->second.splitNext = true;
        return ok;
    }
    if (command == "stall") {
        const std::string target = nextWord(rest);
        long long ms = 0;
        // The stall is measured from now and replaces any earlier stall for the target.
        if (target.empty() || !parseInt(nextWord(rest), ms) || ms < 0 || ms > 86400000)
            return fail("usage: stall TARGET MS (0 to 86400000)");
        for (int conn : targets(target))
            if (auto it = clients_.find(conn); it != clients_.end()) it->second.stallUntil = now + ms;
        return ok;
    }
    if (command == "price") {
        const std::string symbol = nextWord(rest);
        double price = 0;
        // !(price > 0) also rejects NaN.
        if (symbol.empty() || !parseDouble(nextWord(rest), price) || !(price > 0) || !std::isfinite(price))
            return fail("usage: price SYMBOL PRICE (PRICE > 0)");
        sim_->setPrice(symbol, price, now);
        return ok;
    }
    if (command == "walk") {
        const std::string mode = nextWord(rest);
        if (mode != "on" && mode != "off") return fail("usage: walk on|off");
        sim_->setWalking(mode == "on");
        return ok;
    }
    if (command == "ibreset" || command == "compete" || command == "restart" || command == "relogin") {
        long long ms = 0;
        const bool parsed = parseSeconds(nextWord(rest), ms);
        bool dataLost = false;
        // "--data-lost" must be all that remains after SECONDS; any other trailing text fails the
        // usage check.
        if (command == "ibreset" && rest == "--data-lost") {
            dataLost = true;
            rest.clear();
        }
        if (!parsed || !rest.empty())
            return fail("usage: " + command + " SECONDS" + (command == "ibreset" ? " [--data-lost]" : "") +
                        " (0 to 604800)");
        const EventKind kind = command == "ibreset" ? EventKind::IbReset
                               : command == "compete" ? EventKind::Compete
                               : command == "restart" ? EventKind::Restart
                                                      : EventKind::Relogin;
        startEvent(kind, ms, dataLost, now);
        return ok;
    }
    if (command == "portreset") {
        if (!rest.empty()) return fail("usage: portreset");
        startEvent(EventKind::PortReset, 0, false, now);
        return ok;
    }
    if (command == "calendar") {
        if (!calendar_) return fail("no calendar (start twsim with --day-seconds N)");
        return {calendar_->describe(now), "ok"};
    }
    if (command == "version") {
        long long v = 0;
        if (!parseInt(nextWord(rest), v) || v < 0 || v > 1000000) return fail("usage: version V");
        sim_->setServerVersion(static_cast<int>(v));
        return ok;
    }
    return fail("unknown command " + command + " (try help)");
}

// Executes every complete line in buffer and appends the replies to out; after quit the remaining
// lines stay unexecuted. A partial line longer than MAX_CONTROL_LINE is dropped with an error.
void Server::handleControlInput(std::string& buffer, std::string& out) {
    std::size_t nl;
    while (!quit_ && (nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        for (const auto& l : execute(line)) out += l + "\n";
    }
    if (buffer.size() > MAX_CONTROL_LINE) {
        buffer.clear();
        out += "error: line too long\n";
    }
}

// Returns 1 only if poll fails for a reason other than EINTR, otherwise 0 after quit.
int Server::run() {
    std::string stdoutPending;
    while (!quit_) {
        std::vector<pollfd> fds;
        // conns runs parallel to the client part of fds, which starts at fixed and ends at
        // controlStart.
        std::vector<int> conns;  // simulator connection per client pollfd
        long long now = monotonicMs();
        bool trickling = false;
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        if (controlFd_ >= 0) fds.push_back({controlFd_, POLLIN, 0});
        if (stdinOpen_) fds.push_back({STDIN_FILENO, POLLIN, 0});
        const std::size_t fixed = fds.size();
        for (auto& [conn, c] : clients_) {
            short events = 0;
            // A stalled client is neither read nor written; a closing client is no longer read but
            // still drains.
            if (now >= c.stallUntil && !c.closing) events |= POLLIN;
            if (!c.out.empty() && now >= c.stallUntil) events |= POLLOUT;
            if (!c.out.empty() && c.out.front().alone) trickling = true;
            fds.push_back({c.fd, events, 0});
            conns.push_back(conn);
        }
        const std::size_t controlStart = fds.size();
        for (auto& [fd, c] : controls_) fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});

        // poll waits at most 10 ms, or 1 ms while any client trickles, so advance and tick keep
        // running without input.
        const int timeout = trickling ? static_cast<int>(TRICKLE_PAUSE_MS) : 10;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("twsim: poll");
            return 1;
        }
        now = monotonicMs();

        for (std::size_t i = 0; i < fixed; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == listenFd_) acceptClients(now);
            else if (fds[i].fd == controlFd_) acceptControl();
            else if (fds[i].fd == STDIN_FILENO) {
                char buf[4096];
                const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n > 0) {
                    stdinBuffer_.append(buf, static_cast<std::size_t>(n));
                    handleControlInput(stdinBuffer_, stdoutPending);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    stdinOpen_ = false;  // no more control input there; keep serving
                }
            }
        }
        for (std::size_t i = fixed; i < controlStart; ++i) {
            const int conn = conns[i - fixed];
            auto it = clients_.find(conn);
            // A client dropped earlier in this pass, for example by a command from standard input,
            // is skipped.
            if (it == clients_.end() || it->second.fd != fds[i].fd) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(conn, it->second, now);
        }
        for (std::size_t i = controlStart; i < fds.size(); ++i) {
            auto it = controls_.find(fds[i].fd);
            if (it == controls_.end()) continue;
            ControlClient& cc = it->second;
            // Control input runs as soon as a line completes; its replies wait in cc.out until the
            // write phase.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = recv(cc.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    cc.in.append(buf, static_cast<std::size_t>(n));
                    handleControlInput(cc.in, cc.out);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(cc.fd);
                    controls_.erase(it);
                    continue;
                }
            }
        }

        // Simulator time and calendar events move only after all input of this pass is handled.
        sim_->advance(now);
        tick(now);

        // Writes: clients, control connections, standard output.
        std::vector<int> finished;
        for (auto& [conn, c] : clients_) {
            flushClient(c, now);
            // A closing client goes once its output is sent or its deadline passes, at once for an
            // overflowed one. Clients are dropped after the loop because dropClient erases from
            // clients_.
            if (c.closing && (c.out.empty() || now >= c.closeBy)) finished.push_back(conn);
        }
        for (int conn : finished) dropClient(conn);
        for (auto& [fd, cc] : controls_) {
            if (cc.out.empty()) continue;
            // Control replies are written without waiting; what the socket does not take stays in
            // cc.out for the next pass.
            const ssize_t n = send(fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
            if (n > 0) cc.out.erase(0, static_cast<std::size_t>(n));
        }
        // Replies to commands from standard input are flushed on every pass.
        if (!stdoutPending.empty()) {
            std::fwrite(stdoutPending.data(), 1, stdoutPending.size(), stdout);
            std::fflush(stdout);
            stdoutPending.clear();
        }
    }
    // Answer the last commands before leaving.
    std::fwrite(stdoutPending.data(), 1, stdoutPending.size(), stdout);
    std::fflush(stdout);
    // One last attempt per control connection; whatever the socket does not take is lost as run
    // returns.
    for (auto& [fd, cc] : controls_)
        if (!cc.out.empty()) (void)!send(fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
    return 0;
}

}  // namespace twsim
