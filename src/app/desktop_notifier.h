// What the operator is told on the desktop without looking at the window:
// the connection to TWS lost for more than a few seconds and regained, TWS
// without IB's servers for as long and back, the port closed so long that a
// fresh login is likely needed, an order turned "Error" (with the reason),
// PANIC finished (what was cancelled and closed, and anything left), TWS
// not answering, and orders the guard refused (the first at once, the rest
// summed up at most once a minute). Each kind has a switch in [Settings], read when it is due.
// The notifications go to a sink (org.freedesktop.Notifications on the
// session bus in the program, and [Notify] Url= beside it).
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desk/desk_state_listener.h"
#include "desk/list_page_listener.h"
#include "desk/messages_page.h"
#include "desk/operator_listener.h"
#include "protocol/pacer_timer.h"

namespace ordrelay {

class OrderDesk;
class Settings;

struct DesktopNotification {
    std::string summary;
    std::string body;
    bool urgent = false;
    // Shown in place of the notification last shown under this key, if it
    // is still there (the regained connection replaces the lost one).
    std::string replaces;
    // The key this one is remembered under ("" for none).
    std::string key;
    // What it is about, for machines: "connection_lost", "connection_regained",
    // "ib_servers_lost", "ib_servers_regained", "fresh_login_needed",
    // "order_error", "panic", "tws_not_answering", "guard_refused".
    std::string kind;
};

// The switches of the kinds that [Settings] has no entry for yet, and how
// long the port may stay closed before a fresh login is the likely cause.
namespace notify_keys {
inline constexpr const char* NOTIFY_IB_SERVERS = "NotifyIbServers";
inline constexpr const char* NOTIFY_LOGIN = "NotifyLogin";
inline constexpr const char* NOTIFY_GUARD = "NotifyGuard";
inline constexpr const char* LOGIN_SECTION = "Notify";
inline constexpr const char* LOGIN_AFTER = "FreshLoginAfter";  // seconds
inline constexpr int DEFAULT_LOGIN_AFTER = 600;
}  // namespace notify_keys

class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // Must not block; a sink that cannot show anything drops it without a word.
    virtual void Show(const DesktopNotification& notification) = 0;
};

class DesktopNotifier : public QObject,
                        private DeskStateListener,
                        private ListPageListener,
                        private MessageLogListener,
                        private OperatorListener {
    Q_OBJECT
public:
    // How long the connection must stay lost before the operator is told.
    static constexpr int LOST_DELAY_MS = 5000;
    // How long PANIC's orders have to settle before what is left is reported.
    static constexpr int PANIC_WAIT_MS = 15000;
    // More orders turned "Error" at once than this come in one notification.
    static constexpr int SEPARATE_ERRORS = 3;
    // The guard's refusals: at most one notification in this time.
    static constexpr int REFUSAL_WINDOW_MS = 60000;

    DesktopNotifier(OrderDesk& desk, Settings& settings, std::unique_ptr<NotificationSink> sink,
                    QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // No notification from now on (the program is ending; its own disconnect is no news).
    void stop();

    // The connection supervisor gave up a connection whose TWS went silent.
    void twsNotAnswering();

    // For tests: shorter waits.
    void setDelays(int lostMs, int panicMs, int panicPollMs);
    // For tests: the timer that ends the refusals' minute (a Qt timer by default).
    void setRefusalTimer(std::unique_ptr<PacerTimer> timer);

private:
    // DeskStateListener
    void connectionStateChanged(Connection previous, Connection current) override;
    // ListPageListener: the order table
    void rowInserted(const ListPage&, int) override {}
    void cellChanged(const ListPage& page, int row, int column) override;
    void rowAboutToBeDeleted(const ListPage& page, int row) override;
    void rowsAboutToBeCleared(const ListPage& page) override;
    // OperatorListener
    void operatorCommand(const std::string&, const std::string&) override {}
    void panicSent(int cancelled, int closingOrders) override;
    // MessageLogListener: TWS's notices about IB's servers, and failed connection attempts
    void messageLogged(int id, int code, const std::string& text, bool highlighted) override;

    bool enabled(const char* entry) const;
    std::string target() const;
    void show(const char* entry, const DesktopNotification& notification);

    void connectionStillLost();
    void ibServersStillLost();
    void loginLikelyNeeded();
    void noteStatus(int orderId, const std::string& status);
    void reportErrors();
    void checkPanic(bool timeUp);
    void noteRefusals(const std::string& text);
    void refusalMinuteUp();

    OrderDesk& desk_;
    Settings& settings_;
    std::unique_ptr<NotificationSink> sink_;
    bool stopped_ = false;

    int lostDelayMs_ = LOST_DELAY_MS;
    QTimer lostTimer_;
    std::string lostSince_;  // the time of day the connection was lost
    std::chrono::steady_clock::time_point lostAt_;
    bool lostShown_ = false;

    QTimer loginTimer_;
    bool refusedSinceLost_ = false;  // an attempt since the loss found the port closed

    QTimer ibLostTimer_;
    bool ibLost_ = false;  // 1100 came and no 1101 or 1102 since
    std::string ibLostSince_;
    std::chrono::steady_clock::time_point ibLostAt_;
    bool ibLostShown_ = false;

    std::set<int> inError_;       // orders whose row shows "Error"
    std::vector<int> newErrors_;  // turned "Error" since the last report, in order
    QTimer errorReport_;          // after the change that made them, once its cells are all written

    int panicWaitMs_ = PANIC_WAIT_MS;
    QTimer panicPoll_;
    std::chrono::steady_clock::time_point panicDeadline_;
    bool panicRunning_ = false;
    int panicCancelled_ = 0;
    int panicClosing_ = 0;
    std::vector<std::string> panicClosed_;  // the tickers PANIC closed

    // The guard's refusals are read off its day counts as each is logged.
    std::unique_ptr<PacerTimer> refusalTimer_;
    int refusalDay_ = 0;
    int refusalsSeen_ = 0;       // the guard's refusal count last looked at
    bool refusalMinute_ = false;  // a notice went out less than a minute ago
    int refusalsHeld_ = 0;        // refused since, told when the minute is up
    std::string lastRefusal_;
};

}  // namespace ordrelay
