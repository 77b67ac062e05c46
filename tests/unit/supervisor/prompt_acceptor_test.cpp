#include "supervisor/prompt_acceptor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/child_process.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ordrelay {
namespace {

using namespace std::chrono_literals;

TEST(JudgeJavaProcess, FromWhatProcShows) {
    struct Case {
        const char* exe;
        const char* firstArgument;
        bool mapsRead, libjvm;
        JavaJudgement expected;
    };
    const Case cases[] = {
        {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "java", true, true, JavaJudgement::Java},
        {"/home/trader/Jts/jre/bin/java (deleted)", "", false, false, JavaJudgement::Java},  // runtime updated
        {"", "/opt/ibgateway/jre/bin/java", false, false, JavaJudgement::Java},  // exe not ours to read
        {"/opt/tws/bin/tws", "tws", true, true, JavaJudgement::Java},            // a launcher with the VM inside
        {"/usr/bin/python3", "python3", true, false, JavaJudgement::NotJava},
        {"/usr/bin/javac", "javac", true, false, JavaJudgement::NotJava},
        {"/usr/bin/xterm", "", false, false, JavaJudgement::NotJava},
        {"", "", false, false, JavaJudgement::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeJavaProcess(c.exe, c.firstArgument, c.mapsRead, c.libjvm), c.expected)
            << c.exe << " | " << c.firstArgument;
    }
}

// Windows made the way toolkits make them, on an Xvfb of the suite's own.
// Without a window manager unless a test plays one.
class PromptAcceptorTest : public ::testing::Test {
protected:
    enum class Kind { Transient, OwnerlessTransient, DialogType, Plain };

    static void SetUpTestSuite() { server_ = new testing::XvfbServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(server_->name().empty()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->name().c_str());
        ASSERT_NE(display_, nullptr);
        root_ = DefaultRootWindow(display_);
        returnKey_ = XKeysymToKeycode(display_, XK_Return);
    }
    void TearDown() override {
        if (display_ == nullptr) return;
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW"}) {
            XDeleteProperty(display_, root_, atom(name));
        }
        for (Window w : windows_) XDestroyWindow(display_, w);
        XCloseDisplay(display_);
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // A titled window; a dialog unless `kind` is Plain. `pid` goes into
    // _NET_WM_PID (with `host` as WM_CLIENT_MACHINE) when not 0. With
    // `framed` it sits inside a frame the way a reparenting window manager
    // puts it.
    Window makeWindow(const char* title, Kind kind = Kind::Transient, bool mapped = true, bool framed = false,
                      long pid = 0, const std::string& host = "") {
        Window parent = root_;
        if (framed) {
            parent = XCreateSimpleWindow(display_, parent, 0, 0, 220, 120, 0, 0, 0);
            windows_.push_back(parent);
            if (mapped) XMapWindow(display_, parent);
        }
        Window w = XCreateSimpleWindow(display_, parent, 10, 10, 200, 100, 0, 0, 0);
        windows_.push_back(w);
        XStoreName(display_, w, title);
        XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::string(title).size()));
        if (kind == Kind::Transient) XSetTransientForHint(display_, w, root_);
        if (kind == Kind::OwnerlessTransient) {
            Window none = 0;  // what Java writes for a dialog without an owner
            XChangeProperty(display_, w, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&none), 1);
        }
        if (kind == Kind::DialogType) {
            Atom type = atom("_NET_WM_WINDOW_TYPE_DIALOG");
            XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&type), 1);
        }
        if (pid != 0) {
            XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&pid), 1);
            XChangeProperty(display_, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()));
        }
        XSelectInput(display_, w, KeyPressMask | KeyReleaseMask);
        if (mapped) XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    void forget(Window w) {
        XDestroyWindow(display_, w);
        std::erase(windows_, w);
        XSync(display_, False);
    }

    // Key events that reached `w`: "P" for a press, "R" for a release of Return.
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

    // Claims the root as an EWMH window manager would, managing `clients`.
    void playWindowManager(const std::vector<Window>& clients) {
        Window check = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
        windows_.push_back(check);
        for (Window on : {root_, check}) {
            XChangeProperty(display_, on, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&check), 1);
        }
        Atom supported[] = {atom("_NET_CLIENT_LIST"), atom("_NET_ACTIVE_WINDOW")};
        XChangeProperty(display_, root_, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(supported), 2);
        std::vector<Window> list = clients;
        XChangeProperty(display_, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        XSync(display_, False);
    }

    // The next activation request sent to the root, or a zeroed event when
    // none came (the acceptor ended first, or it took too long).
    XClientMessageEvent nextActivationRequest(std::future<PromptOutcome>& acceptor) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
                    return event.xclient;
                }
            }
            if (acceptor.wait_for(0s) == std::future_status::ready) break;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, 50);  // also looks at the acceptor now and then
        }
        return XClientMessageEvent{};
    }

    std::future<PromptOutcome> startAcceptor(std::chrono::milliseconds activationWait = 30s) {
        PromptSearch search{4, 20ms, activationWait, server_->name()};
        return std::async(std::launch::async, [search] { return AnswerTwsPrompt(search); });
    }

    PromptOutcome answer(int tries = 2) { return AnswerTwsPrompt(PromptSearch{tries, 20ms, 1s, server_->name()}); }

    static std::string hostName() {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return host;
    }

    static testing::XvfbServer* server_;
    Display* display_ = nullptr;
    Window root_ = 0;
    KeyCode returnKey_ = 0;
    std::vector<Window> windows_;
};

testing::XvfbServer* PromptAcceptorTest::server_ = nullptr;

TEST_F(PromptAcceptorTest, WithoutWindowManagerEachTitleAndDialogMarkGetsTheKeysSentToIt) {
    const std::pair<const char*, Kind> cases[] = {
        {"Trader Workstation", Kind::Transient},
        {"ib TRADER workstation", Kind::OwnerlessTransient},
        {"Interactive Brokers Trader Workstation", Kind::DialogType},
    };
    for (const auto& [title, kind] : cases) {
        Window w = makeWindow(title, kind, true, true);
        EXPECT_EQ(answer(), PromptOutcome::NoWindowManager) << title;
        EXPECT_EQ(keysOn(w), "PR") << title;
        forget(w);
    }
    EXPECT_EQ(AcceptTwsPrompt(PromptSearch{2, 20ms, 1s, server_->name()}), 0) << "unanswered is not 1";
}

TEST_F(PromptAcceptorTest, IgnoresWindowsThatAreNotDialogsOfAJavaClient) {
    Window frame = makeWindow("Trader Workstation", Kind::Plain);
    Window ours = makeWindow("Trader Workstation", Kind::Transient, true, false, ::getpid(), hostName());
    Window partial = makeWindow("Trader Workstation - Paper");
    EXPECT_EQ(answer(3), PromptOutcome::NotFound);
    EXPECT_EQ(keysOn(frame), "");
    EXPECT_EQ(keysOn(ours), "") << "this test program runs no Java VM";
    EXPECT_EQ(keysOn(partial), "");
}

TEST_F(PromptAcceptorTest, AProcessOnAnotherHostCannotBeJudgedAndIsTakenAsJava) {
    Window w = makeWindow("Trader Workstation", Kind::Transient, true, false, ::getpid(), "tws-host.example");
    EXPECT_EQ(answer(), PromptOutcome::NoWindowManager);
    EXPECT_EQ(keysOn(w), "PR");
}

TEST_F(PromptAcceptorTest, FirstTitleWinsOverLaterOnes) {
    Window third = makeWindow("Interactive Brokers Trader Workstation");
    Window first = makeWindow("Trader Workstation");
    EXPECT_EQ(answer(), PromptOutcome::NoWindowManager);
    EXPECT_EQ(keysOn(first), "PR");
    EXPECT_EQ(keysOn(third), "") << "Return is pressed once, in one dialog";
}

TEST_F(PromptAcceptorTest, UnmappedDialogGetsTheKeysSentToIt) {
    Window w = makeWindow("Trader Workstation", Kind::Transient, false);
    EXPECT_EQ(answer(), PromptOutcome::NoWindowManager);
    EXPECT_EQ(keysOn(w), "PR");
}

TEST_F(PromptAcceptorTest, AStaleWindowManagerCheckMeansNoWindowManager) {
    Window w = makeWindow("Trader Workstation");
    playWindowManager({w});
    forget(windows_.back());  // the check window: its window manager is gone
    EXPECT_EQ(answer(), PromptOutcome::NoWindowManager);
    EXPECT_EQ(keysOn(w), "PR");
}

// The acceptor asks the window manager to activate the dialog and presses
// Return only once the root names it active. The test plays the window
// manager: it gets the request, checks it and only then activates.
TEST_F(PromptAcceptorTest, WithWindowManagerActivatesThenPresses) {
    Window frame = makeWindow("Trader Workstation", Kind::Plain);
    Window unmanaged = makeWindow("Trader Workstation", Kind::Transient, false);  // withdrawn: not managed
    Window dialog = makeWindow("IB Trader Workstation");
    playWindowManager({frame, dialog});
    XSelectInput(display_, root_, SubstructureRedirectMask);
    XSync(display_, False);

    std::future<PromptOutcome> acceptor = startAcceptor();
    XClientMessageEvent request = nextActivationRequest(acceptor);
    ASSERT_EQ(request.window, dialog);
    EXPECT_EQ(request.format, 32);
    EXPECT_EQ(request.data.l[0], 2) << "asked as a pager, which focus-stealing prevention lets through";
    EXPECT_EQ(keysOn(dialog), "") << "nothing is pressed before the dialog is active";

    XSetInputFocus(display_, dialog, RevertToParent, CurrentTime);
    XChangeProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dialog), 1);
    XSync(display_, False);
    EXPECT_EQ(acceptor.get(), PromptOutcome::Answered);
    EXPECT_EQ(keysOn(dialog), "PR");
    EXPECT_EQ(keysOn(frame), "");
    EXPECT_EQ(keysOn(unmanaged), "");
}

TEST_F(PromptAcceptorTest, AWindowManagerThatDoesNotActivateGetsNoKeyPressed) {
    Window bystander = makeWindow("Terminal", Kind::Plain);
    Window dialog = makeWindow("Trader Workstation");
    playWindowManager({bystander, dialog});
    XSetInputFocus(display_, bystander, RevertToParent, CurrentTime);
    XChangeProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&bystander), 1);
    XSync(display_, False);

    EXPECT_EQ(startAcceptor(200ms).get(), PromptOutcome::NotActivated);
    EXPECT_EQ(keysOn(bystander), "") << "a real key would have gone to the active window";
    EXPECT_EQ(keysOn(dialog), "");
}

TEST(PromptAcceptorNoDisplay, NotFoundAtOnce) {
    const char* saved = std::getenv("DISPLAY");
    std::string savedValue = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_EQ(AcceptTwsPrompt(), 0);
    EXPECT_EQ(AnswerTwsPrompt(PromptSearch{8, 500ms, 1s, ":4321"}), PromptOutcome::NotFound)
        << "a display that does not exist";
    if (saved) ::setenv("DISPLAY", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace ordrelay
