/*
 * Turns events on the desk into desktop notifications: the TWS connection lost and regained, TWS
 * likely needing a fresh login, IB's servers lost and back, orders turning "Error", the end of a
 * PANIC, the guard's refusals and TWS not answering. The constructor registers the notifier as a
 * listener on the connection state, the pending orders page, the operator events and the message
 * log, and the destructor removes it from each. Losses are announced only when single-shot timers
 * find them still true, and a "regained" notice follows only a "lost" notice that was actually
 * shown, replacing it through a shared key. Every notice goes through show, which drops it after
 * stop, without a sink, or when its settings switch is 0.
 */
#include "app/desktop_notifier.h"

#include <algorithm>
#include <cstdio>

#include "desk/connection_text.h"
#include "desk/desk_format.h"
#include "desk/order_desk.h"
#include "desk/order_status.h"
#include "desk/desk_guard.h"
#include "desk/settings.h"
#include "protocol/client_error.h"
#include "protocol/qt/qt_pacer_timer.h"
#include "protocol/tws_codes.h"

namespace ordrelay {

namespace {

constexpr const char* LOST_KEY = "connection";
constexpr const char* IB_KEY = "ib-servers";
// TWS's codes: IB's servers lost, back with data lost, back with data kept;
// and the client's own "could not connect".
constexpr int IB_LOST = tws_codes::IB_LOST;
constexpr int IB_BACK_DATA_LOST = tws_codes::IB_RESTORED_DATA_LOST;
constexpr int IB_BACK = tws_codes::IB_RESTORED;
constexpr int COULD_NOT_CONNECT = client_errors::CONNECT_FAIL.code;
constexpr int PANIC_POLL_MS = 250;

// Seconds are truncated. For example, 75 s gives "1 min 15 s", and 3725 s gives "1 h 2 min" (3725
// / 3600 = 1, and 3725 / 60 = 62, which is 2 modulo 60).
std::string durationText(std::chrono::steady_clock::duration d) {
    const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char text[64];
    if (s < 60) std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600) std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s / 60 % 60);
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// For example, plural(1, "order", "orders") gives "1 order", and plural(3, …) gives "3 orders".
std::string plural(int n, const char* one, const char* many) {
    return formatInt(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DesktopNotifier::DesktopNotifier(OrderDesk& desk, Settings& settings, std::unique_ptr<NotificationSink> sink,
                                 QObject* parent)
    : QObject(parent), desk_(desk), settings_(settings), sink_(std::move(sink)) {
    lostTimer_.setSingleShot(true);
    connect(&lostTimer_, &QTimer::timeout, this, &DesktopNotifier::connectionStillLost);
    loginTimer_.setSingleShot(true);
    connect(&loginTimer_, &QTimer::timeout, this, &DesktopNotifier::loginLikelyNeeded);
    ibLostTimer_.setSingleShot(true);
    connect(&ibLostTimer_, &QTimer::timeout, this, &DesktopNotifier::ibServersStillLost);
    errorReport_.setSingleShot(true);
    // With a zero interval, the single-shot timer fires once control is back in the event loop,
    // after the current change has finished.
    errorReport_.setInterval(0);
    connect(&errorReport_, &QTimer::timeout, this, &DesktopNotifier::reportErrors);
    panicPoll_.setInterval(PANIC_POLL_MS);
    // Each poll checks again and passes whether the deadline is past, so a PANIC whose orders or
    // positions stay open is reported no later than one poll after the wait.
    connect(&panicPoll_, &QTimer::timeout, this, [this] { checkPanic(std::chrono::steady_clock::now() >= panicDeadline_); });

    // Installing a timer also clears the refusal window and the held count.
    setRefusalTimer(std::make_unique<QtPacerTimer>());
    // Refusals made before the notifier existed are not news.
    const GuardCounts counts = desk_.Guard().guard().counts();
    refusalDay_ = counts.day;
    refusalsSeen_ = counts.refused;

    desk_.Handler().StateListeners().add(this);
    desk_.PendingOrders().addListener(this);
    desk_.OperatorListeners().add(this);
    desk_.Messages().LogListeners().add(this);
    // Orders already in "Error" (a journal restored them) are old news.
    for (int row = 0; row < desk_.PendingOrders().RowCount(); ++row)
        if (desk_.PendingOrders().StatusAt(row) == order_status::ERROR)
            inError_.insert(desk_.PendingOrders().RowData(row));
}

DesktopNotifier::~DesktopNotifier() {
    desk_.Messages().LogListeners().remove(this);
    desk_.OperatorListeners().remove(this);
    desk_.PendingOrders().removeListener(this);
    desk_.Handler().StateListeners().remove(this);
}

// After this, show drops every notice, and the stopped timers fire no further callbacks.
void DesktopNotifier::stop() {
    stopped_ = true;
    lostTimer_.stop();
    loginTimer_.stop();
    ibLostTimer_.stop();
    errorReport_.stop();
    panicPoll_.stop();
    if (refusalTimer_) refusalTimer_->stop();
}

void DesktopNotifier::setRefusalTimer(std::unique_ptr<PacerTimer> timer) {
    // The old timer is stopped first so that its handler cannot fire once it has been replaced.
    if (refusalTimer_) refusalTimer_->stop();
    refusalTimer_ = std::move(timer);
    refusalTimer_->setHandler([this] { refusalMinuteUp(); });
    refusalMinute_ = false;
    refusalsHeld_ = 0;
}

// The lost delay serves both the TWS connection and IB's servers, and it only affects timers
// started afterwards.
void DesktopNotifier::setDelays(int lostMs, int panicMs, int panicPollMs) {
    lostDelayMs_ = lostMs;
    panicWaitMs_ = panicMs;
    panicPoll_.setInterval(panicPollMs);
}

bool DesktopNotifier::enabled(const char* entry) const {
    // A missing entry reads as 1, so each switch is on by default, and any nonzero value counts as
    // on.
    return settings_.readInt(settings_keys::SECTION, entry, 1) != 0;
}

std::string DesktopNotifier::target() const {
    using namespace settings_keys;
    // The host and port are read from the settings at each call, so a notice names the current
    // target.
    return settings_.readText(SECTION, HOST, DEFAULT_HOST) + ":" +
           formatInt(settings_.readInt(SECTION, PORT, DEFAULT_PORT));
}

void DesktopNotifier::show(const char* entry, const DesktopNotification& notification) {
    if (stopped_ || !sink_ || !enabled(entry)) return;
    sink_->Show(notification);
}

// --- the connection ---

void DesktopNotifier::connectionStateChanged(Connection previous, Connection current) {
    if (stopped_) return;
    // Only a crossing of the Connected boundary matters; a change between two states on the same
    // side of it does nothing.
    const bool was = previous >= Connection::Connected;
    const bool is = current >= Connection::Connected;
    if (was && !is) {
        lostSince_ = desk_.GetClock().timeText();
        lostAt_ = std::chrono::steady_clock::now();
        lostTimer_.start(lostDelayMs_);
        refusedSinceLost_ = false;
        const int after = settings_.readInt(notify_keys::LOGIN_SECTION, notify_keys::LOGIN_AFTER,
                                            notify_keys::DEFAULT_LOGIN_AFTER);
        // The setting is in seconds; zero or a negative value falls back to the default, and the
        // result is clamped to between 1 s and 7 days before it is turned into milliseconds. For
        // example, 900000 becomes 604800 s.
        loginTimer_.start(std::clamp(after > 0 ? after : notify_keys::DEFAULT_LOGIN_AFTER, 1, 7 * 86400) * 1000);
        // What the lost connection said of IB's servers is old news; the next one says it again.
        ibLost_ = ibLostShown_ = false;
        ibLostTimer_.stop();
    } else if (!was && is) {
        // Back within the delay (a reconnect, a short drop): nothing to say.
        lostTimer_.stop();
        loginTimer_.stop();
        // lostShown_ is false when the lost notice never went out, because the connection came
        // back within the delay or the switch was off, so there is nothing to replace.
        if (!lostShown_) return;
        lostShown_ = false;
        DesktopNotification n;
        n.kind = "connection_regained";
        n.summary = "Ordrelay: connection to TWS regained";
        n.body = "Connected to " + target() + " again after " + durationText(std::chrono::steady_clock::now() - lostAt_) +
                 ".";
        n.replaces = LOST_KEY;
        show(settings_keys::NOTIFY_CONNECTION, n);
    }
}

void DesktopNotifier::connectionStillLost() {
    // The state is checked again because the connection may have come back just as the timer
    // fired.
    if (stopped_ || desk_.ConnectionState() >= Connection::Connected) return;
    DesktopNotification n;
    n.kind = "connection_lost";
    n.summary = "Ordrelay: connection to TWS lost";
    n.body = "Not connected to " + target() + " since " + lostSince_ + ". Ordrelay tries again every five seconds.";
    n.urgent = true;
    n.key = LOST_KEY;
    // Regained is said only after lost was (the switch may be off).
    lostShown_ = enabled(settings_keys::NOTIFY_CONNECTION);
    show(settings_keys::NOTIFY_CONNECTION, n);
}

void DesktopNotifier::loginLikelyNeeded() {
    // The notice needs a "could not connect" message since the loss; without one, the port was not
    // found closed.
    if (stopped_ || desk_.ConnectionState() >= Connection::Connected || !refusedSinceLost_) return;
    DesktopNotification n;
    n.kind = "fresh_login_needed";
    n.summary = "Ordrelay: TWS likely needs a fresh login";
    // The timer's interval is exactly the delay it was started with, so it stands for the time
    // waited.
    n.body = "The port of TWS at " + target() + " has been closed since " + lostSince_ + " (" +
             durationText(std::chrono::milliseconds(loginTimer_.interval())) +
             "). IB Gateway and TWS keep it closed until someone logs in again (every week, and after a restart "
             "that failed). Ordrelay connects as soon as it opens.";
    n.urgent = true;
    // In place of the lost notice, and replaced in turn when the connection is back.
    n.replaces = LOST_KEY;
    n.key = LOST_KEY;
    show(notify_keys::NOTIFY_LOGIN, n);
}

// --- IB's servers ---

void DesktopNotifier::messageLogged(int /*id*/, int code, const std::string& text, bool highlighted) {
    if (stopped_) return;
    // The desk logs each refusal highlighted, right after the guard counted it.
    if (highlighted && code == 0) noteRefusals(text);
    if (code == COULD_NOT_CONNECT) {
        refusedSinceLost_ = true;
    } else if (code == IB_LOST) {
        // A repeated loss message is ignored, so the "since" time stays at the first loss.
        if (ibLost_) return;  // a repeat
        ibLost_ = true;
        ibLostSince_ = desk_.GetClock().timeText();
        ibLostAt_ = std::chrono::steady_clock::now();
        ibLostTimer_.start(lostDelayMs_);
    } else if (code == IB_BACK || code == IB_BACK_DATA_LOST) {
        // A "back" message with no loss recorded before it is ignored.
        if (!ibLost_) return;
        ibLost_ = false;
        ibLostTimer_.stop();
        if (!ibLostShown_) return;
        ibLostShown_ = false;
        DesktopNotification n;
        n.kind = "ib_servers_regained";
        n.summary = "Ordrelay: TWS has IB's servers again";
        n.body = "TWS at " + target() + " is connected to IB's servers again after " +
                 durationText(std::chrono::steady_clock::now() - ibLostAt_) +
                 (code == IB_BACK ? " (data maintained)." : " (data lost); Ordrelay asks TWS for it again.");
        n.replaces = IB_KEY;
        show(notify_keys::NOTIFY_IB_SERVERS, n);
    }
}

void DesktopNotifier::ibServersStillLost() {
    if (stopped_ || !ibLost_) return;
    DesktopNotification n;
    n.kind = "ib_servers_lost";
    n.summary = "Ordrelay: TWS has lost IB's servers";
    n.body = "TWS at " + target() + " has had no connection to IB's servers since " + ibLostSince_ +
             ". Orders wait in TWS and fills are reported when it is back.";
    n.urgent = true;
    n.key = IB_KEY;
    ibLostShown_ = enabled(notify_keys::NOTIFY_IB_SERVERS);
    show(notify_keys::NOTIFY_IB_SERVERS, n);
}

// --- orders turned "Error" ---

void DesktopNotifier::cellChanged(const ListPage& page, int row, int column) {
    // Only changes in the Status column of the pending orders page are of interest here.
    if (&page == &desk_.PendingOrders()) {
        if (column == PendingOrdersPage::ColStatus) noteStatus(page.RowData(row), page.CellText(row, column));
    }
}

void DesktopNotifier::rowAboutToBeDeleted(const ListPage& page, int row) {
    // Dropping the id as the row goes lets a later order with the same id be reported again.
    if (&page == &desk_.PendingOrders()) inError_.erase(page.RowData(row));
}

void DesktopNotifier::rowsAboutToBeCleared(const ListPage& page) {
    if (&page == &desk_.PendingOrders()) inError_.clear();
}

void DesktopNotifier::noteStatus(int orderId, const std::string& status) {
    if (status != order_status::ERROR) {
        inError_.erase(orderId);
        return;
    }
    // The insert fails when the order is already in Error, so an order is reported once each time
    // it enters Error; leaving Error erases it, and a later return is reported again.
    if (!inError_.insert(orderId).second) return;
    newErrors_.push_back(orderId);
    // The reason is written beside the status; report once the change is done.
    if (!errorReport_.isActive()) errorReport_.start();
}

void DesktopNotifier::reportErrors() {
    std::vector<std::string> lines;
    std::vector<int> ids;
    PendingOrdersPage& orders = desk_.PendingOrders();
    for (int id : newErrors_) {
        const int row = orders.FindRowByData(id);
        // Orders whose row has gone, or that left Error before the report, are skipped.
        if (row < 0 || orders.StatusAt(row) != order_status::ERROR) continue;
        using P = PendingOrdersPage;
        std::string what = orders.CellText(row, P::ColAction) + " " + orders.CellText(row, P::ColQuantity) + " " +
                           orders.CellText(row, P::ColSymbol) + " " + orders.CellText(row, P::ColType);
        lines.push_back("Order " + formatInt(id) + " (" + what + "): " + orders.LastErrorAt(row));
        ids.push_back(id);
    }
    newErrors_.clear();
    if (ids.empty()) return;
    // Up to SEPARATE_ERRORS orders get a notice each; with SEPARATE_ERRORS + 2 errors, a single
    // notice lists the first SEPARATE_ERRORS lines and ends with "and 2 more".
    if (static_cast<int>(ids.size()) <= SEPARATE_ERRORS) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            DesktopNotification n;
            n.kind = "order_error";
            n.summary = "Ordrelay: order " + formatInt(ids[i]) + " turned \"Error\"";
            n.body = lines[i];
            n.urgent = true;
            show(settings_keys::NOTIFY_ORDER_ERROR, n);
        }
        return;
    }
    DesktopNotification n;
    n.kind = "order_error";
    n.summary = "Ordrelay: " + formatInt(static_cast<int>(ids.size())) + " orders turned \"Error\"";
    for (int i = 0; i < SEPARATE_ERRORS; ++i) n.body += lines[static_cast<std::size_t>(i)] + "\n";
    n.body += "and " + formatInt(static_cast<int>(ids.size()) - SEPARATE_ERRORS) + " more (see the Pending orders tab).";
    n.urgent = true;
    show(settings_keys::NOTIFY_ORDER_ERROR, n);
}

// --- PANIC ---

void DesktopNotifier::panicSent(int cancelled, int closingOrders) {
    panicRunning_ = true;
    panicCancelled_ = cancelled;
    panicClosing_ = closingOrders;
    panicClosed_.clear();
    PortfolioPage& portfolio = desk_.Portfolio();
    for (int row = 0; row < portfolio.RowCount(); ++row)
        if (portfolio.PositionAt(row) != 0) panicClosed_.push_back(portfolio.TickerAt(row));
    panicDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(panicWaitMs_);
    panicPoll_.start();
}

// The check finishes as soon as no pending order or open position is left; otherwise it waits
// until the time is up and then reports what is still open.
void DesktopNotifier::checkPanic(bool timeUp) {
    if (!panicRunning_) return;
    std::vector<std::string> orders;
    const PendingOrdersPage& pending = desk_.PendingOrders();
    for (int row = 0; row < pending.RowCount(); ++row) {
        const std::string& status = pending.StatusAt(row);
        if (order_status::isPending(status)) orders.push_back(formatInt(pending.OrderIdAt(row)) + " (" + status + ")");
    }
    std::vector<std::string> positions;
    PortfolioPage& portfolio = desk_.Portfolio();
    for (int row = 0; row < portfolio.RowCount(); ++row)
        if (portfolio.PositionAt(row) != 0)
            positions.push_back(portfolio.TickerAt(row) + " " + formatInt(portfolio.PositionAt(row)));
    const bool left = !orders.empty() || !positions.empty();
    // Until the deadline, anything still open just means waiting for the next poll.
    if (left && !timeUp) return;

    panicRunning_ = false;
    panicPoll_.stop();
    DesktopNotification n;
    n.kind = "panic";
    n.summary = left ? "Ordrelay: PANIC finished, not everything is closed" : "Ordrelay: PANIC finished";
    n.body = "Cancelled " + plural(panicCancelled_, "order", "orders") + " and sent " +
             plural(panicClosing_, "closing order", "closing orders") +
             (panicClosed_.empty() ? std::string() : " (" + joined(panicClosed_) + ")") + ".";
    if (!left) {
        n.body += " Nothing is left open.";
    } else {
        n.body += " Still open after " + durationText(std::chrono::milliseconds(panicWaitMs_)) + ":";
        if (!positions.empty()) n.body += " positions " + joined(positions) + (orders.empty() ? "." : ";");
        if (!orders.empty()) n.body += " orders " + joined(orders) + ".";
        // The final notice is urgent only when something is still open.
        n.urgent = true;
    }
    show(settings_keys::NOTIFY_PANIC, n);
}

// --- the guard's refusals ---

void DesktopNotifier::noteRefusals(const std::string& text) {
    const GuardCounts counts = desk_.Guard().guard().counts();
    // The counts start afresh each day.
    if (counts.day != refusalDay_ || counts.refused < refusalsSeen_) {
        refusalDay_ = counts.day;
        refusalsSeen_ = 0;
    }
    const int fresh = counts.refused - refusalsSeen_;
    refusalsSeen_ = counts.refused;
    if (fresh <= 0) return;  // another line, or a shadow mode "would refuse"
    lastRefusal_ = text;
    // While a window is open, refusals are only added up, and the text of the last one is kept for
    // the summary.
    if (refusalMinute_) {
        refusalsHeld_ += fresh;
        return;
    }
    DesktopNotification n;
    n.kind = "guard_refused";
    n.summary = fresh == 1 ? "Ordrelay: the guard refused an order"
                           : "Ordrelay: the guard refused " + formatInt(fresh) + " orders";
    n.body = text;
    n.urgent = true;
    show(notify_keys::NOTIFY_GUARD, n);
    refusalMinute_ = true;
    // A notice shown at once opens a window of REFUSAL_WINDOW_MS.
    refusalTimer_->start(refusalTimer_->now() + std::chrono::milliseconds(REFUSAL_WINDOW_MS));
}

void DesktopNotifier::refusalMinuteUp() {
    if (refusalsHeld_ == 0) {
        // Closing the window lets the next refusal be shown immediately.
        refusalMinute_ = false;  // a quiet minute: the next refusal is told at once
        return;
    }
    DesktopNotification n;
    n.kind = "guard_refused";
    n.summary = "Ordrelay: the guard refused " + plural(refusalsHeld_, "order", "orders");
    n.body = plural(refusalsHeld_, "order", "orders") + " refused by the guard in the last minute; the last: " +
             lastRefusal_;
    n.urgent = true;
    refusalsHeld_ = 0;
    show(notify_keys::NOTIFY_GUARD, n);
    // A minute of its own before the next notice.
    refusalTimer_->start(refusalTimer_->now() + std::chrono::milliseconds(REFUSAL_WINDOW_MS));
}

// --- TWS not answering ---

void DesktopNotifier::twsNotAnswering() {
    // Unlike the loss notices, this one is shown at once, with no delay, and with no key for a
    // later notice to replace.
    DesktopNotification n;
    n.kind = "tws_not_answering";
    n.summary = "Ordrelay: TWS is not answering";
    n.body = "TWS at " + target() + " stopped answering. Ordrelay has given the connection up and connects again.";
    n.urgent = true;
    show(settings_keys::NOTIFY_NOT_ANSWERING, n);
}

}  // namespace ordrelay
