// The D-Bus front in process, on a private dbus-daemon: who holds the object
// (the window's close rule) as clients come and go, and the conversion of
// bus values in and out.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/dbus/automation_bus.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

extern char** environ;

namespace ordrelay {
namespace {

// A dbus-daemon of the test's own, so no other program's name gets in the way.
class PrivateDaemon {
public:
    PrivateDaemon() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Not the test's own output: a daemon left behind would hold it open.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(fds[0]);
    }
    ~PrivateDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    QString address() const { return QString::fromStdString(address_); }

private:
    pid_t pid_ = -1;
    std::string address_;
};

bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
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
        ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
        desk.SetClient(&client);
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(daemon.address(), "server"));
        QString error;
        ASSERT_TRUE(bus.start(*server, &error)) << error.toStdString();
    }
    void TearDown() override {
        bus.stop();
        for (const auto& name : clients) QDBusConnection::disconnectFromBus(name);
        server.reset();
        QDBusConnection::disconnectFromBus("server");
    }

    // Opens a client connection. Only the name is kept: a connection closes
    // when its name is dropped and no QDBusConnection refers to it any more.
    QString openClient(const QString& name) {
        clients.push_back(name);
        QDBusConnection::connectToBus(daemon.address(), name);
        return name;
    }
    QString uniqueName(const QString& name) { return QDBusConnection(name).baseService(); }
    // A call from the named client, answered while the test's event loop runs.
    QDBusMessage call(const QString& name, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall("Ordrelay.Application", "/Application",
                                                        "Ordrelay.Application", method);
        m.setArguments(args);
        QDBusPendingCall pending = QDBusConnection(name).asyncCall(m, 5000);
        waitFor([&] { return pending.isFinished(); });
        return pending.reply();
    }

    PrivateDaemon daemon;
    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk{settings, clock};
    AutomationObject object{desk};
    AutomationBus bus{object};
    std::unique_ptr<QDBusConnection> server;
    std::vector<QString> clients;
};

TEST_F(AutomationBusTest, HoldersAndTheWindowsProxyReference) {
    int heldSignals = 0, referenceSignals = 0;
    QObject::connect(&bus, &AutomationBus::heldChanged, [&](bool) { ++heldSignals; });
    QObject::connect(&bus, &AutomationBus::proxyReferenceChanged, [&](bool) { ++referenceSignals; });
    EXPECT_FALSE(bus.isHeld());

    const QString first = openClient("first");
    EXPECT_EQ(call(first, "IsConnected").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(bus.isHeld());
    EXPECT_TRUE(bus.hasProxyReference());

    const QString second = openClient("second");
    call(second, "IsConnected");
    EXPECT_EQ(bus.holders().ProxyReference(), uniqueName(second).toStdString());

    // The older client leaves: the reference goes although the newer still holds.
    QDBusConnection::disconnectFromBus("first");
    ASSERT_TRUE(waitFor([&] { return !bus.hasProxyReference(); }));
    EXPECT_TRUE(bus.isHeld());
    call(second, "IsConnected");  // an existing holder does not set it again
    EXPECT_FALSE(bus.hasProxyReference());

    QDBusConnection::disconnectFromBus("second");
    ASSERT_TRUE(waitFor([&] { return !bus.isHeld(); }));
    EXPECT_EQ(heldSignals, 2);
    EXPECT_EQ(referenceSignals, 2);
}

TEST_F(AutomationBusTest, AClientGoneBeforeItsCallIsHandledHoldsNothing) {
    // The call reaches the front only after its sender has left the bus.
    const QString quick = openClient("quick");
    QDBusConnection(quick).send(QDBusMessage::createMethodCall("Ordrelay.Application", "/Application",
                                                               "Ordrelay.Application", "IsConnected"));
    QDBusConnection::disconnectFromBus(quick);
    waitFor([] { return false; }, 500);
    EXPECT_FALSE(bus.isHeld());
    EXPECT_EQ(bus.holders().HolderCount(), 0u);
}

TEST_F(AutomationBusTest, BusValuesInAndOut) {
    using V = AutomationValue;
    EXPECT_EQ(AutomationBus::toAutomationValue(QVariant::fromValue(QDBusVariant(QVariant::fromValue(
                  QDBusVariant(QVariant(QString("IBM"))))))),
              V(std::string("IBM")));
    EXPECT_EQ(AutomationBus::toAutomationValue(QVariant::fromValue(uchar(200))), V(std::int64_t{200}));
    EXPECT_EQ(AutomationBus::toAutomationValue(QVariant::fromValue(qulonglong(18446744073709551615ull))),
              V(18446744073709551615.0));
    EXPECT_EQ(AutomationBus::toAutomationValue(QVariant::fromValue(QDBusObjectPath("/a/b"))), V(std::string("/a/b")));
    EXPECT_TRUE(std::holds_alternative<Unconvertible>(AutomationBus::toAutomationValue(QVariant(QStringList{"a"}))));

    QVariantList out = AutomationBus::toReplyArguments(AutomationResult::emptyVariant());
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(qvariant_cast<QDBusVariant>(out[0]).variant(), QVariant(QString()));
    EXPECT_TRUE(AutomationBus::toReplyArguments(AutomationResult::none()).isEmpty());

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
}

TEST_F(AutomationBusTest, ASecondFrontCannotTakeTheName) {
    QDBusConnection other = QDBusConnection::connectToBus(daemon.address(), "other");
    AutomationBus second(object);
    QString error;
    EXPECT_FALSE(second.start(other, &error));
    EXPECT_TRUE(error.contains("owned by another process")) << error.toStdString();
    QDBusConnection::disconnectFromBus("other");
}

}  // namespace
}  // namespace ordrelay
