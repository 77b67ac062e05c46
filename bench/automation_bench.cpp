// Latency of PlaceOrder over D-Bus until its placeOrder message has arrived
// at the simulated TWS, beside the bus's own round trip to the same process
// (org.freedesktop.DBus.Peer.Ping), both measured in the same run.
//
// The bench starts a private dbus-daemon, runs the twsim core in a thread of
// its own behind a loopback socket (so the arrival time of each placeOrder is
// read on the same clock as the call), starts build/ordrelay --headless
// against it, and calls PlaceOrder and Ping alternately from a Qt D-Bus client.
//
// Ordrelay's own share is the PlaceOrder-to-arrival time less half a Ping
// round trip (the bus's one-way part). Goal: under half a Ping round trip.
// The calls come in bursts that stay under TWS's message limit (each
// PlaceOrder is two messages), so the pacer lets every one out at once:
// what is measured is the cost of the path, not a wait for the limit.
// Arrival is read two ways: when the simulated TWS's thread has the bytes
// (which includes that thread's own wake-up, a cost of the simulator), and
// when the kernel put them into its socket (the socket's receive time stamp).
//
//   automation_bench [--orders N] [--journal both|on|off] [--rounds N] [--ordrelay PATH]
//
// With --journal both (the default) the program runs in rounds with its
// journal off and on alternately ("[Settings] Journal=0/1"), started anew for
// each round, and the two are set side by side.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "tws_server.h"
#include "twsim/request_parser.h"
#include "twsim/simulator.h"

namespace {

using bench::listenOnLoopback;
using bench::monotonicMs;
using bench::SteadyClock;

// The simulated TWS: one client, the twsim core answering the handshake and
// the account requests, and the arrival time of every placeOrder. The orders
// themselves and the open-order requests are only timed, not worked: the
// simulator's own cost per order (and its replies about every live order)
// would otherwise be measured as Ordrelay's.
class SimulatedTws final : public bench::TwsServer {
public:
    ~SimulatedTws() override { stop(); }

    struct Arrival {
        SteadyClock::time_point read;    // the simulator's thread has the bytes
        SteadyClock::time_point socket;  // the kernel queued them on its socket
    };

    // The arrival of the placeOrder for `orderId`, waiting up to `timeout`.
    bool arrival(int orderId, Arrival& at, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return arrivals_.count(orderId) != 0; })) return false;
        at = arrivals_[orderId];
        arrivals_.erase(orderId);
        return true;
    }

private:
    // The kernel's receive time (wall clock) on the steady clock: how long
    // ago it was, taken from `now`. With TCP it is the last segment's time,
    // so never earlier than the order's own.
    static SteadyClock::time_point socketTime(msghdr& msg, SteadyClock::time_point now) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec received{};
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            timespec wall{};
            clock_gettime(CLOCK_REALTIME, &wall);
            const auto ago = std::chrono::seconds(wall.tv_sec - received.tv_sec) +
                             std::chrono::nanoseconds(wall.tv_nsec - received.tv_nsec);
            if (ago.count() >= 0) return now - std::chrono::duration_cast<SteadyClock::duration>(ago);
        }
        return now;
    }

    // One client after another (the program is started again for each round).
    void serve(int fd) override {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);

        twsim::SimOptions options;
        options.pacingLimit = INT_MAX;
        twsim::Simulator sim(
            options,
            [fd](int, const std::string& bytes) {
                std::size_t done = 0;
                while (done < bytes.size()) {
                    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0) return;
                    done += static_cast<std::size_t>(n);
                }
            },
            [](int) {});
        sim.setWalking(false);
        const int conn = sim.openConnection(monotonicMs());

        std::string buffer;
        int handshakeFields = 2;  // the client's version, then its client id
        char chunk[65536];
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            iovec iov{chunk, sizeof chunk};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &msg, 0);
            const auto now = SteadyClock::now();
            const auto socketAt = socketTime(msg, now);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));

            cut(
                buffer, handshakeFields, options.serverVersion,
                [&](const char* bytes, std::size_t size) { sim.receive(conn, bytes, size, monotonicMs()); },
                [&](const twsim::Request& request, const char* bytes, std::size_t size) {
                    if (request.msgId == twsim::req::PLACE_ORDER) {
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            arrivals_[request.id] = Arrival{now, socketAt};
                        }
                        arrived_.notify_all();
                    }
                    if (request.msgId != twsim::req::PLACE_ORDER && request.msgId != twsim::req::REQ_OPEN_ORDERS &&
                        request.msgId != twsim::req::REQ_ALL_OPEN_ORDERS)
                        sim.receive(conn, bytes, size, monotonicMs());
                });
        }
        close(fd);
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::unordered_map<int, Arrival> arrivals_;
};

// The socket leg alone: one-way latency of a small write over a loopback
// TCP connection to a thread waiting in poll(), as the simulated TWS does.
// Ordrelay's share can be read with and without this leg.
std::vector<double> loopbackOneWayUs(int samples) {
    std::vector<double> out;
    sockaddr_in addr{};
    int listener = listenOnLoopback(1, addr);
    if (listener < 0) return out;
    int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
    int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SteadyClock::time_point> arrivals;
    std::thread thread([&] {
        char buf[256];
        for (int got = 0; got < samples;) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = read(reader, buf, sizeof buf);
            const auto now = SteadyClock::now();
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex);
            for (ssize_t i = 0; i < n; ++i, ++got) arrivals.push_back(now);
            cv.notify_all();
        }
    });
    for (int i = 0; i < samples; ++i) {
        const auto t0 = SteadyClock::now();
        if (write(writer, "x", 1) != 1) break;
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return arrivals.size() > static_cast<std::size_t>(i); }))
            break;
        out.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - t0).count());
    }
    close(writer);
    thread.join();
    close(reader);
    close(listener);
    return out;
}

struct Figures {
    double median = 0, p99 = 0;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Below TWS's message limit as Ordrelay keeps it (45 messages in a little
// over a second), so no call waits for the pacer.
constexpr int ORDERS_PER_WINDOW = 20;
constexpr auto WINDOW_PAUSE = std::chrono::milliseconds(1100);

// One configuration's samples, in microseconds.
struct Samples {
    std::vector<double> ping, arrival, socket, reply, own, ownAtSocket;
};

// The figures of one configuration, beside the Ping baseline of the same rounds.
void report(const char* title, const Samples& s, const Figures& tcp) {
    const Figures p = figures(s.ping), a = figures(s.arrival), r = figures(s.reply), o = figures(s.own),
                  so = figures(s.socket), os = figures(s.ownAtSocket);
    std::vector<double> deskUs;
    for (double v : s.own) deskUs.push_back(v - tcp.median);
    const Figures d = figures(deskUs);
    std::printf("%s: %zu PlaceOrder calls, each beside one Peer.Ping, %d in a window\n", title, s.ping.size(),
                ORDERS_PER_WINDOW);
    auto line = [](const char* what, const Figures& f) {
        std::printf("  %-44s median %8.1f us   p99 %8.1f us\n", what, f.median, f.p99);
    };
    line("Peer.Ping round trip (baseline)", p);
    line("PlaceOrder until placeOrder at twsim", a);
    line("PlaceOrder reply round trip", r);
    line("Ordrelay's own share (arrival - Ping/2)", o);
    line("PlaceOrder until in twsim's socket (kernel)", so);
    line("own share at the socket (socket - Ping/2)", os);
    line("loopback TCP one way (the TWS socket leg)", tcp);
    line("own share less the TWS socket leg", d);
    std::printf("  ratios to the Ping round trip (goal: own share < 0.5):\n");
    std::printf("    PlaceOrder until at twsim     median %.2f   p99 %.2f\n", a.median / p.median, a.p99 / p.p99);
    std::printf("    Ordrelay's own share          median %.2f   p99 %.2f   %s\n", o.median / p.median,
                o.p99 / p.p99, o.median / p.median < 0.5 ? "goal met" : "goal NOT met");
    std::printf("    own share at the socket       median %.2f   p99 %.2f   %s\n", os.median / p.median,
                os.p99 / p.p99, os.median / p.median < 0.5 ? "goal met" : "goal NOT met");
    std::printf("    own share less the socket leg median %.2f   p99 %.2f   %s\n", d.median / p.median,
                d.p99 / p.p99, d.median / p.median < 0.5 ? "goal met" : "goal NOT met");
}

QDBusMessage placeOrder() {
    QDBusMessage m = QDBusMessage::createMethodCall("Ordrelay.Application", "/Application", "Ordrelay.Application",
                                                    "PlaceOrder");
    // Far below the market, so nothing fills while the bench runs.
    m << QString("BENCH") << QString("BUY") << 1 << QString("LMT") << 1.0 << 0.0 << QString("DAY") << true;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int orders = 2000;
    // "both": rounds with the journal off and on, alternately; "on" or "off": that alone.
    std::string journal = "both";
    int rounds = 4;
    std::string ordrelay = bench::defaultOrdrelay();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--orders") == 0) orders = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--ordrelay") == 0) ordrelay = argv[i + 1];
        if (std::strcmp(argv[i], "--journal") == 0) journal = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (journal != "both" && journal != "on" && journal != "off") {
        std::fprintf(stderr, "automation_bench: --journal takes both, on or off\n");
        return 2;
    }
    if (access(ordrelay.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "automation_bench: no program at %s (build the ordrelay target)\n", ordrelay.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    bench::Sandbox sandbox;
    SimulatedTws tws;
    if (!sandbox.ok() || !tws.start()) {
        std::fprintf(stderr, "automation_bench: cannot set up (temporary folder, loopback)\n");
        return 1;
    }
    const std::string address = sandbox.startBus();
    if (address.empty()) {
        std::fprintf(stderr, "automation_bench: cannot start dbus-daemon\n");
        tws.stop();
        return 1;
    }

    // The rounds: off and on alternately, so the machine's drift falls on both.
    std::vector<bool> journalOn;
    for (int i = 0; i < (journal == "both" ? 2 * rounds : rounds); ++i)
        journalOn.push_back(journal == "both" ? i % 2 == 1 : journal == "on");
    const int perRound = std::max(1, orders / static_cast<int>(journalOn.size()));

    int status = 1;
    pid_t program = -1;
    {
        QCoreApplication app(argc, argv);
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), "bench");
        auto fail = [&](const char* why) {
            std::fprintf(stderr, "automation_bench: %s\n", why);
            return false;
        };
        Samples samples[2];  // [journal on]
        auto round = [&](bool on) -> bool {
            if (!bus.isConnected()) return fail("cannot connect to the private bus");
            sandbox.writeSettings(tws.port(), std::string("Journal=") + (on ? "1" : "0") + "\n");
            program = bench::spawnProcess({ordrelay, "--headless"}, sandbox.env(), -1);
            const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
            auto isConnected = [&] {
                QDBusMessage m = QDBusMessage::createMethodCall("Ordrelay.Application", "/Application",
                                                                "Ordrelay.Application", "IsConnected");
                QDBusMessage r = bus.call(m, QDBus::Block, 2000);
                return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).toInt() : -1;
            };
            // Calls only once the program owns the name: a call before that
            // would have the bus start another one through the activation file.
            auto registered = [&] { return bus.interface()->isServiceRegistered("Ordrelay.Application").value(); };
            while (!registered() || isConnected() < 2) {
                if (SteadyClock::now() > deadline) return fail("ordrelay did not connect to the simulated TWS");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const QDBusMessage ping = QDBusMessage::createMethodCall("Ordrelay.Application", "/Application",
                                                                     "org.freedesktop.DBus.Peer", "Ping");
            const QDBusMessage place = placeOrder();
            Samples& s = samples[on ? 1 : 0];
            const int warmUp = std::min(100, perRound);
            auto burstStart = SteadyClock::now();
            for (int i = 0; i < warmUp + perRound; ++i) {
                // 20 orders (40 messages, and room for a refresh of the
                // supervisor's) in a window, then the next window.
                if (i > 0 && i % ORDERS_PER_WINDOW == 0) {
                    std::this_thread::sleep_until(burstStart + WINDOW_PAUSE);
                    burstStart = SteadyClock::now();
                }
                auto t0 = SteadyClock::now();
                QDBusMessage pong = bus.call(ping, QDBus::Block, 5000);
                auto t1 = SteadyClock::now();
                if (pong.type() != QDBusMessage::ReplyMessage) return fail("Ping failed");

                auto t2 = SteadyClock::now();
                QDBusMessage reply = bus.call(place, QDBus::Block, 5000);
                auto t3 = SteadyClock::now();
                if (reply.type() != QDBusMessage::ReplyMessage) return fail("PlaceOrder failed");
                SimulatedTws::Arrival at;
                if (!tws.arrival(reply.arguments().value(0).toString().toInt(), at, std::chrono::seconds(5)))
                    return fail("a placeOrder never arrived");
                if (i < warmUp) continue;
                using us = std::chrono::duration<double, std::micro>;
                const double pingUs = us(t1 - t0).count();
                s.ping.push_back(pingUs);
                s.reply.push_back(us(t3 - t2).count());
                s.arrival.push_back(us(at.read - t2).count());
                s.socket.push_back(us(at.socket - t2).count());
                s.own.push_back(s.arrival.back() - pingUs / 2);
                s.ownAtSocket.push_back(s.socket.back() - pingUs / 2);
            }
            bench::endProcess(program);
            program = -1;
            const auto gone = SteadyClock::now() + std::chrono::seconds(30);
            while (registered()) {
                if (SteadyClock::now() > gone) return fail("the name stayed owned");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return true;
        };
        bool ok = true;
        for (std::size_t i = 0; ok && i < journalOn.size(); ++i) ok = round(journalOn[i]);
        if (ok) {
            const Figures tcp = figures(loopbackOneWayUs(orders));
            if (!samples[0].ping.empty()) report("automation_bench, journal off", samples[0], tcp);
            if (!samples[1].ping.empty()) report("automation_bench, journal on", samples[1], tcp);
            if (!samples[0].ping.empty() && !samples[1].ping.empty()) {
                const Figures o0 = figures(samples[0].own), o1 = figures(samples[1].own);
                const Figures p0 = figures(samples[0].ping), p1 = figures(samples[1].ping);
                const Figures r0 = figures(samples[0].reply), r1 = figures(samples[1].reply);
                const double share0 = o0.median / p0.median, share1 = o1.median / p1.median;
                std::printf("journal on / off (goal: own share at most 1.1):\n");
                std::printf("  own share, as a share of its Ping   %.2f / %.2f = %.2f   %s\n", share1, share0,
                            share1 / share0, share1 / share0 <= 1.1 ? "goal met" : "goal NOT met");
                std::printf("  own share, median                   %.1f / %.1f us = %.2f\n", o1.median, o0.median,
                            o1.median / o0.median);
                std::printf("  PlaceOrder reply round trip, median %.1f / %.1f us = %.2f (the id is on disk "
                            "before the reply)\n",
                            r1.median, r0.median, r1.median / r0.median);
            }
        }
        status = ok ? 0 : 1;
        QDBusConnection::disconnectFromBus("bench");
    }
    if (program > 0) bench::endProcess(program);
    tws.stop();
    return status;
}
