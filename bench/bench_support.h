// What the end-to-end benchmarks share: a loopback listener, child
// processes, throw-away XDG folders with a settings file, and a private
// dbus-daemon for build/ordrelay --headless.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using SteadyClock = std::chrono::steady_clock;

inline long long monotonicMs(SteadyClock::time_point at = SteadyClock::now()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A listening socket on a free loopback port, whose address lands in `addr`;
// -1 (nothing left open) when that fails.
inline int listenOnLoopback(int backlog, sockaddr_in& addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The children a benchmark has started and not ended yet, so that a
// benchmark stopped from outside (Ctrl-C, timeout) takes them with it.
inline constexpr int MAX_CHILDREN = 8;
inline volatile sig_atomic_t children[MAX_CHILDREN] = {};

inline void noteChild(pid_t pid, bool alive) {
    for (auto& slot : children) {
        if (alive ? slot == 0 : slot == pid) {
            slot = alive ? pid : 0;
            return;
        }
    }
}

extern "C" inline void endChildrenAndExit(int sig) {
    for (auto& slot : children)
        if (slot > 0) kill(slot, SIGTERM);
    _exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP end the children started so far, then the benchmark.
inline void endChildrenOnSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, endChildrenAndExit);
}

// Standard input from /dev/null; standard output and error to the given
// descriptors, or /dev/null for -1.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd,
                          int stderrFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd >= 0 ? stderrFd : devnull, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (pid > 0) noteChild(pid, true);
    return pid;
}

inline void endProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    noteChild(pid, false);
}

// Throw-away HOME and XDG folders, an environment that uses them (no
// display, no session bus), and a private dbus-daemon once started.
class Sandbox {
public:
    Sandbox() {
        char pattern[] = "/tmp/ordrelay-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        for (const char* d : {"config/Ordrelay", "data", "run"}) std::filesystem::create_directories(root_ / d);
        chmod((root_ / "run").c_str(), 0700);
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_", "HOME="})
                if (v.rfind(drop, 0) == 0) v.clear();
            if (!v.empty()) env_.push_back(v);
        }
        env_.push_back("HOME=" + root_.string());
        env_.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env_.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    }
    ~Sandbox() {
        endProcess(daemon_);
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return !root_.empty(); }
    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::string>& env() const { return env_; }

    // Ordrelay.ini pointing at TWS on this machine, with `more` lines of [Settings].
    void writeSettings(int port, const std::string& more = {}) {
        std::ofstream(root_ / "config/Ordrelay/Ordrelay.ini")
            << "[Settings]\nHost=127.0.0.1\nPort=" << port << "\n" << more;
    }

    // Starts the private bus; its address (empty on failure) joins the environment.
    std::string startBus() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        daemon_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env_, fds[1]);
        close(fds[1]);
        std::string address;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(fds[0]);
        if (daemon_ <= 0 || address.empty()) return {};
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        return address;
    }

private:
    std::filesystem::path root_;
    std::vector<std::string> env_;
    pid_t daemon_ = -1;
};

// build/ordrelay beside the bench's own folder (build/bench/).
inline std::string defaultOrdrelay() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "ordrelay").string();
}

}  // namespace bench
