// The desktop notifications' rules on a real desk: when each kind is due,
// what it says, what is never said, and the [Settings] switch of each.
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/settings.h"
#include "support/fake_pacer_timer.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"
#include "app/desktop_notifier.h"

using namespace ordrelay;

namespace {

// Sink that keeps every notice the notifier shows, in order, so a test can count them and read
// each one's fields; summaries() returns just their titles, which lets a whole run of notices be
// compared as one list.
struct Recorder final : NotificationSink {
    std::vector<DesktopNotification> shown;
    void Show(const DesktopNotification& n) override { shown.push_back(n); }
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& n : shown) out.push_back(n.summary);
        return out;
    }
};

// One desk with a recording client and a notifier attached to it. Member order matters: settings
// and clock are built before the desk that takes them, and sink is bound to the Recorder before
// owned is moved into the notifier, so sink stays valid after owned is left empty.
struct Rig {
    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk{settings, clock};
    testing::RecordingTwsClient client;
    std::unique_ptr<Recorder> owned = std::make_unique<Recorder>();
    Recorder& sink = *owned;  // the notifier's from the start on
    std::unique_ptr<DesktopNotifier> notifier;
    testing::FakePacerTimer* refusalMinute = nullptr;  // the notifier's

    Rig() {
        settings.writeText("Settings", "Host", "10.1.2.3");
        settings.writeInt("Settings", "Port", 4002);
        desk.SetClient(&client);
        notifier = std::make_unique<DesktopNotifier>(desk, settings, std::move(owned));
        // Shortens the notifier's waits to test scale, so the QTRY_ checks and the short qWait
        // calls below see a delay run out.
        notifier->setDelays(50, 1000, 10);
        // The refusal minute runs on a FakePacerTimer that the notifier owns; refusalMinute keeps
        // a raw pointer to it so a test moves its time by hand with advance().
        auto timer = std::make_unique<testing::FakePacerTimer>();
        refusalMinute = timer.get();
        notifier->setRefusalTimer(std::move(timer));
        // Every test starts connected, so a later onConnectionClosed is a drop and a later
        // onNextValidId is a return.
        handler().onNextValidId(1000);
    }
    TwsHandler& handler() { return desk.Handler(); }
    // Submits a transmitted BUY 100 LMT order at 95.5, DAY, and returns SubmitOrder's id. The
    // order-error body quotes these fields as "(BUY 100 IBM LMT)", and the guard test relies on a
    // return of 0 when the guard refuses.
    int order(const std::string& ticker) {
        OrderParams p;
        p.ticker = ticker;
        p.action = "BUY";
        p.orderType = "LMT";
        p.quantity = 100;
        p.limitPrice = 95.5;
        p.timeInForce = std::string("DAY");
        p.transmit = true;
        p.priceStep = 0.01;
        return desk.SubmitOrder(p);
    }
    // Reports a USD stock position of amount shares for account DU1, with market value 10 ×
    // amount; an amount of 0 is how the panic tests make a position go away.
    void position(const std::string& symbol, int amount) {
        Contract c;
        c.symbol = symbol;
        c.secType = "STK";
        c.currency = "USD";
        handler().onPortfolioValue(c, amount, 10, 10.0 * amount, 9, 1, 0, "DU1");
    }
};

}  // namespace

class DesktopNotifierTest : public QObject {
    Q_OBJECT
private slots:
    void connectionLostThenRegained();
    void shortDropsAndTheSwitchSayNothing();
    void orderTurnedErrorWithItsReason();
    void manyErrorsAtOnceComeTogether();
    void panicFinishedOrWhatIsLeft();
    void twsNotAnswering();
    void stoppedSaysNothing();
    void ibServersLostOnceAndBack();
    void aLongClosedPortAsksForAFreshLogin();
    void guardRefusalsAtMostOnceAMinute();
};

// The clock's fixed time is what the lost notice quotes as "since 14:03:05". QTRY_COMPARE waits
// until the notifier's delay has run out and the notice appears.
void DesktopNotifierTest::connectionLostThenRegained() {
    Rig rig;
    rig.clock.time = "14:03:05";
    rig.handler().onConnectionClosed();
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
    const DesktopNotification lost = rig.sink.shown[0];
    QCOMPARE(lost.summary, std::string("Ordrelay: connection to TWS lost"));
    QCOMPARE(lost.body, std::string("Not connected to 10.1.2.3:4002 since 14:03:05. Ordrelay tries again every "
                                    "five seconds."));
    QVERIFY(lost.urgent);
    // The retries (connecting, failing) are no news; being back is.
    rig.handler().SetConnectionState(Connection::Connecting);
    // The retry states leave the count at one; only onNextValidId brings it to two.
    rig.handler().SetConnectionState(Connection::Closed);
    rig.handler().onNextValidId(2000);
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
    const DesktopNotification back = rig.sink.shown[1];
    QCOMPARE(back.summary, std::string("Ordrelay: connection to TWS regained"));
    QVERIFY(back.body.rfind("Connected to 10.1.2.3:4002 again after ", 0) == 0);
    // The regained notice names the lost notice's key in replaces, so the sink can show it in
    // place of the lost one. The key is also checked to be non-empty, so this equality cannot pass
    // on two empty keys.
    QCOMPARE(back.replaces, lost.key);
    QVERIFY(!lost.key.empty());
}

// The first drop is undone before the delay runs out, so nothing becomes due. The second drop
// comes with NotifyConnection at 0, and qWait(200) lets the delay pass; the count still stays at
// zero.
void DesktopNotifierTest::shortDropsAndTheSwitchSayNothing() {
    Rig rig;
    rig.handler().onConnectionClosed();
    rig.handler().onNextValidId(2000);  // back before the delay
    rig.settings.writeInt("Settings", "NotifyConnection", 0);
    rig.handler().onConnectionClosed();
    QTest::qWait(200);
    rig.handler().onNextValidId(2000);
    QCOMPARE(rig.sink.shown.size(), std::size_t{0});
}

void DesktopNotifierTest::orderTurnedErrorWithItsReason() {
    Rig rig;
    const int id = rig.order("IBM");
    // Error 201 on the order's id turns its row to "Error". The body joins the id, the order's
    // action, quantity, ticker and type, the code, and TWS's text.
    rig.handler().onError(id, 201, "Order rejected - reason: no permissions");
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
    QCOMPARE(rig.sink.shown[0].summary, "Ordrelay: order " + std::to_string(id) + " turned \"Error\"");
    QCOMPARE(rig.sink.shown[0].body, "Order " + std::to_string(id) +
                                         " (BUY 100 IBM LMT): 201. Order rejected - reason: no permissions");
    // Another error on the same row is not a new turn; a cancel report is no error.
    rig.handler().onError(id, 201, "Order rejected again");
    const int other = rig.order("MSFT");
    rig.handler().onError(other, 202, "Order Canceled - reason:");
    // With NotifyOrderError at 0, the AAPL rejection stays silent. qWait(50) gives any late notice
    // time to arrive before the final count of one.
    rig.settings.writeInt("Settings", "NotifyOrderError", 0);
    rig.handler().onError(rig.order("AAPL"), 201, "Order rejected");
    QTest::qWait(50);
    QCOMPARE(rig.sink.shown.size(), std::size_t{1});
}

// Five rejections in a row give one notice with the count in its title; the body names some of the
// orders and sums up the rest as "and 2 more".
void DesktopNotifierTest::manyErrorsAtOnceComeTogether() {
    Rig rig;
    std::vector<int> ids;
    for (const char* t : {"IBM", "MSFT", "AAPL", "XOM", "GE"}) ids.push_back(rig.order(t));
    for (int id : ids) rig.handler().onError(id, 201, "Order rejected");
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
    QCOMPARE(rig.sink.shown[0].summary, std::string("Ordrelay: 5 orders turned \"Error\""));
    QVERIFY(rig.sink.shown[0].body.find("and 2 more") != std::string::npos);
}

void DesktopNotifierTest::panicFinishedOrWhatIsLeft() {
    // Answers the PANIC question with yes, without a dialog. It outlives both rigs, and each rig
    // unsets it with SetPanicConfirmation(nullptr) before the rig is destroyed.
    FixedPanicAnswer yes(true);
    {
        Rig rig;
        rig.desk.SetPanicConfirmation(&yes);
        const int working = rig.order("GE");
        // The order is reported Submitted, so PANIC has a working order to cancel; IBM 100 is the
        // position it has to close.
        rig.handler().onOrderStatus(working, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");
        rig.position("IBM", 100);
        rig.desk.OnPanic();
        QTest::qWait(30);
        // The notice waits until every cancel and closing order is settled and the positions are
        // flat, so nothing shows right after OnPanic.
        QVERIFY(rig.sink.shown.empty());  // nothing settled yet
        // TWS confirms the cancel, fills the closing order, the position is gone.
        PendingOrdersPage& pending = rig.desk.PendingOrders();
        // The pending rows now hold both the working order and PANIC's closing order. The working
        // order is reported Cancelled and every other row Filled.
        for (int row = 0; row < pending.RowCount(); ++row) {
            const int id = pending.OrderIdAt(row);
            rig.handler().onOrderStatus(id, id == working ? "Cancelled" : "Filled", 0, 0, 0, 1, 0, 0, 0, "");
        }
        QTest::qWait(30);
        QVERIFY(rig.sink.shown.empty());  // the position is still there
        // Only once IBM is reported at 0 is nothing left open; the one "PANIC finished" notice
        // then appears, and it is not urgent.
        rig.position("IBM", 0);
        QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
        QCOMPARE(rig.sink.shown[0].summary, std::string("Ordrelay: PANIC finished"));
        QCOMPARE(rig.sink.shown[0].body, std::string("Cancelled 1 order and sent 1 closing order (IBM). Nothing is "
                                                     "left open."));
        QVERIFY(!rig.sink.shown[0].urgent);
        rig.desk.SetPanicConfirmation(nullptr);
    }
    {
        Rig rig;
        rig.desk.SetPanicConfirmation(&yes);
        const int working = rig.order("GE");
        rig.handler().onOrderStatus(working, "Submitted", 0, 100, 0, 1, 0, 0, 0, "");
        rig.position("IBM", 100);
        rig.position("XOM", -50);
        rig.desk.OnPanic();
        // XOM is closed at once, but IBM and the working order are never settled. The notice comes
        // anyway once the notifier's wait is over; it is urgent and lists what is still open,
        // quoting the wait as 1 s.
        rig.position("XOM", 0);
        QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
        const DesktopNotification& n = rig.sink.shown[0];
        QCOMPARE(n.summary, std::string("Ordrelay: PANIC finished, not everything is closed"));
        QVERIFY(n.urgent);
        QVERIFY2(n.body.find("Cancelled 1 order and sent 2 closing orders (IBM, XOM). Still open after 1 s: "
                             "positions IBM 100; orders ") == 0,
                 n.body.c_str());
        // The working order's last state is not fixed at this point, so either PendingCancel or
        // Submitted is accepted.
        QVERIFY(n.body.find(std::to_string(working) + " (PendingCancel)") != std::string::npos ||
                n.body.find(std::to_string(working) + " (Submitted)") != std::string::npos);
        rig.desk.SetPanicConfirmation(nullptr);
    }
}

void DesktopNotifierTest::twsNotAnswering() {
    Rig rig;
    // Called directly on the notifier. Each call shows a new urgent notice, and repeats are not
    // merged, until NotifyNotAnswering is set to 0.
    rig.notifier->twsNotAnswering();
    QCOMPARE(rig.sink.summaries(), (std::vector<std::string>{"Ordrelay: TWS is not answering"}));
    QVERIFY(rig.sink.shown[0].urgent);
    rig.notifier->twsNotAnswering();  // given up again: said again
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
    rig.settings.writeInt("Settings", "NotifyNotAnswering", 0);
    rig.notifier->twsNotAnswering();
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
}

void DesktopNotifierTest::stoppedSaysNothing() {
    Rig rig;
    // After stop(), a drop, an order error and a not-answering call all stay silent, even though
    // qWait(150) outlasts every delay.
    rig.notifier->stop();
    rig.handler().onConnectionClosed();
    rig.handler().onError(rig.order("IBM"), 201, "Order rejected");
    rig.notifier->twsNotAnswering();
    QTest::qWait(150);
    QVERIFY(rig.sink.shown.empty());
}

void DesktopNotifierTest::ibServersLostOnceAndBack() {
    Rig rig;
    rig.clock.time = "23:45:10";
    const std::string lostText = "Connectivity between IB and Trader Workstation has been lost";
    // 1100 with the lost text, sent twice, gives a single notice. Its body quotes the clock's
    // 23:45:10 and the configured host and port.
    rig.handler().onError(-1, 1100, lostText);
    rig.handler().onError(-1, 1100, lostText);  // TWS may say it again: still one notice
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
    const DesktopNotification lost = rig.sink.shown[0];
    QCOMPARE(lost.summary, std::string("Ordrelay: TWS has lost IB's servers"));
    QCOMPARE(lost.kind, std::string("ib_servers_lost"));
    QCOMPARE(lost.body, std::string("TWS at 10.1.2.3:4002 has had no connection to IB's servers since 23:45:10. "
                                    "Orders wait in TWS and fills are reported when it is back."));
    QVERIFY(lost.urgent);
    // Even after the delay passes again, the repeated 1100 has not produced a second notice.
    QTest::qWait(100);
    QCOMPARE(rig.sink.shown.size(), std::size_t{1});
    // 1101 shows the back notice at once, in place of the lost one through replaces; its body
    // carries "(data lost)".
    rig.handler().onError(-1, 1101, "Connectivity between IB and TWS has been restored- data lost.");
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
    QCOMPARE(rig.sink.shown[1].summary, std::string("Ordrelay: TWS has IB's servers again"));
    QVERIFY(rig.sink.shown[1].body.find("(data lost)") != std::string::npos);
    QCOMPARE(rig.sink.shown[1].replaces, lost.key);
    QVERIFY(!lost.key.empty());

    // A reset shorter than the delay, a 1102 without a 1100, and the switch off: nothing.
    rig.handler().onError(-1, 1100, lostText);
    rig.handler().onError(-1, 1102, "Connectivity between IB and TWS has been restored- data maintained.");
    rig.handler().onError(-1, 1102, "Connectivity between IB and TWS has been restored- data maintained.");
    rig.settings.writeInt("Settings", "NotifyIbServers", 0);
    // With NotifyIbServers at 0, a lost-and-restored pair separated by qWait(150) is silent too,
    // so the count stays at the two notices from above.
    rig.handler().onError(-1, 1100, lostText);
    QTest::qWait(150);
    rig.handler().onError(-1, 1102, "Connectivity between IB and TWS has been restored- data maintained.");
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
}

void DesktopNotifierTest::aLongClosedPortAsksForAFreshLogin() {
    Rig rig;
    // FreshLoginAfter in the Notify section sets how long the port must stay closed; with 1 here,
    // the login body later reads "(1 s)".
    rig.settings.writeInt("Notify", "FreshLoginAfter", 1);
    // Lost, but TWS's port still takes connections (here: no attempt failed): no login notice.
    rig.handler().onConnectionClosed();
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{1});
    // qWait(1200) goes past that time with no failed connection attempt, and no login notice
    // follows.
    QTest::qWait(1200);
    QCOMPARE(rig.sink.shown.size(), std::size_t{1});
    rig.handler().onNextValidId(2000);
    QCOMPARE(rig.sink.summaries().back(), std::string("Ordrelay: connection to TWS regained"));

    rig.clock.time = "05:00:01";
    rig.handler().onConnectionClosed();
    // 502 after the drop is a failed attempt. After the wait the count reaches four: shown[2] is
    // the new lost notice and shown[3] is the login notice that replaces it.
    rig.handler().onError(-1, 502, "Couldn't connect to TWS.");
    QTRY_COMPARE(rig.sink.shown.size(), std::size_t{4});
    const DesktopNotification login = rig.sink.shown[3];
    QCOMPARE(login.summary, std::string("Ordrelay: TWS likely needs a fresh login"));
    QCOMPARE(login.kind, std::string("fresh_login_needed"));
    QVERIFY2(login.body.rfind("The port of TWS at 10.1.2.3:4002 has been closed since 05:00:01 (1 s). ", 0) == 0,
             login.body.c_str());
    QCOMPARE(login.replaces, rig.sink.shown[2].key);  // in place of the lost notice
    rig.handler().onNextValidId(2000);
    // The regained notice then replaces the login notice, not the earlier lost one.
    QCOMPARE(rig.sink.shown[4].replaces, login.key);
}

void DesktopNotifierTest::guardRefusalsAtMostOnceAMinute() {
    Rig rig;
    // MaxOrderQuantity 50 against orders of 100 makes the guard refuse every order, and order()
    // returns 0 for each one.
    rig.settings.writeText("Guard", "MaxOrderQuantity", "50");
    rig.desk.ReloadGuardSettings();
    const auto minute = std::chrono::seconds(60);

    // The first refusal is told at once, with the guard's reason.
    QCOMPARE(rig.order("IBM"), 0);
    QCOMPARE(rig.sink.shown.size(), std::size_t{1});
    const DesktopNotification first = rig.sink.shown[0];
    QCOMPARE(first.kind, std::string("guard_refused"));
    QCOMPARE(first.summary, std::string("Ordrelay: the guard refused an order"));
    // The body is the desk's LastRefusal text as it stands.
    QCOMPARE(first.body, rig.desk.LastRefusal().text);
    QVERIFY(first.body.rfind("MaxOrderQuantity", 0) == 0);

    // Within the minute they are only counted; when it is up, one notice sums them.
    QCOMPARE(rig.order("MSFT"), 0);
    // A highlighted log line between two refusals is not a refusal; the summary below still counts
    // only MSFT and AAPL.
    rig.handler().Log("an unrelated highlighted line", true);
    QCOMPARE(rig.order("AAPL"), 0);
    const std::string last = rig.desk.LastRefusal().text;
    // One millisecond short of the minute, nothing new is shown. The last millisecond fires one
    // summary of the two counted refusals, quoting the last one's text.
    rig.refusalMinute->advance(minute - std::chrono::milliseconds(1));
    QCOMPARE(rig.sink.shown.size(), std::size_t{1});
    rig.refusalMinute->advance(std::chrono::milliseconds(1));
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
    QCOMPARE(rig.sink.shown[1].summary, std::string("Ordrelay: the guard refused 2 orders"));
    QCOMPARE(rig.sink.shown[1].body, "2 orders refused by the guard in the last minute; the last: " + last);

    // The summary starts a minute of its own; a refusal in it waits for its end.
    QCOMPARE(rig.order("XOM"), 0);
    QCOMPARE(rig.sink.shown.size(), std::size_t{2});
    rig.refusalMinute->advance(minute);
    QCOMPARE(rig.sink.shown.size(), std::size_t{3});
    QVERIFY(rig.sink.shown[2].body.rfind("1 order refused by the guard in the last minute; the last: ", 0) == 0);

    // After a quiet minute the next refusal is told at once again.
    rig.refusalMinute->advance(minute);
    // No refusal came during the summary's minute, so the timer ends disarmed; that is what lets
    // GE's refusal be shown at once.
    QVERIFY(!rig.refusalMinute->armed());
    QCOMPARE(rig.order("GE"), 0);
    QCOMPARE(rig.sink.shown.size(), std::size_t{4});
    QCOMPARE(rig.sink.shown[3].summary, std::string("Ordrelay: the guard refused an order"));
    // These two minutes run out the minute that GE's refusal started; nothing was counted in it,
    // so the final count stays at four.
    rig.refusalMinute->advance(minute);
    rig.refusalMinute->advance(minute);

    // Shadow mode refuses nothing, so there is nothing to tell; nor with the switch off.
    rig.settings.writeText("Guard", "Shadow", "1");
    rig.desk.ReloadGuardSettings();
    // In shadow mode the IBM order gets through with a positive id.
    QVERIFY(rig.order("IBM") > 0);
    rig.settings.writeText("Guard", "Shadow", "0");
    rig.desk.ReloadGuardSettings();
    rig.settings.writeInt("Settings", "NotifyGuard", 0);
    // With NotifyGuard at 0 the order is still refused, but no notice follows, even after a full
    // minute.
    QCOMPARE(rig.order("IBM"), 0);
    rig.refusalMinute->advance(minute);
    QCOMPARE(rig.sink.shown.size(), std::size_t{4});
}

// Builds the test's main(), with the application object and event loop that the notifier's timers
// and QTRY_ waits need.
QTEST_MAIN(DesktopNotifierTest)
#include "desktop_notifier_test.moc"
