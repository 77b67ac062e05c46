// PANIC under TWS's message limit: CancelAllPendingOrders, then
// CloseAllOpenPositions (what the PANIC command does), with 1,000 positions
// and 1,000 working orders, against the twsim core at its default limit of
// 50 requests a second, through build/ordrelay --headless at its default
// MaxRate. New orders are halted first (the guard's Halt), and three
// scripts poll GetStatus as fast as the bus answers them all the while.
//
// Goals: no request refused, no position left, no order left working, and
// the time from the PANIC to the last request it needed at most 1.0 times
// the pacer's floor (those messages at MaxRate per pacing window, which is a
// little over a second): the pollers and the halt cost the pacer nothing.
// Also: how many messages the merging of the open-orders refreshes saved,
// and the most requests TWS read within one second.
//
// The simulated TWS runs in a thread of its own behind a loopback socket, so
// the arrival of every request is read on the same clock as the calls. It
// counts a request against its limit when it reads it, as build/twsim does.
// Progress goes to standard error; the set-up takes about two minutes.
//
//   panic_bench [--positions N] [--orders N] [--pollers N] [--ordrelay PATH]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "protocol/paced_tws_client.h"
#include "tws_server.h"
#include "twsim/request_parser.h"
#include "twsim/simulator.h"

namespace {

using bench::SteadyClock;

// The twsim core behind one loopback connection, answering everything as
// build/twsim does, with every request's arrival time and kind kept.
class SimulatedTws final : public bench::TwsServer {
public:
    struct Arrival {
        int msgId;
        SteadyClock::time_point at;
    };

    ~SimulatedTws() override { stop(); }

    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> lock(arrivalsMutex_);
        return arrivals_;
    }
    std::size_t arrivalCount() {
        std::lock_guard<std::mutex> lock(arrivalsMutex_);
        return arrivals_.size();
    }
    int refused() const { return refused_; }
    // Live orders and open positions in the book. Reading the book holds the
    // simulated TWS back for a while (tens of milliseconds for thousands of
    // lines), and a read held back crowds two windows' requests into one at
    // the far end: not while requests are being timed.
    void book(int& liveOrders, int& openPositions) {
        std::lock_guard<std::mutex> lock(mutex_);
        liveOrders = openPositions = 0;
        if (!sim_) return;
        for (const std::string& line : sim_->bookLines()) {
            std::istringstream in(line);
            std::string kind, a, b, c, d;
            in >> kind;
            if (kind == "order") {
                in >> a >> b >> c;  // client id, order id, status
                if (c == "Submitted" || c == "Inactive") ++liveOrders;
            } else if (kind == "position") {
                in >> a >> b >> c >> d;  // account, symbol, type, quantity
                if (d != "0") ++openPositions;
            }
        }
    }

private:
    // The one client, the program, with the book it builds kept for book().
    void serve(int fd) override {
        if (sim_) {
            close(fd);
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The simulated TWS stands for a program of its own: the bench's
        // pollers beside it on the same cores must not put its reads off
        // (a read put off crowds two windows' requests into one second).
        // Without the right to that, the figures below say how late it read.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) != 0)
            std::fprintf(stderr, "panic_bench: the simulated TWS runs at ordinary priority (%s)\n",
                         std::strerror(errno));

        twsim::SimOptions options;  // the default limit of 50 a second
        options.tickMs = 50;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sim_ = std::make_unique<twsim::Simulator>(
                options,
                [this, fd](int, const std::string& bytes) {
                    if (bytes.find(twsim::texts::PACING) != std::string::npos) ++refused_;
                    std::size_t done = 0;
                    while (done < bytes.size()) {
                        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                        if (n <= 0) return;
                        done += static_cast<std::size_t>(n);
                    }
                },
                [](int) {});
            conn_ = sim_->openConnection(bench::monotonicMs());
        }

        std::string buffer;
        int handshakeFields = 2;  // the client's version, then its client id
        char chunk[65536];
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, 10);
            std::lock_guard<std::mutex> lock(mutex_);
            sim_->advance(bench::monotonicMs());
            if (ready <= 0) continue;
            ssize_t n = read(fd, chunk, sizeof chunk);
            // Everything one read takes in arrived by then, and twsim counts
            // it at that time, as build/twsim does: not at the moment its
            // turn comes among the others, which the simulated TWS's own
            // work (and a busy machine) would put off.
            const auto now = SteadyClock::now();
            const long long nowMs = bench::monotonicMs(now);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            cut(
                buffer, handshakeFields, options.serverVersion,
                [&](const char* bytes, std::size_t size) { sim_->receive(conn_, bytes, size, nowMs); },
                [&](const twsim::Request& request, const char* bytes, std::size_t size) {
                    {
                        std::lock_guard<std::mutex> arrivalsLock(arrivalsMutex_);
                        arrivals_.push_back({request.msgId, now});
                    }
                    sim_->receive(conn_, bytes, size, nowMs);
                });
        }
        close(fd);
    }

    std::atomic<int> refused_{0};
    std::mutex mutex_;  // the simulator
    std::unique_ptr<twsim::Simulator> sim_;
    int conn_ = 0;
    std::mutex arrivalsMutex_;
    std::vector<Arrival> arrivals_;
};

QDBusMessage method(const char* name) {
    return QDBusMessage::createMethodCall("Ordrelay.Application", "/Application", "Ordrelay.Application", name);
}

QDBusMessage control(const char* name) {
    return QDBusMessage::createMethodCall("Ordrelay.Application", "/Application", "Ordrelay.Control", name);
}

// A script that asks for an order's status as fast as it is answered, on a
// bus connection and a thread of its own, until told to stop.
class Poller {
public:
    Poller(const std::string& address, int index, QString orderId) {
        thread_ = std::thread([this, address, index, orderId] {
            const QString name = QString("poller%1").arg(index);
            {
                QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
                QDBusMessage m = method("GetStatus");
                m << orderId << QVariant::fromValue(QDBusVariant(QVariant(true)));
                while (!stop_.load(std::memory_order_relaxed)) {
                    const QDBusMessage r = bus.call(m, QDBus::Block, 20000);
                    if (r.type() == QDBusMessage::ReplyMessage) ++calls_;
                    else ++failed_;
                }
            }
            QDBusConnection::disconnectFromBus(name);
        });
    }
    ~Poller() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long calls() const { return calls_; }
    long failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0}, failed_{0};
    std::thread thread_;
};

QDBusMessage placeOrder(const QString& ticker, int quantity, const QString& type, double limit) {
    QDBusMessage m = method("PlaceOrder");
    m << ticker << QString("BUY") << quantity << type << limit << 0.0 << QString("DAY") << true;
    return m;
}

int countItems(const QString& list) { return list.isEmpty() ? 0 : static_cast<int>(list.count(',')) + 1; }

// The most arrivals within any span of `span`, ends included in the span's
// start and not in its end, as TWS counts them.
template <typename Arrivals>
int densest(const Arrivals& a, SteadyClock::duration span) {
    int most = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        while (a[first].at + span <= a[i].at) ++first;
        most = std::max(most, static_cast<int>(i - first + 1));
    }
    return most;
}

int countInFile(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int positions = 1000, working = 1000, pollerCount = 3;
    std::string ordrelay = bench::defaultOrdrelay();
    for (int i = 1; i < argc; i += 2) {
        const bool known = i + 1 < argc && (std::strcmp(argv[i], "--positions") == 0 ||
                                            std::strcmp(argv[i], "--orders") == 0 ||
                                            std::strcmp(argv[i], "--pollers") == 0 ||
                                            std::strcmp(argv[i], "--ordrelay") == 0);
        if (!known) {
            std::fprintf(stderr, "usage: panic_bench [--positions N] [--orders N] [--pollers N] [--ordrelay PATH]\n");
            return 2;
        }
        if (std::strcmp(argv[i], "--positions") == 0) positions = std::clamp(std::atoi(argv[i + 1]), 1, 9999);
        if (std::strcmp(argv[i], "--orders") == 0) working = std::clamp(std::atoi(argv[i + 1]), 1, 9999);
        if (std::strcmp(argv[i], "--pollers") == 0) pollerCount = std::clamp(std::atoi(argv[i + 1]), 0, 64);
        if (std::strcmp(argv[i], "--ordrelay") == 0) ordrelay = argv[i + 1];
    }
    if (access(ordrelay.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "panic_bench: no program at %s (build the ordrelay target)\n", ordrelay.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    bench::endChildrenOnSignals();
    const int maxRate = 45;  // Ordrelay's default MaxRate

    bench::Sandbox sandbox;
    SimulatedTws tws;
    if (!sandbox.ok() || !tws.start()) {
        std::fprintf(stderr, "panic_bench: cannot set up (temporary folder, loopback)\n");
        return 1;
    }
    sandbox.writeSettings(tws.port());
    const std::string address = sandbox.startBus();
    if (address.empty()) {
        std::fprintf(stderr, "panic_bench: cannot start dbus-daemon\n");
        tws.stop();
        return 1;
    }
    // The log (on standard error with --headless) says how many refreshes were merged.
    const std::string logPath = (sandbox.root() / "ordrelay.log").string();
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t program = bench::spawnProcess({ordrelay, "--headless"}, sandbox.env(), -1, logFd);
    close(logFd);

    int status = 1;
    {
        QCoreApplication app(argc, argv);
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), "bench");
        auto fail = [&](const char* why) {
            std::fprintf(stderr, "panic_bench: %s\n", why);
            return false;
        };
        auto call = [&](const QDBusMessage& m) {
            QDBusMessage r = bus.call(m, QDBus::Block, 20000);
            return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0) : QVariant();
        };
        auto waitFor = [&](auto done, int seconds) {
            const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
            while (!done()) {
                if (SteadyClock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return true;
        };
        auto run = [&]() -> bool {
            if (!bus.isConnected()) return fail("cannot connect to the private bus");
            if (!waitFor([&] { return call(method("IsConnected")).toInt() >= 2; }, 20))
                return fail("ordrelay did not connect to the simulated TWS");

            // The book, built through Ordrelay as a script would: market orders
            // that fill at once, and limit orders far below the market.
            QString lastId;
            const int rows = std::max(positions, working);
            std::fprintf(stderr, "panic_bench: building the book through ordrelay (%d orders at MaxRate: about %.0f s)\n",
                         positions + working, 2.0 * (positions + working) / maxRate);
            for (int i = 0; i < rows; ++i) {
                if (i < positions) call(placeOrder(QString("P%1").arg(i, 4, 10, QChar('0')), 100, "MKT", 0.0));
                if (i < working) lastId = call(placeOrder(QString("W%1").arg(i, 4, 10, QChar('0')), 10, "LMT", 1.0)).toString();
                if ((i + 1) % 250 == 0 && i + 1 < rows)
                    std::fprintf(stderr, "panic_bench:   %d of %d rows placed\n", i + 1, rows);
            }
            int live = 0, open = 0;
            // Not while requests are timed: see book().
            auto bookIs = [&](int wantLive, int wantOpen) {
                tws.book(live, open);
                return live == wantLive && open == wantOpen;
            };
            auto waitForBook = [&](int wantLive, int wantOpen, int seconds) {
                const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
                while (!bookIs(wantLive, wantOpen)) {
                    if (SteadyClock::now() > deadline) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
                return true;
            };
            if (!waitForBook(working, positions, 300)) return fail("the book was not built");
            if (!waitFor([&] {
                    return countItems(call(method("GetPositionList")).toString()) == positions &&
                           countItems(call(method("GetPendingList") << 0 << QString()).toString()) == working;
                }, 60))
                return fail("ordrelay's tables do not show the book");
            // Let the window empty: nothing but the every-other-second refresh for a while.
            if (!waitFor([&] {
                    const auto a = tws.arrivals();
                    int recent = 0;
                    const auto since = SteadyClock::now() - std::chrono::milliseconds(1500);
                    for (auto it = a.rbegin(); it != a.rend() && it->at > since; ++it) ++recent;
                    return recent <= 1;
                }, 60))
                return fail("the set-up requests did not drain");
            if (tws.refused() > 0)
                std::fprintf(stderr, "panic_bench: the simulated TWS refused %d requests during the set-up\n",
                             tws.refused());

            // Halted: new orders are refused, the way out still goes.
            if (bus.call(control("Halt") << QString("panic bench"), QDBus::Block, 20000).type() !=
                QDBusMessage::ReplyMessage)
                return fail("Halt failed");
            QDBusMessage opening = placeOrder("X0001", 1, "LMT", 1.0);
            if (bus.call(opening, QDBus::Block, 20000).errorName() != "Ordrelay.Error.Halted")
                return fail("an opening order went while halted");
            std::vector<std::unique_ptr<Poller>> pollers;
            for (int i = 0; i < pollerCount; ++i) pollers.push_back(std::make_unique<Poller>(address, i, lastId));
            if (pollerCount > 0 && !waitFor([&] {
                    for (const auto& p : pollers)
                        if (p->calls() == 0) return false;
                    return true;
                }, 20))
                return fail("the pollers got no answer");

            std::fprintf(stderr, "panic_bench: PANIC (%d messages at MaxRate: about %.0f s)\n", positions + working,
                         static_cast<double>(positions + working) / maxRate);
            const int endedBefore = countInFile(logPath, "Pacing ended");
            const std::size_t before = tws.arrivalCount();
            const int refusedBefore = tws.refused();
            const auto t0 = SteadyClock::now();
            const int cancelled = call(method("CancelAllPendingOrders")).toInt();
            const auto t1 = SteadyClock::now();
            const int closed = call(method("CloseAllOpenPositions")).toInt();
            const auto t2 = SteadyClock::now();
            if (cancelled != working || closed != positions) return fail("the PANIC calls counted other rows");
            // Every request of the PANIC has reached TWS when each row's has
            // and the refresh after the last of them has too. Requests refused
            // by TWS arrived all the same: the program stopping short is what
            // the time-out is for.
            const auto panicArrived = [&] {
                const std::vector<SimulatedTws::Arrival> all = tws.arrivals();
                int cancels = 0, places = 0;
                bool refreshAfter = false;
                for (std::size_t i = before; i < all.size(); ++i) {
                    const int id = all[i].msgId;
                    if (id == twsim::req::CANCEL_ORDER) ++cancels;
                    if (id == twsim::req::PLACE_ORDER) ++places;
                    if (id == twsim::req::CANCEL_ORDER || id == twsim::req::PLACE_ORDER) refreshAfter = false;
                    if (id == twsim::req::REQ_OPEN_ORDERS) refreshAfter = true;
                }
                return cancels >= working && places >= positions && refreshAfter;
            };
            const int panicSeconds = 60 + 3 * (positions + working) / maxRate;
            const bool arrived = waitFor(panicArrived, panicSeconds);
            const auto tArrived = SteadyClock::now();
            long polls = 0, pollsFailed = 0;
            for (auto& p : pollers) {
                p->stop();
                polls += p->calls();
                pollsFailed += p->failed();
            }
            if (!arrived) std::fprintf(stderr, "panic_bench: the PANIC's requests did not all reach TWS\n");
            // Refused closing orders leave their positions open for good.
            const bool emptied = waitForBook(0, 0, tws.refused() > refusedBefore ? 5 : 60);
            // The log line that ends the pacing episode says how many refreshes were merged.
            waitFor([&] { return countInFile(logPath, "Pacing ended") > endedBefore; }, 10);

            // The PANIC's messages end with the open-orders refresh that
            // follows its last order request.
            const std::vector<SimulatedTws::Arrival> all = tws.arrivals();
            std::vector<SimulatedTws::Arrival> a(all.begin() + static_cast<long>(before), all.end());
            std::size_t lastOrder = 0, end = 0;
            int cancels = 0, places = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (a[i].msgId == twsim::req::CANCEL_ORDER) ++cancels;
                if (a[i].msgId == twsim::req::PLACE_ORDER) ++places;
                if (a[i].msgId == twsim::req::CANCEL_ORDER || a[i].msgId == twsim::req::PLACE_ORDER) lastOrder = i;
            }
            end = lastOrder;
            for (std::size_t i = lastOrder; i < a.size(); ++i) {
                if (a[i].msgId == twsim::req::REQ_OPEN_ORDERS) {
                    end = i;
                    break;
                }
            }
            int refreshes = 0, others = 0;
            for (std::size_t i = 0; i <= end && i < a.size(); ++i) {
                if (a[i].msgId == twsim::req::REQ_OPEN_ORDERS) ++refreshes;
                else if (a[i].msgId != twsim::req::CANCEL_ORDER && a[i].msgId != twsim::req::PLACE_ORDER) ++others;
            }
            const int messages = static_cast<int>(end + 1);
            using seconds = std::chrono::duration<double>;
            const double took = a.empty() ? 0.0 : seconds(a[end].at - t0).count();
            // The pacer's floor: MaxRate messages per window, and the window is
            // a little over a second so TWS never counts one too many.
            const double window = seconds(ordrelay::PacedTwsClient::WINDOW).count();
            const double floor = static_cast<double>(messages) * window / maxRate;
            const double perSecond = static_cast<double>(messages) / maxRate;

            // The desk asked for one open-orders refresh after every order it placed.
            int merged = -1;
            std::ifstream log(logPath);
            std::string line;
            static const std::regex ended(R"(Pacing ended: (\d+) requests? waited, (\d+) refresh requests? merged)");
            std::smatch m;
            while (std::getline(log, line))
                if (std::regex_search(line, m, ended)) merged = std::stoi(m[2]);
            tws.book(live, open);

            std::printf("panic_bench: PANIC (CancelAllPendingOrders, then CloseAllOpenPositions) with %d positions "
                        "and %d working orders, halted, %d pollers, MaxRate %d, simulated TWS limit 50\n",
                        positions, working, pollerCount, maxRate);
            const double pollSeconds = seconds(tArrived - t0).count();
            std::printf("  GetStatus calls by the pollers          %8ld (%.0f a second; %ld failed)\n", polls,
                        pollSeconds > 0 ? static_cast<double>(polls) / pollSeconds : 0.0, pollsFailed);
            std::printf("  calls returned after                    %8.3f s and %8.3f s\n", seconds(t1 - t0).count(),
                        seconds(t2 - t0).count());
            std::printf("  messages the PANIC needed               %8d (cancel %d, place %d, open orders %d, "
                        "other %d)\n",
                        messages, cancels, places, refreshes, others);
            std::printf("  PANIC to its last request at TWS        %8.3f s\n", took);
            std::printf("  floor (messages x %.2f s / MaxRate)      %8.3f s\n", window, floor);
            std::printf("  messages / MaxRate a second             %8.3f s (%.3fx of it)\n", perSecond,
                        perSecond > 0 ? took / perSecond : 0.0);
            std::printf("  refresh requests merged (messages saved)%8d (%d asked for, %d sent)\n", places - refreshes,
                        places, refreshes);
            std::printf("  refreshes merged as the log says        %8d\n", merged);
            std::printf("  most requests TWS read within 1 s       %8d\n", densest(a, std::chrono::milliseconds(1000)));
            std::printf("  refused by TWS (error 100)              %8d (during the set-up %d)\n",
                        tws.refused() - refusedBefore, refusedBefore);
            std::printf("  left: positions %d, working orders %d%s\n", open, live,
                        emptied ? "" : " (gave up waiting)");
            const double ratio = floor > 0 ? took / floor : 0.0;
            const bool met = arrived && ratio <= 1.0 && tws.refused() == 0 && open == 0 && live == 0 && pollsFailed == 0;
            std::printf("ratio to the floor (goal <= 1.0): %.3f   saved / needed: %.3f   %s\n", ratio,
                        static_cast<double>(places - refreshes) / messages, met ? "goals met" : "goals NOT met");
            return true;
        };
        status = run() ? 0 : 1;
        QDBusConnection::disconnectFromBus("bench");
    }
    bench::endProcess(program);
    tws.stop();
    return status;
}
