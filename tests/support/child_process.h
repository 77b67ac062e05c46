// Helper programs for tests that need an X server and clients beside it: a
// child process whose output is read line by line with a deadline, and an
// Xvfb on a display number it picks itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ordrelay::testing {

class ChildProcess {
public:
    // Runs argv[0] from PATH with the test's environment plus `extraEnv`
    // ("NAME=value" each, later ones win). Its standard output comes to us
    // when `captureOutput`, else it goes to /dev/null; so does its standard
    // error unless `captureError`, which joins it to the captured output.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                 bool captureOutput = true, bool captureError = false) {
        int fds[2] = {-1, -1};
        if (captureOutput && ::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (captureOutput) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        if (captureOutput && captureError) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // Its own process group, so whatever it starts goes with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
            env.push_back(extra);
        }
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (captureOutput) {
            ::close(fds[1]);
            out_ = fds[0];
        }
    }
    ~ChildProcess() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output; nothing at the end of the output or at the
    // deadline. A timeout of 0 takes only what has already arrived.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (out_ < 0) {
                if (buffer_.empty()) return std::nullopt;
                std::string rest;
                rest.swap(buffer_);
                return rest;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one contains `text`; every line read is kept in `seen`.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout, std::vector<std::string>* seen) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::optional<std::string> line = readLine(left);
            if (!line) return false;
            if (seen != nullptr) seen->push_back(*line);
            if (line->find(text) != std::string::npos) return true;
        }
    }

    // Asks the child and whatever it started to end, and reaps the child.
    // The group is signalled before the reaping, while its id is surely ours.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// An Xvfb of the test's own; name() is empty when none could be started.
class XvfbServer {
public:
    XvfbServer() : process_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"}) {
        std::optional<std::string> number = process_.readLine(std::chrono::seconds(60));
        if (number && !number->empty()) name_ = ":" + *number;
    }
    const std::string& name() const { return name_; }

private:
    ChildProcess process_;
    std::string name_;
};

}  // namespace ordrelay::testing
