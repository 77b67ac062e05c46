#include "supervisor/prompt_acceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ordrelay {
namespace {

using namespace std::chrono_literals;

// One Xvfb for the whole suite, on a display number it picks itself.
class XvfbServer {
public:
    XvfbServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 3);
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

class PromptAcceptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new XvfbServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (server_->name().empty()) GTEST_SKIP() << "Xvfb is not available";
        display_ = XOpenDisplay(server_->name().c_str());
        ASSERT_NE(display_, nullptr);
        returnKey_ = XKeysymToKeycode(display_, XK_Return);
    }
    void TearDown() override {
        if (display_ != nullptr) {
            for (Window w : windows_) XDestroyWindow(display_, w);
            XCloseDisplay(display_);
        }
    }

    // A window as Java's toolkit makes a dialog: WM_CLASS instance name and
    // both title properties. With `framed` it sits inside a frame window
    // the way a reparenting window manager puts it.
    Window makeWindow(const char* instance, const char* title, bool mapped = true, bool framed = false) {
        Window parent = DefaultRootWindow(display_);
        if (framed) {
            parent = XCreateSimpleWindow(display_, parent, 0, 0, 220, 120, 0, 0, 0);
            windows_.push_back(parent);
            if (mapped) XMapWindow(display_, parent);
        }
        Window w = XCreateSimpleWindow(display_, parent, 10, 10, 200, 100, 0, 0, 0);
        windows_.push_back(w);
        std::string name = instance;
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(display_, w, &hint);
        XStoreName(display_, w, title);
        XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                        XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::string(title).size()));
        XSelectInput(display_, w, KeyPressMask | KeyReleaseMask);
        if (mapped) XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    // Key events that reached `w`: "P" for a press, "R" for a release of Enter.
    std::string keysOn(Window w) {
        XSync(display_, False);
        std::string seen;
        XEvent event;
        while (XCheckWindowEvent(display_, w, KeyPressMask | KeyReleaseMask, &event)) {
            if (event.xkey.keycode != returnKey_) continue;
            seen += event.type == KeyPress ? "P" : "R";
        }
        return seen;
    }

    int accept(int tries = 2) { return AcceptTwsPrompt(PromptSearch{tries, 20ms, server_->name()}); }

    static XvfbServer* server_;
    Display* display_ = nullptr;
    KeyCode returnKey_ = 0;
    std::vector<Window> windows_;
};

XvfbServer* PromptAcceptorTest::server_ = nullptr;

TEST_F(PromptAcceptorTest, AnswersEachOfTheThreeTitlesIgnoringCase) {
    for (const char* title : {"Trader Workstation", "ib TRADER workstation", "Interactive Brokers Trader Workstation"}) {
        Window w = makeWindow(TWS_PROMPT_WINDOW_CLASS, title, true, true);
        EXPECT_EQ(accept(), 1) << title;
        EXPECT_EQ(keysOn(w), "PR") << title;
        XDestroyWindow(display_, w);
        windows_.pop_back();
        XSync(display_, False);
    }
}

TEST_F(PromptAcceptorTest, IgnoresOtherClassesAndPartialTitles) {
    Window otherClass = makeWindow("sun-awt-X11-XFramePeer", "Trader Workstation");
    Window partial = makeWindow(TWS_PROMPT_WINDOW_CLASS, "Trader Workstation - Paper");
    EXPECT_EQ(accept(3), 0);
    EXPECT_EQ(keysOn(otherClass), "");
    EXPECT_EQ(keysOn(partial), "");
}

TEST_F(PromptAcceptorTest, FirstTitleWinsOverLaterOnes) {
    Window third = makeWindow(TWS_PROMPT_WINDOW_CLASS, "Interactive Brokers Trader Workstation");
    Window first = makeWindow(TWS_PROMPT_WINDOW_CLASS, "Trader Workstation");
    EXPECT_EQ(accept(), 1);
    EXPECT_EQ(keysOn(first), "PR");
    EXPECT_EQ(keysOn(third), "") << "Enter is pressed once, in one dialog";
}

TEST_F(PromptAcceptorTest, UnmappedDialogGetsTheKeysSentToIt) {
    Window w = makeWindow(TWS_PROMPT_WINDOW_CLASS, "Trader Workstation", false);
    EXPECT_EQ(accept(), 1);
    EXPECT_EQ(keysOn(w), "PR");
}

TEST(PromptAcceptorNoDisplay, ReturnsZeroAtOnce) {
    const char* saved = std::getenv("DISPLAY");
    std::string savedValue = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_EQ(AcceptTwsPrompt(), 0);
    EXPECT_EQ(AcceptTwsPrompt(PromptSearch{8, 500ms, ":4321"}), 0) << "a display that does not exist";
    if (saved) ::setenv("DISPLAY", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace ordrelay
