// TWS's connection prompt as a real Java runtime shows it: a Swing dialog
// (tws_prompt/Dialog.java) under Xvfb, next to a Java frame and a dialog of
// another program that carry TWS's first title and must stay untouched.
// Without a window manager the running program finds the dialog and says
// in its log that it could not answer it; with openbox the acceptor's
// search presses the dialog's default button.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/prompt_acceptor.h"
#include "support/child_process.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ordrelay {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The decoys carry the title that is searched first, so a search that took
// a frame or another program's dialog would stop at one of them.
constexpr const char* PROMPT_TITLE = "IB Trader Workstation";
constexpr const char* DECOY_TITLE = "Trader Workstation";
// Generous: a JVM that compiles its source first is slow on a loaded machine.
constexpr auto SLOW_START = 180s;

class TwsPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.name().empty()) << "Xvfb did not start";
        display_ = XOpenDisplay(xvfb_.name().c_str());
        ASSERT_NE(display_, nullptr);
        root_ = DefaultRootWindow(display_);
        returnKey_ = XKeysymToKeycode(display_, XK_Return);
        // Every wait below wakes on these: windows mapped, root properties set.
        XSelectInput(display_, root_, SubstructureNotifyMask | PropertyChangeMask);
        char folder[] = "/tmp/ordrelay-prompt-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::vector<unsigned long> rootList(const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        if (XGetWindowProperty(display_, root_, atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) items.assign(reinterpret_cast<unsigned long*>(data),
                                           reinterpret_cast<unsigned long*>(data) + count);
            XFree(data);
        }
        return items;
    }

    std::string title(Window w) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, w, &name) != 0 && name != nullptr) {
            text = name;
            XFree(name);
        }
        return text;
    }

    // A viewable window with this title, at most two levels below the root.
    Window findViewable(Window in, const std::string& wanted, int depth = 1) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, in, &root, &parent, &children, &count) == 0) return 0;
        std::vector<Window> list(children, children + count);
        if (children != nullptr) XFree(children);
        for (Window w : list) {
            XWindowAttributes attributes{};
            if (title(w) == wanted && XGetWindowAttributes(display_, w, &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                return w;
            }
            if (depth < 3) {
                if (Window found = findViewable(w, wanted, depth + 1)) return found;
            }
        }
        return 0;
    }

    // Waits, on X events, until `condition` holds.
    bool waitOnX(const std::function<bool()>& condition, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
            }
            if (condition()) return true;
            // The condition's own requests may have read events into Xlib's
            // queue: the socket then stays quiet, and a poll would sleep
            // through them until the deadline.
            if (XEventsQueued(display_, QueuedAlready) > 0) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // A dialog with TWS's first title, of this test program (not Java).
    Window makeForeignDialog() {
        Window w = XCreateSimpleWindow(display_, root_, 380, 20, 200, 100, 0, 0, 0);
        XStoreName(display_, w, DECOY_TITLE);
        XSetTransientForHint(display_, w, root_);
        Atom dialogType = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dialogType), 1);
        long pid = ::getpid();
        XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        XTextProperty machine{};
        char* hostPointer = host;
        XStringListToTextProperty(&hostPointer, 1, &machine);
        XSetWMClientMachine(display_, w, &machine);
        XFree(machine.value);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(display_, w, &hints);
        XSelectInput(display_, w, KeyPressMask | KeyReleaseMask);
        XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    std::string keysOn(Window w) {
        XSync(display_, False);
        std::string seen;
        XEvent event;
        while (XCheckWindowEvent(display_, w, KeyPressMask | KeyReleaseMask, &event)) {
            if (event.xkey.keycode == returnKey_) seen += event.type == KeyPress ? "P" : "R";
        }
        return seen;
    }

    bool windowManagerReady() {
        std::vector<unsigned long> check = rootList("_NET_SUPPORTING_WM_CHECK");
        return !check.empty() && check[0] != 0;
    }

    bool managed(Window w) {
        for (unsigned long client : rootList("_NET_CLIENT_LIST")) {
            if (client == w) return true;
        }
        return false;
    }

    Window activeWindow() {
        std::vector<unsigned long> active = rootList("_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : active[0];
    }

    void requestActivation(Window w) {
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = w;
        request.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        request.xclient.format = 32;
        request.xclient.data.l[0] = 2;
        XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        XFlush(display_);
    }

    // The settings file of a program that finds nothing listening at its port.
    void writeSettings(int port) {
        std::filesystem::create_directories(folder_ + "/config/Ordrelay");
        std::ofstream(folder_ + "/config/Ordrelay/Ordrelay.ini")
            << "[Settings]\nHost=127.0.0.1\nPort=" << port << "\n";
        std::filesystem::create_directories(folder_ + "/runtime");
        ::chmod((folder_ + "/runtime").c_str(), 0700);
    }

    std::vector<std::string> environment() {
        return {"DISPLAY=" + xvfb_.name(),
                "HOME=" + folder_,
                "XDG_CONFIG_HOME=" + folder_ + "/config",
                "XDG_DATA_HOME=" + folder_ + "/data",
                "XDG_CACHE_HOME=" + folder_ + "/cache",
                "XDG_RUNTIME_DIR=" + folder_ + "/runtime",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/no-bus",
                "QT_QPA_PLATFORM=offscreen"};
    }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += "  " + line + "\n";
        return text;
    }

    testing::XvfbServer xvfb_;
    Display* display_ = nullptr;
    Window root_ = 0;
    KeyCode returnKey_ = 0;
    std::string folder_;
};

// A port with a socket bound to it that does not listen: connecting is refused.
class RefusedPort {
public:
    RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(TwsPromptTest, JavasDialogIsPressedThroughTheWindowManagerAndNothingElseIs) {
    Window foreign = makeForeignDialog();
    ChildProcess java({"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", DIALOG_JAVA, PROMPT_TITLE, DECOY_TITLE},
                      {"DISPLAY=" + xvfb_.name()}, true, true);
    std::vector<std::string> javaSaid;
    ASSERT_TRUE(java.waitForLine("shown", SLOW_START, &javaSaid)) << "Java said:\n" << joined(javaSaid);
    Window prompt = 0;
    ASSERT_TRUE(waitOnX([&] { return (prompt = findViewable(root_, PROMPT_TITLE)) != 0; }, 60s));

    // No window manager: the program's own worker finds the dialog, cannot
    // answer it, and says so.
    {
        RefusedPort refused;
        ASSERT_NE(refused.port(), 0);
        writeSettings(refused.port());
        ChildProcess ordrelay({ORDRELAY_PATH, "--headless"}, environment(), true, true);
        std::vector<std::string> log;
        EXPECT_TRUE(ordrelay.waitForLine("could not be answered: no window manager runs on the display", SLOW_START, &log))
            << "the program's log:\n" << joined(log);
    }
    EXPECT_EQ(keysOn(foreign), "");

    // With openbox: once it manages the windows, the other program's dialog
    // is made active, so that only an activation of Java's dialog lets the
    // Return reach it.
    ChildProcess openbox({"openbox", "--sm-disable"}, environment(), false);
    ASSERT_TRUE(waitOnX([&] { return windowManagerReady() && managed(prompt) && managed(foreign); }, SLOW_START))
        << "openbox did not take the windows over";
    requestActivation(foreign);
    ASSERT_TRUE(waitOnX([&] { return activeWindow() == foreign; }, 60s));

    // The acceptor's four seconds (8 tries, 500 ms apart); the activation
    // wait is widened only against a loaded machine.
    PromptSearch search;
    search.activationWait = 60s;
    search.display = xvfb_.name();
    EXPECT_EQ(AnswerTwsPrompt(search), PromptOutcome::Answered);

    // OK ends the program; whatever it said up to its end counts.
    java.waitForLine("pressed OK", 60s, &javaSaid);
    while (std::optional<std::string> line = java.readLine(5s)) javaSaid.push_back(*line);
    std::vector<std::string> presses;
    for (const std::string& line : javaSaid) {
        if (line.rfind("pressed", 0) == 0) presses.push_back(line);
    }
    EXPECT_EQ(presses, std::vector<std::string>{"pressed OK"}) << "Java said:\n" << joined(javaSaid);
    EXPECT_EQ(keysOn(foreign), "");
}

}  // namespace
}  // namespace ordrelay
