// The gateway with a fake backend, for the end-to-end tests of the gateway
// with real clients. A thread of its own stands for the program's thread;
// stdin steers the fake ("position IBM 100", "fill 3", "events 5",
// "busy 1", "stall 4000", "count PlaceOrder", "holders", "quit") and stdout
// answers one line each, beside "alert ..." lines for what the journal would
// keep and "holds N"/"released N" for the holders of the object.
//   gateway_test_server --listen 127.0.0.1:0 --tokens FILE --keys FILE [...]
//   gateway_test_server --openapi           (the document, for docs/)
//   gateway_test_server token ... --tokens FILE
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/gateway_json.h"
#include "gateway/token_store.h"

namespace ordrelay {
namespace {

// Serializes stdout across the backend thread, the gateway's log callback and the main thread, so
// each answer stays one whole line; std::endl flushes it so the test reads it at once.
std::mutex outMutex;
void say(const std::string& line) {
    std::lock_guard lock(outMutex);
    std::cout << line << std::endl;
}

// Runs posted work in order on its own thread, answers calls from in-memory maps, and numbers
// every event it makes, keeping each one and publishing it to the gateway when one is set.
class FakeBackend final : public GatewayBackend {
public:
    // thread_ is the last member, so every other member is built before loop() starts touching the
    // queue.
    FakeBackend() : thread_([this] { loop(); }) {}
    ~FakeBackend() override {
        // An empty function is the stop signal: loop() runs everything queued before it, then
        // returns, so join() can finish.
        post({});
        thread_.join();
    }

    void setGateway(Gateway* g) { gateway_ = g; }

    // The queue is first in, first out, so work runs in the order it was posted.
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_one();
    }

    CallOutcome call(std::string_view method, const std::vector<AutomationValue>& args,
                     const GatewayCaller& caller) override {
        const std::string name(method);
        // Every call is counted under its name, known or not, and before any checks, so a Busy or
        // invalid PlaceOrder still counts for "count".
        ++counts_[name];
        CallOutcome out;
        const MethodSpec* m = FindAutomationMethod(method);
        // Yields argument i when it is a string, and an empty string when it is missing or of
        // another type.
        auto text = [&](std::size_t i) {
            const auto* s = i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
            return s ? *s : std::string();
        };
        if (name == "PlaceOrder") {
            // While busy, PlaceOrder takes no id and records nothing.
            if (busy_) {
                out.status = CallOutcome::Status::Busy;
                out.error = "PlaceOrder: 2048 requests are waiting for TWS's message limit (about 45 s); nothing was done, call again when fewer wait";
                return out;
            }
            if (!std::holds_alternative<std::int64_t>(args[2])) {
                out.status = CallOutcome::Status::InvalidArgs;
                out.error = "PlaceOrder: parameter 3 (Quantity) must be a number";
                return out;
            }
            // Ids count up from 1 as text: the first order is "1", the next "2"; pending_ keeps
            // each id's ticker from argument 0.
            const std::string id = std::to_string(nextId_++);
            pending_[id] = text(0);
            say("placed " + id + " " + text(0) + " " + text(1) + " " + std::to_string(std::get<std::int64_t>(args[2])) +
                " by " + caller.tokenName + " from " + caller.peerAddress);
            event(OrderReport{id, "Submitted", 0, static_cast<int>(std::get<std::int64_t>(args[2])), 0.0, ""});
            out.result = AutomationResult::ofText(id);
            return out;
        }
        if (name == "GetPositionSize") {
            // operator[] inserts 0 for an unknown ticker, so an unknown ticker answers 0.
            out.result = AutomationResult::ofLong(positions_[text(0)]);
            return out;
        }
        if (name == "IsOrderPending") {
            out.result = AutomationResult::ofBool(pending_.count(text(0)) > 0);
            return out;
        }
        if (name == "GetStatus") {
            // Pending wins over filled; an id in neither answers empty text. After "fill 3", id 3
            // answers "Filled".
            out.result = AutomationResult::ofText(pending_.count(text(0)) ? "Submitted" : filled_.count(text(0)) ? "Filled" : "");
            return out;
        }
        if (name == "CancelAllPendingOrders") {
            int n = 0;
            // Removes only the pending orders whose ticker equals argument 0; erase returns the
            // next iterator, so the walk stays valid. Two IBM orders and one MSFT order, cancelled
            // for IBM, give 2.
            for (auto it = pending_.begin(); it != pending_.end();)
                if (it->second == text(0)) {
                    it = pending_.erase(it);
                    ++n;
                } else {
                    ++it;
                }
            out.result = AutomationResult::ofLong(n);
            return out;
        }
        if (name == "IsConnected") {
            out.result = AutomationResult::ofLong(2);
            return out;
        }
        if (name == "Sleep") {
            // Blocks the calling thread for argument 0 in milliseconds and returns an empty
            // outcome.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::get<std::int64_t>(args[0])));
            return out;
        }
        // Any other method gets only the result kind its spec declares, with no value; a method
        // without a spec gets None.
        out.result.kind = m ? m->result : ResultKind::None;
        return out;
    }

    std::vector<GatewayEvent> eventsSince(std::uint64_t sequence, std::size_t limit) override {
        std::vector<GatewayEvent> out;
        // A linear scan in sequence order: after five events, eventsSince(2, 2) returns events 3
        // and 4.
        for (const auto& e : events_)
            if (e.sequence > sequence && out.size() < limit) out.push_back(e);
        return out;
    }

    // Who holds the object, on the program's thread: told as "holds N" and
    // "released N" (or "released all") in the order they come.
    void connectionHolds(std::uint64_t connection) override {
        // A set, so a connection that holds twice is listed once by "holders".
        holders_.insert(connection);
        say("holds " + std::to_string(connection));
    }
    void connectionReleased(std::uint64_t connection) override {
        holders_.erase(connection);
        say("released " + std::to_string(connection));
    }
    void allConnectionsReleased() override {
        holders_.clear();
        say("released all");
    }

    void alertDecided(const AlertRecord& a) override {
        // One line per decision, so the test can see each accepted or refused alert with its
        // token, key and detail.
        say(std::string("alert ") + (a.accepted ? "accepted " : "refused ") + a.tokenName + " " + a.key + " " + a.detail);
    }

    // A command from stdin, on the program's thread.
    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "position") {
            std::string ticker;
            int n = 0;
            in >> ticker >> n;
            positions_[ticker] = n;
            say("ok");
        } else if (verb == "fill") {
            std::string id;
            in >> id;
            // Moves the id from pending to filled even if it was never placed.
            pending_.erase(id);
            filled_.insert(id);
            say("ok");
        } else if (verb == "events") {
            int n = 0;
            in >> n;
            // Each line is a log report with its own sequence; the answer carries the last one, so
            // with 3 earlier events "events 5" answers "ok 8".
            for (int i = 0; i < n; ++i) event(LogReport{-1, 0, "line " + std::to_string(i), false});
            say("ok " + std::to_string(sequence_));
        } else if (verb == "busy") {
            in >> busy_;
            say("ok");
        } else if (verb == "stall") {
            int ms = 0;
            in >> ms;
            // Answers before sleeping, so the backend thread stays blocked for ms while posted
            // work waits in the queue.
            say("ok");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (verb == "holders") {
            std::string list;
            for (std::uint64_t h : holders_) list += " " + std::to_string(h);
            say("holders" + list);
        } else if (verb == "count") {
            std::string m;
            in >> m;
            // Reading with operator[] adds a zero entry, so a method never called answers "count
            // 0".
            say("count " + std::to_string(counts_[m]));
        } else {
            say("unknown command");
        }
    }

private:
    void event(GatewayEvent::Report what) {
        // Pre-increment makes the first sequence 1, so eventsSince(0, ...) returns everything;
        // events_ is never trimmed.
        GatewayEvent e{++sequence_, std::move(what)};
        events_.push_back(e);
        if (gateway_) gateway_->publish(e);
    }

    void loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wakeups; work runs outside the lock, so it may
                // call post() without deadlocking.
                ready_.wait(lock, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!work) return;
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    Gateway* gateway_ = nullptr;
    int nextId_ = 1;
    bool busy_ = false;
    std::uint64_t sequence_ = 0;
    std::vector<GatewayEvent> events_;
    std::map<std::string, int> positions_;
    std::map<std::string, std::string> pending_;  // id -> ticker
    std::set<std::string> filled_;
    std::map<std::string, int> counts_;
    std::set<std::uint64_t> holders_;
    std::thread thread_;
};

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The document is printed only when --openapi is the sole argument.
    if (args.size() == 1 && args[0] == "--openapi") {
        std::cout << OpenApiDocument();
        return 0;
    }
    GatewayConfig config;
    // Consumes the next argument by advancing i; a flag with no value ends the program with status
    // 2.
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= args.size()) {
            std::cerr << args[i] << " needs a value\n";
            std::exit(2);
        }
        return args[++i];
    };
    // --tokens FILE may appear anywhere among the words; every other word goes to RunTokenCommand
    // unchanged.
    if (!args.empty() && args[0] == "token") {
        std::vector<std::string> words;
        std::string file;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--tokens")
                file = value(i);
            else
                words.push_back(args[i]);
        }
        return RunTokenCommand(words, std::cout, std::cerr, file);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--listen") config.listen = value(i);
        else if (a == "--alert-listen") config.alertListen = value(i);
        else if (a == "--cert") config.certificate = value(i);
        else if (a == "--key") config.key = value(i);
        else if (a == "--trusted-proxy") config.trustedProxy = value(i);
        else if (a == "--tokens") config.tokenFile = value(i);
        else if (a == "--keys") config.alertKeyFile = value(i);
        else if (a == "--symbol") {
            const std::string s = value(i);
            // Without '=', find gives npos, and npos + 1 wraps to 0, so both key and value are the
            // whole string: "ABC" maps ABC to ABC.
            const auto eq = s.find('=');
            config.alertSymbols[s.substr(0, eq)] = s.substr(eq + 1);
        }
        else if (a == "--request-ms") config.limits.requestTime = std::chrono::milliseconds(std::stoi(value(i)));
        else if (a == "--idle-ms") config.limits.idleTime = std::chrono::milliseconds(std::stoi(value(i)));
        else if (a == "--rate") config.limits.callsPerSecond = std::stod(value(i));
        else if (a == "--backlog-bytes") config.limits.eventBacklogBytes = std::stoul(value(i));
        else if (a == "--alert-answer-ms") config.limits.alertAnswer = std::chrono::milliseconds(std::stoi(value(i)));
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    // The backend is declared before the gateway, so the gateway is destroyed first and the
    // backend's thread outlives it.
    FakeBackend backend;
    Gateway gateway(backend, config, [](const std::string& line) { say("log " + line); });
    // Set only after the gateway exists, so events made before this line are kept but not
    // published.
    backend.setGateway(&gateway);
    std::string error;
    if (!gateway.start(&error)) {
        std::cerr << error << "\n";
        // Cleared so no event reaches a gateway that failed to start and is about to be destroyed.
        backend.setGateway(nullptr);
        return 1;
    }
    // Reports the ports the gateway gives, so the test can connect even when --listen asks for
    // port 0.
    say("listening " + std::to_string(gateway.apiPort()) + " " + std::to_string(gateway.alertPort()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        // Handled on the main thread rather than posted, so it is not held up behind a stall.
        if (line == "tokens-changed") {
            gateway.tokensChanged();
            say("ok");
            continue;
        }
        // Other lines run on the backend thread in arrival order; line is captured by copy because
        // the loop variable is overwritten.
        backend.post([&backend, line] { backend.command(line); });
    }
    // The gateway stops before the pointer is cleared; the backend's destructor then runs any
    // commands still queued before its thread ends.
    gateway.stop();
    backend.setGateway(nullptr);
    return 0;
}

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) { return ordrelay::run(argc, argv); }
