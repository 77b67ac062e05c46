// The interface as scripts see it (names, parameter order, signatures),
// who holds the object, and the activation file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/activation_file.h"
#include "automation/automation_methods.h"
#include "automation/holder_registry.h"

namespace ordrelay {
namespace {

// Joins the D-Bus type code of each parameter in order, so the result can be compared with a
// string such as ssisdd.
std::string inSignature(const MethodSpec& m) {
    std::string s;
    for (const auto& p : m.params) s += DBusSignatureOf(p.type);
    return s;
}

TEST(AutomationMethods, TheTwentyTwoInDispatchOrderWithTheirSignatures) {
    struct Expected {
        const char* name;
        const char* in;
        const char* out;
    };
    // Rows are in dispatch order: entry i must have dispatch id i + 1, so reordering or inserting
    // a method breaks this check for every later entry. A v marks a variant, and an empty out
    // string means there is no reply value.
    const Expected expected[] = {
        {"PlaceOrder", "ssisddsbvvvvvvv", "s"},
        {"ModifyOrder", "sssisddsbvvvvvvv", "s"},
        {"CancelOrder", "s", "b"},
        {"GetStatus", "sv", "s"},
        {"IsOrderPending", "s", "b"},
        {"GetPositionSize", "s", "i"},
        {"IsConnected", "", "i"},
        {"GetLastError", "s", "s"},
        {"GetAccountValue", "s", "s"},
        {"GetPositionInfo", "ss", "v"},
        {"GetPositionList", "", "s"},
        {"GetPendingList", "is", "s"},
        {"CancelAllPendingOrders", "v", "i"},
        {"CloseAllOpenPositions", "v", "i"},
        {"Transmit", "s", "i"},
        {"Sleep", "i", ""},
        {"SetAccount", "s", "b"},
        {"ClearList", "i", ""},
        {"Reconnect", "", ""},
        {"GetExecList", "is", "s"},
        {"GetExecInfo", "ss", "v"},
        {"SetInfoAccount", "s", "b"},
    };
    const auto& methods = AutomationMethods();
    ASSERT_EQ(methods.size(), 22u);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(methods[i].dispatchId(), static_cast<int>(i + 1));
        EXPECT_STREQ(methods[i].name, expected[i].name);
        EXPECT_EQ(inSignature(methods[i]), expected[i].in) << expected[i].name;
        EXPECT_STREQ(DBusSignatureOf(methods[i].result), expected[i].out) << expected[i].name;
    }
    // Parameter names are part of what scripts see, so ModifyOrder's sixteen are checked in full.
    std::vector<std::string> names;
    for (const auto& p : methods[1].params) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OrderId", "Ticker", "Action", "Quantity", "Type", "LimitPrice",
                                               "StopPrice", "TimeInForce", "TransmitFlag", "TickSize", "Attributes",
                                               "ParentID", "OCAGroup", "OCAType", "FAParams", "Account"}));
    // PlaceOrder needs its first eight arguments and CancelAllPendingOrders needs none.
    EXPECT_EQ(methods[0].requiredCount(), 8u);
    EXPECT_EQ(methods[12].requiredCount(), 0u);
}

TEST(AutomationMethods, IntrospectionDescribesTheSignalsOfTheTable) {
    // A one-method, two-signal table pins the exact layout: signal arguments are marked out, and a
    // signal without arguments is written as a self-closing element.
    const std::vector<MethodSpec> methods = {{Method::PlaceOrder, "Ping", {}, ResultKind::None}};
    const std::vector<SignalSpec> signalTable = {
        {"OrderChanged", {{"OrderId", ParamType::Long}, {"Status", ParamType::Text}}},
        {"Closed", {}},
    };
    EXPECT_EQ(InterfaceXml(methods, signalTable),
              "  <interface name=\"Ordrelay.Application\">\n"
              "    <method name=\"Ping\">\n"
              "    </method>\n"
              "    <signal name=\"OrderChanged\">\n"
              "      <arg name=\"OrderId\" type=\"i\" direction=\"out\"/>\n"
              "      <arg name=\"Status\" type=\"s\" direction=\"out\"/>\n"
              "    </signal>\n"
              "    <signal name=\"Closed\"/>\n"
              "  </interface>\n");
    // The published XML must be generated from the same method and signal tables that dispatch
    // uses.
    EXPECT_EQ(AutomationInterfaceXml(), InterfaceXml(AutomationMethods(), AutomationSignals()));
}

TEST(AutomationMethods, IntrospectionNamesEveryArgument) {
    const std::string xml = AutomationInterfaceXml();
    // Spot-checks arguments of both directions, including a variant parameter and the variant
    // result.
    EXPECT_NE(xml.find("<interface name=\"Ordrelay.Application\">"), std::string::npos);
    EXPECT_NE(xml.find("<method name=\"SetInfoAccount\">"), std::string::npos);
    EXPECT_NE(xml.find("<arg name=\"CheckExecutions\" type=\"v\" direction=\"in\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<arg name=\"Quantity\" type=\"i\" direction=\"in\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<arg name=\"Result\" type=\"v\" direction=\"out\"/>"), std::string::npos);
    std::size_t methods = 0;
    // Counts method elements by searching again from one past each match.
    for (std::size_t at = xml.find("<method "); at != std::string::npos; at = xml.find("<method ", at + 1)) ++methods;
    EXPECT_EQ(methods, 22u);
}

TEST(HolderRegistry, ProxyReferenceIsTheNewestHolderAndAnyDepartureClearsIt) {
    HolderRegistry h;
    EXPECT_FALSE(h.IsHeld());
    // NoteCall returns true only when the caller becomes a holder, and the newest such holder
    // becomes the proxy reference.
    EXPECT_TRUE(h.NoteCall(":1.5"));
    EXPECT_FALSE(h.NoteCall(":1.5"));  // later calls change nothing
    EXPECT_EQ(h.ProxyReference(), ":1.5");
    EXPECT_TRUE(h.NoteCall(":1.7"));
    EXPECT_EQ(h.ProxyReference(), ":1.7");
    EXPECT_FALSE(h.NoteDeparture(":1.9"));  // never a holder
    EXPECT_EQ(h.ProxyReference(), ":1.7");

    EXPECT_TRUE(h.NoteDeparture(":1.5"));  // an older holder leaves: the reference goes
    EXPECT_FALSE(h.HasProxyReference());
    EXPECT_TRUE(h.IsHeld());
    EXPECT_FALSE(h.NoteCall(":1.7"));  // still a holder: no new reference
    EXPECT_FALSE(h.HasProxyReference());
    EXPECT_TRUE(h.NoteDeparture(":1.7"));
    EXPECT_FALSE(h.IsHeld());
    EXPECT_TRUE(h.NoteCall(":1.7"));  // a returning client holds anew
    EXPECT_TRUE(h.HasProxyReference());
    // An empty caller name is never recorded as a holder.
    EXPECT_FALSE(h.NoteCall(""));
}

TEST(HolderRegistry, AGatewayConnectionHoldsTheWindowUntilItLeavesWhateverOthersDo) {
    HolderRegistry h;
    EXPECT_TRUE(h.NoteCall(":1.5"));
    EXPECT_TRUE(h.NoteCall("gateway:#1"));
    EXPECT_TRUE(h.NoteCall("gateway:#2"));
    EXPECT_EQ(h.ProxyReference(), ":1.5");  // not taken by a gateway connection
    EXPECT_TRUE(h.NoteDeparture("gateway:#1"));
    EXPECT_EQ(h.ProxyReference(), ":1.5");  // nor cleared by one
    EXPECT_TRUE(h.NoteDeparture(":1.5"));   // a bus client leaves: the reference goes ...
    EXPECT_FALSE(h.HasProxyReference());
    EXPECT_TRUE(h.HoldsWindow());  // ... and the other connection still holds the window
    EXPECT_FALSE(h.NoteDeparture("gateway:#1"));
    // ForgetWhere removes every holder whose key matches and reports whether any went. Here that
    // is gateway:#2, the last holder.
    EXPECT_TRUE(h.ForgetWhere([](const std::string& key) { return key.starts_with("gateway:"); }));
    EXPECT_FALSE(h.HoldsWindow());
    EXPECT_FALSE(h.IsHeld());
    // Counted right after the sweep: a new connection holds, and leaving frees.
    EXPECT_TRUE(h.NoteCall("gateway:#3"));
    EXPECT_TRUE(h.HoldsWindow());
    EXPECT_TRUE(h.NoteDeparture("gateway:#3"));
    EXPECT_FALSE(h.HoldsWindow());
}

TEST(ActivationFile, TextNamesTheServiceAndTheExecutable) {
    // Exec is the executable followed by the arguments, separated by spaces.
    EXPECT_EQ(ActivationFileText("/opt/ordrelay/bin/ordrelay", {"--automation"}),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec=/opt/ordrelay/bin/ordrelay --automation\n");
    EXPECT_EQ(ActivationFileText("/home/a b/ordrelay", {"--automation", "--headless"}),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec='/home/a b/ordrelay' --automation --headless\n");
    // A path containing a space or a dollar sign is wrapped in single quotes. The refused cases
    // below (relative, empty, or containing a newline, a single quote, a backslash or a tab) each
    // give an empty text.
    EXPECT_EQ(ActivationFileText("/home/$HOME/x", {"--automation"}),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec='/home/$HOME/x' --automation\n");
    // Paths that could break out of the Exec line are refused, not escaped.
    for (const char* bad : {"ordrelay", "", "/a\nExec=/bin/evil", "/it's/ordrelay", "/a\\b/ordrelay", "/a\tb"})
        EXPECT_EQ(ActivationFileText(bad, {"--automation"}), "") << bad;
}

TEST(ActivationFile, SystemdServiceOnlyForAPlainUnitName) {
    // The unit name must end in .service, have a non-empty stem and contain no space or newline.
    // Otherwise the SystemdService line is left out and the rest is unchanged.
    EXPECT_EQ(ActivationFileText("/usr/bin/ordrelay", {"--automation", "--headless"}, "ordrelay.service"),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec=/usr/bin/ordrelay --automation --headless\n"
              "SystemdService=ordrelay.service\n");
    // Whatever could add a line or name something else than a service is left out.
    for (const char* bad : {"", "ordrelay", "ordrelay.socket", "a.service\nExec=/bin/evil", "a b.service", ".service"})
        EXPECT_EQ(ActivationFileText("/usr/bin/ordrelay", {"--automation"}, bad),
                  "[D-BUS Service]\nName=Ordrelay.Application\nExec=/usr/bin/ordrelay --automation\n")
            << bad;
}

class ActivationFileWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/ordrelay-activation-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Each variable is saved together with whether it was set at all, so TearDown can unset it
        // instead of setting it to empty.
        saveEnv("XDG_DATA_HOME", savedXdg, hadXdg);
        saveEnv("HOME", savedHome, hadHome);
    }
    void TearDown() override {
        restoreEnv("XDG_DATA_HOME", savedXdg, hadXdg);
        restoreEnv("HOME", savedHome, hadHome);
        std::filesystem::remove_all(dir);
    }
    static void saveEnv(const char* name, std::string& value, bool& had) {
        const char* v = std::getenv(name);
        had = v != nullptr;
        value = v ? v : "";
    }
    static void restoreEnv(const char* name, const std::string& value, bool had) {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    // Reads the whole file; a file that cannot be opened gives an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, savedXdg, savedHome;
    bool hadXdg = false, hadHome = false;
};

TEST_F(ActivationFileWrite, PathFollowsXdgDataHomeElseHome) {
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    EXPECT_EQ(ActivationFilePath(), dir + "/data/dbus-1/services/Ordrelay.Application.service");
    // HOME is pointed into the temporary folder so the fallback path is predictable.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    EXPECT_EQ(ActivationFilePath(), dir + "/.local/share/dbus-1/services/Ordrelay.Application.service");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(ActivationFilePath(), dir + "/.local/share/dbus-1/services/Ordrelay.Application.service");
}

TEST_F(ActivationFileWrite, CreatesFoldersAndReplacesAnOldFile) {
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    const std::string path = ActivationFilePath();
    std::string error;
    // Even with no extra arguments, the Exec line carries --automation, and the missing folders
    // are created.
    ASSERT_TRUE(WriteActivationFile("/usr/bin/ordrelay", {}, &error)) << error;
    EXPECT_EQ(read(path), "[D-BUS Service]\nName=Ordrelay.Application\nExec=/usr/bin/ordrelay --automation\n");
    // A second write replaces the first file's contents, with the extra arguments placed after
    // --automation.
    ASSERT_TRUE(WriteActivationFile("/opt/new/ordrelay", {"--headless"}, &error)) << error;
    EXPECT_EQ(read(path),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec=/opt/new/ordrelay --automation --headless\n");
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    // A single entry shows that the replacement leaves no other file in the folder.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + "/data/dbus-1/services")) ++entries;
    EXPECT_EQ(entries, 1);

    // A path that the text builder refuses fails with a message and leaves the existing file as it
    // was.
    EXPECT_FALSE(WriteActivationFile("/bad\npath", {}, &error));
    EXPECT_NE(error.find("cannot be written"), std::string::npos);
    EXPECT_EQ(read(path),
              "[D-BUS Service]\nName=Ordrelay.Application\nExec=/opt/new/ordrelay --automation --headless\n");
}

TEST_F(ActivationFileWrite, AnUnwritableFolderIsAnErrorNotACrash) {
    // A regular file where a folder is needed makes folder creation fail for the target path
    // passed as the fourth argument.
    const std::string blocker = dir + "/file";
    std::ofstream(blocker) << "x";
    std::string error;
    EXPECT_FALSE(WriteActivationFile("/usr/bin/ordrelay", {}, &error, blocker + "/dbus-1/services/x.service"));
    EXPECT_FALSE(error.empty());
}

TEST(RunningExecutable, IsAnAbsolutePath) {
    // The path must be absolute and exist, since ActivationFileText refuses relative paths.
    const std::string exe = RunningExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    EXPECT_TRUE(std::filesystem::exists(exe));
}

}  // namespace
}  // namespace ordrelay
