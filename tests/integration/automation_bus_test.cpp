// The D-Bus front in process, on a private dbus-daemon: who holds the object
// (the window's close rule) as clients come and go, and the conversion of
// bus values in and out. The clients speak Qt's D-Bus binding, so the front
// is seen from another library than its own.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/automation_core.h"
#include "automation/dbus/automation_bus.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "support/private_dbus_daemon.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

bool waitFor(const std::function<bool()>& condition, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class AutomationBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "automation_bus_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
        desk.SetClient(&client);
        QString error;
        ASSERT_TRUE(bus.start(daemon.address(), &error)) << error.toStdString();
    }
    void TearDown() override {
        bus.stop();
        for (const auto& name : clients) QDBusConnection::disconnectFromBus(name);
    }

    // Opens a client connection. Only the name is kept: a connection closes
    // when its name is dropped and no QDBusConnection refers to it any more.
    QString openClient(const QString& name) {
        clients.push_back(name);
        QDBusConnection::connectToBus(QString::fromStdString(daemon.address()), name);
        return name;
    }
    QString uniqueName(const QString& name) { return QDBusConnection(name).baseService(); }
    // A call from the named client, answered while the test's event loop runs.
    QDBusMessage call(const QString& name, const QString& method, const QVariantList& args = {},
                      const QString& path = "/Application", const QString& interface = "Ordrelay.Application") {
        QDBusMessage m = QDBusMessage::createMethodCall("Ordrelay.Application", path, interface, method);
        m.setArguments(args);
        QDBusPendingCall pending = QDBusConnection(name).asyncCall(m, 5000);
        waitFor([&] { return pending.isFinished(); });
        return pending.reply();
    }

    testing::PrivateDbusDaemon daemon;
    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk{settings, clock};
    AutomationCore core{desk, {}};
    AutomationBus bus{core};
    std::vector<QString> clients;
};

// Messages composed and read back without any daemon: a connection that has
// only begun to authenticate can already build them.
class OfflineMessages {
public:
    OfflineMessages() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        peer_ = fds[1];
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_fd(bus_, fds[0], fds[0]) < 0 || sd_bus_start(bus_) < 0)
            bus_ = sd_bus_close_unref(bus_);
    }
    ~OfflineMessages() {
        for (sd_bus_message* m : messages_) sd_bus_message_unref(m);
        sd_bus_close_unref(bus_);
        if (peer_ >= 0) close(peer_);
    }
    // A sealed method call whose arguments `append` wrote, read from the start.
    sd_bus_message* call(const std::function<int(sd_bus_message*)>& append) {
        sd_bus_message* m = nullptr;
        if (!bus_ || sd_bus_message_new_method_call(bus_, &m, "Ordrelay.Application", "/Application",
                                                    "Ordrelay.Application", "ClearList") < 0)
            return nullptr;
        messages_.push_back(m);
        return append(m) >= 0 && sealed(m) ? m : nullptr;
    }
    // The reply to a call, with what `append` wrote, read from the start.
    sd_bus_message* reply(const std::function<int(sd_bus_message*)>& append) {
        sd_bus_message* c = call([](sd_bus_message*) { return 0; });
        sd_bus_message* r = nullptr;
        if (!c || sd_bus_message_new_method_return(c, &r) < 0) return nullptr;
        messages_.push_back(r);
        return append(r) >= 0 && sealed(r) ? r : nullptr;
    }

private:
    bool sealed(sd_bus_message* m) {
        return sd_bus_message_seal(m, ++cookie_, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
    }

    sd_bus* bus_ = nullptr;
    int peer_ = -1;
    std::uint64_t cookie_ = 0;
    std::vector<sd_bus_message*> messages_;
};

// Counts the core's changes of "held" and of the proxy reference.
struct HolderCounter final : HolderListener {
    explicit HolderCounter(AutomationCore& c) : core(c) { core.addHolderListener(this); }
    ~HolderCounter() override { core.removeHolderListener(this); }
    void heldChanged(bool) override { ++held; }
    void proxyReferenceChanged(bool) override { ++reference; }
    AutomationCore& core;
    int held = 0;
    int reference = 0;
};

TEST_F(AutomationBusTest, HoldersAndTheWindowsProxyReference) {
    HolderCounter counter(core);
    const int& heldSignals = counter.held;
    const int& referenceSignals = counter.reference;
    EXPECT_FALSE(core.isHeld());

    const QString first = openClient("first");
    EXPECT_EQ(call(first, "IsConnected").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(core.isHeld());
    EXPECT_TRUE(core.hasProxyReference());

    const QString second = openClient("second");
    call(second, "IsConnected");
    EXPECT_EQ(core.holders().ProxyReference(), uniqueName(second).toStdString());

    // The older client leaves: the reference goes although the newer still holds.
    QDBusConnection::disconnectFromBus("first");
    ASSERT_TRUE(waitFor([&] { return !core.hasProxyReference(); }));
    EXPECT_TRUE(core.isHeld());
    call(second, "IsConnected");  // an existing holder does not set it again
    EXPECT_FALSE(core.hasProxyReference());

    QDBusConnection::disconnectFromBus("second");
    ASSERT_TRUE(waitFor([&] { return !core.isHeld(); }));
    EXPECT_EQ(heldSignals, 2);
    EXPECT_EQ(referenceSignals, 2);
}

TEST_F(AutomationBusTest, AClientGoneBeforeItsCallIsHandledHoldsNothing) {
    // The call is on the daemon's side of the wire before its sender leaves,
    // so the front reads it only after the sender is gone.
    HolderCounter counter(core);
    const int& heldSignals = counter.held;
    sd_bus* quick = nullptr;
    ASSERT_GE(sd_bus_new(&quick), 0);
    ASSERT_GE(sd_bus_set_address(quick, daemon.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(quick, 1), 0);
    ASSERT_GE(sd_bus_start(quick), 0);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(quick, &m, "Ordrelay.Application", "/Application",
                                             "Ordrelay.Application", "SetAccount"),
              0);
    ASSERT_GE(sd_bus_message_append(m, "s", "U-GONE"), 0);
    ASSERT_GE(sd_bus_send(quick, m, nullptr), 0);
    sd_bus_message_unref(m);
    ASSERT_GE(sd_bus_flush(quick), 0);
    sd_bus_flush_close_unref(quick);

    // The call has been run (its account is set), and its sender holds nothing.
    ASSERT_TRUE(waitFor([&] { return desk.Handler().FaAccount() == "U-GONE"; }, 30000));
    ASSERT_TRUE(waitFor([&] { return !core.isHeld(); }, 30000));
    EXPECT_EQ(core.holders().HolderCount(), 0u);
    EXPECT_FALSE(core.hasProxyReference());
    EXPECT_EQ(heldSignals % 2, 0) << "every hold it noted was released";
}

TEST(AutomationBusValues, EveryArgumentTypeInOneCall) {
    using V = AutomationValue;
    OfflineMessages offline;
    sd_bus_message* m = offline.call([](sd_bus_message* m) {
        return sd_bus_message_append(m, "ybnqiuxttdsogvv", 200, 1, -5, 65535, -7, 4000000000u, INT64_MIN,
                                     UINT64_MAX, std::uint64_t{INT64_MAX}, 2.5, "IBM", "/a/b", "ii", "v", "v", "s",
                                     "deep", "ai", 2, 1, 2) >= 0 &&
                       sd_bus_message_append(m, "asaya{sv}(ii)s", 1, "x", 1, 'y', 1, "k", "i", 3, 4, 5,
                                             "after") >= 0
                   ? 0
                   : -1;
    });
    ASSERT_NE(m, nullptr);
    const std::vector<V> expected = {
        V(std::int64_t{200}), V(true), V(std::int64_t{-5}), V(std::int64_t{65535}), V(std::int64_t{-7}),
        V(std::int64_t{4000000000}), V(std::int64_t{INT64_MIN}), V(18446744073709551615.0), V(std::int64_t{INT64_MAX}),
        V(2.5), V(std::string("IBM")), V(std::string("/a/b")), V(std::string("ii")), V(std::string("deep")),
        V(Unconvertible{"an array (ai)"}),
        // Containers are skipped whole: what follows them still reads.
        V(Unconvertible{"an array"}), V(Unconvertible{"an array"}), V(Unconvertible{"a dictionary (a{sv})"}),
        V(Unconvertible{"a struct ((ii))"}), V(std::string("after"))};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(AutomationBus::toAutomationValue(m), expected[i]) << "argument " << i;
    char type = 0;
    EXPECT_EQ(sd_bus_message_peek_type(m, &type, nullptr), 0);
}

TEST(AutomationBusValues, ResultsAsReplies) {
    OfflineMessages offline;
    auto replyTo = [&](const AutomationResult& result) {
        return offline.reply([&](sd_bus_message* r) { return AutomationBus::appendReplyArguments(r, result); });
    };
    struct Case {
        AutomationResult result;
        const char* signature;
        const char* text;  // the s in it, direct or in the variant
    };
    const Case cases[] = {
        {AutomationResult::none(), "", nullptr},
        {AutomationResult::ofText("1234"), "s", "1234"},
        // Bytes from TWS that the bus would refuse: malformed, cut short, a noncharacter.
        {AutomationResult::ofText("A\xff\xc3(B\xef\xbf\xbe" "C"), "s", "A\uFFFD\uFFFD(B\uFFFDC"},
        {AutomationResult::emptyVariant(), "v", ""},
        {AutomationResult::ofVariantText("Filled"), "v", "Filled"},
    };
    for (const Case& c : cases) {
        sd_bus_message* r = replyTo(c.result);
        ASSERT_NE(r, nullptr) << c.signature;
        EXPECT_STREQ(sd_bus_message_get_signature(r, 1), c.signature);
        if (!c.text) continue;
        const char* text = nullptr;
        if (c.signature[0] == 'v') {
            ASSERT_GE(sd_bus_message_enter_container(r, 'v', "s"), 0);
        }
        ASSERT_GE(sd_bus_message_read_basic(r, 's', &text), 0);
        EXPECT_STREQ(text, c.text);
    }
    sd_bus_message* r = replyTo(AutomationResult::ofVariantNumber(10.0));
    ASSERT_NE(r, nullptr);
    double real = 0;
    EXPECT_GE(sd_bus_message_read(r, "v", "d", &real), 0);
    EXPECT_EQ(real, 10.0);
    r = replyTo(AutomationResult::ofLong(-3));
    std::int32_t number = 0;
    ASSERT_NE(r, nullptr);
    EXPECT_GE(sd_bus_message_read(r, "i", &number), 0);
    EXPECT_EQ(number, -3);
    r = replyTo(AutomationResult::ofBool(true));
    int flag = 0;
    ASSERT_NE(r, nullptr);
    EXPECT_GE(sd_bus_message_read(r, "b", &flag), 0);
    EXPECT_EQ(flag, 1);
}

TEST_F(AutomationBusTest, CallsResultsErrorsAndIntrospection) {
    // Over the bus: a variant result, an empty reply, and an error for a container.
    const QString c = openClient("values");
    QDBusMessage r = call(c, "GetPositionInfo", {QString("IBM"), QString("Position")});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(r.signature(), "v");
    r = call(c, "Sleep", {1});
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(r.signature(), "");
    r = call(c, "ClearList", {QVariant(QStringList{"a", "b"})});
    EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(r.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(r.errorMessage().contains("ClearList")) << r.errorMessage().toStdString();
    EXPECT_TRUE(r.errorMessage().contains("Index")) << r.errorMessage().toStdString();
    r = call(c, "NoSuchMethod");
    EXPECT_EQ(r.errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(call(c, "IsConnected", {}, "/Application", "").type(), QDBusMessage::ReplyMessage);  // no interface

    // The object describes itself, and the root leads to it (busctl tree).
    r = call(c, "Introspect", {}, "/Application", "org.freedesktop.DBus.Introspectable");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(r.arguments().value(0).toString().contains("<method name=\"PlaceOrder\">"));
    r = call(c, "Introspect", {}, "/", "org.freedesktop.DBus.Introspectable");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(r.arguments().value(0).toString().contains("<node name=\"Application\"/>"))
        << r.arguments().value(0).toString().toStdString();
    EXPECT_EQ(call(c, "Ping", {}, "/Application", "org.freedesktop.DBus.Peer").type(), QDBusMessage::ReplyMessage);
}

TEST_F(AutomationBusTest, StopsWithAQuestionToTheBusInFlight) {
    // The front asks the bus whether a new holder is still there; stopping
    // before the answer must free the question (LeakSanitizer watches).
    const QString c = openClient("brief");
    QDBusConnection(c).asyncCall(QDBusMessage::createMethodCall("Ordrelay.Application", "/Application",
                                                                "Ordrelay.Application", "IsConnected"));
    ASSERT_TRUE(waitFor([&] { return core.isHeld(); }));
    bus.stop();
    EXPECT_FALSE(bus.isRunning());
}

TEST_F(AutomationBusTest, AFloodOfCallsIsAllAnswered) {
    // More calls at once than the front takes in one turn of the loop.
    const QString c = openClient("flood");
    std::vector<QDBusPendingCall> pending;
    for (int i = 0; i < 500; ++i)
        pending.push_back(QDBusConnection(c).asyncCall(
            QDBusMessage::createMethodCall("Ordrelay.Application", "/Application", "Ordrelay.Application",
                                           "IsConnected"),
            10000));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& p : pending)
            if (!p.isFinished()) return false;
        return true;
    }));
    for (const auto& p : pending) EXPECT_EQ(p.reply().type(), QDBusMessage::ReplyMessage);
}

TEST_F(AutomationBusTest, ASecondFrontCannotTakeTheName) {
    AutomationBus second(core);
    QString error;
    EXPECT_FALSE(second.start(daemon.address(), &error));
    EXPECT_TRUE(error.contains("owned by another process")) << error.toStdString();
    EXPECT_FALSE(second.isRunning());
    EXPECT_FALSE(second.start("unix:path=/nonexistent/bus", &error));
    EXPECT_TRUE(error.startsWith("no D-Bus session bus")) << error.toStdString();
}

}  // namespace
}  // namespace ordrelay
