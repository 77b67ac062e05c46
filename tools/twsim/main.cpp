// twsim: a paper-trading TWS on 127.0.0.1 for the demo and the tests.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twsim/control.h"
#include "twsim/server.h"

namespace {

// Prints the option reference followed by every line of controlHelp, so one --help output
// documents both the command line and the control commands.
void usage(std::FILE* to) {
    std::fputs(
        "Usage: twsim [options]\n"
        "A paper-trading TWS simulator. Listens on 127.0.0.1; the first line of standard\n"
        "output is the port number alone.\n"
        "\n"
        "  --port N            client port (default 0: any free port)\n"
        "  --server-version V  server version announced in the handshake (default 39)\n"
        "  --accounts A,B,...  managed accounts (default DU1234567)\n"
        "  --seed S            seed of the market's random walk (default 1)\n"
        "  --fill-delay-ms D   time an order works before it can fill (default 0)\n"
        "  --part-size N       largest quantity of one fill (default 500)\n"
        "  --tick-ms N         interval of the market's steps (default 200)\n"
        "  --max-rate N        requests per second and client before error 100 (default 50)\n"
        "  --close-after-refusals N\n"
        "                      close a connection after more than N requests refused for\n"
        "                      the rate within 5 s, as TWS does (default 0: never)\n"
        "  --update-ms N       also send subscribed accounts every N ms (default 0: only\n"
        "                      after fills)\n"
        "  --control-port N    also take control commands on 127.0.0.1:N (0: any free\n"
        "                      port; the second output line is then \"control <port>\")\n"
        "  --no-stdin          do not read control commands from standard input\n"
        "  --day-seconds N     run a day at IB in N seconds: IB's servers reset every night,\n"
        "                      TWS restarts every morning and needs a fresh login on\n"
        "                      Sundays (default: no calendar)\n"
        "  --help              this text\n"
        "\n",
        to);
    for (const auto& line : twsim::controlHelp()) std::fprintf(to, "%s\n", line.c_str());
}

// Accepts only a whole base-10 number in [low, high]. Null or empty text, trailing characters as
// in "12x", and values strtoll reports as out of range all fail, while strtoll lets leading blanks
// and a sign through. out is written even on failure.
bool number(const char* text, long long low, long long high, long long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoll sets errno only on error, so a stale value from earlier calls must be cleared first.
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    // Ignored so that writing to a socket whose peer has closed fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    twsim::ServerOptions options;
    // Each option except --help and --no-stdin consumes the next argument as its value, and later
    // options override earlier ones.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--no-stdin") {
            options.controlOnStdin = false;
            continue;
        }
        // This is null when the option is last. number and the --accounts check both reject null,
        // so a missing value gives the same "needs" message.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long long n = 0;
        // Exit status 2 marks a bad command line, and 1 a failed start.
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "twsim: %s needs %s\n", arg.c_str(), what);
            return 2;
        };
        if (arg == "--port") {
            if (!number(value, 0, 65535, n)) return bad("a port from 0 to 65535");
            options.port = static_cast<int>(n);
        } else if (arg == "--control-port") {
            if (!number(value, 0, 65535, n)) return bad("a port from 0 to 65535");
            options.controlPort = static_cast<int>(n);
        } else if (arg == "--server-version") {
            if (!number(value, 0, 1000000, n)) return bad("a version number");
            options.sim.serverVersion = static_cast<int>(n);
        } else if (arg == "--seed") {
            if (!number(value, 0, 0x7fffffffffffffffLL, n)) return bad("a non-negative integer");
            options.sim.seed = static_cast<std::uint64_t>(n);
        } else if (arg == "--fill-delay-ms") {
            // The caps of 86400000 keep these millisecond values within int.
            if (!number(value, 0, 86400000, n)) return bad("milliseconds (0 or more)");
            options.sim.fillDelayMs = static_cast<int>(n);
        } else if (arg == "--part-size") {
            if (!number(value, 1, 2147483647, n)) return bad("a quantity of 1 or more");
            options.sim.partSize = static_cast<int>(n);
        } else if (arg == "--tick-ms") {
            if (!number(value, 1, 86400000, n)) return bad("milliseconds (1 or more)");
            options.sim.tickMs = static_cast<int>(n);
        } else if (arg == "--max-rate") {
            if (!number(value, 1, 1000000, n)) return bad("a number of requests of 1 or more");
            options.sim.pacingLimit = static_cast<int>(n);
        } else if (arg == "--close-after-refusals") {
            if (!number(value, 0, 1000000, n)) return bad("a number of refusals (0 or more)");
            options.sim.closeAfterRefusals = static_cast<int>(n);
        } else if (arg == "--update-ms") {
            if (!number(value, 0, 86400000, n)) return bad("milliseconds (0 or more)");
            options.sim.accountUpdateMs = static_cast<int>(n);
        } else if (arg == "--day-seconds") {
            if (!number(value, 1, 86400, n)) return bad("seconds from 1 to 86400");
            // The range of 1 to 86400 seconds makes the real day 1000 to 86400000 ms, so 60 means
            // a simulated day passes in one real minute.
            options.dayMs = n * 1000;
        } else if (arg == "--accounts") {
            if (!value || !*value) return bad("a comma-separated list of accounts");
            options.sim.accounts.clear();
            std::string list = value, item;
            // Using <= visits the segment after the last comma. Empty segments are dropped, so
            // "A,,B," gives A and B, and a list of only commas is refused below.
            for (std::size_t start = 0; start <= list.size();) {
                std::size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                item = list.substr(start, comma - start);
                if (!item.empty()) options.sim.accounts.push_back(item);
                start = comma + 1;
            }
            if (options.sim.accounts.empty()) return bad("a comma-separated list of accounts");
        } else {
            std::fprintf(stderr, "twsim: unknown option %s (try --help)\n", arg.c_str());
            return 2;
        }
        // Skips the value just used.
        ++i;
    }

    twsim::Server server(options);
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "twsim: %s\n", error.c_str());
        return 1;
    }
    // Printed only after start has succeeded, so a reader of the first line gets the port in use
    // even when --port 0 left the choice to the system.
    std::printf("%d\n", server.port());
    // A control port is announced as the second line only when it is 0 or more.
    if (server.controlPort() >= 0) std::printf("control %d\n", server.controlPort());
    // Standard output is fully buffered when it is a pipe. Without this flush, a parent process
    // would not see the port lines until the buffer filled or the process exited.
    std::fflush(stdout);
    // The result of run becomes the process's exit status.
    return server.run();
}
