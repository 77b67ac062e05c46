/*
 * Adapts the automation core to the network gateway's backend and feeds the dashboard. Calls and
 * operator actions reach the core under a caller name built from the token's name and the peer
 * address. The core's signals arrive through the signal sink, are numbered with a sequence that
 * grows by one and are kept in a bounded deque, so a client that reconnects can ask for everything
 * after its last number. Alongside these, log lines, decided alerts, today's net-liquidation
 * points and a version for each table row are kept, and the dashboard state is assembled from them
 * when it is asked for. start() must succeed before the core sends signals here.
 */
#include "app/gateway_front.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "app/ini_settings.h"
#include "automation/automation_core.h"
#include "desk/connection_text.h"
#include "desk/desk_format.h"
#include "desk/order_desk.h"
#include "desk/wall_clock.h"

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The local day, as the count of days since 1970 in local time.
int localDay(std::int64_t ms) {
    // Whole seconds are enough, because the result only tells days apart.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Builds a key for the local day: tm_year times 400, plus the day of the year (0 to 365). Each
    // local day gets its own number, and callers only test two keys for equality.
    return tm.tm_year * 400 + tm.tm_yday;
}

}  // namespace

namespace ordrelay {

namespace {

// 64 random bits as hex: the events' numbers of one run of the program.
std::string newRunId() {
    std::random_device random;
    // Two draws are combined, the first shifted into the high 32 bits, giving 16 hex digits; 17
    // bytes leave room for the terminator.
    const std::uint64_t v = (std::uint64_t{random()} << 32) | random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

GatewayFront::GatewayFront(AutomationCore& core, Log log, QObject* parent)
    : QObject(parent), core_(core), log_(std::move(log)), run_(newRunId()) {}

GatewayFront::~GatewayFront() { stop(); }

bool GatewayFront::start(GatewayConfig config) {
    // Calling stop() first means a second start() replaces the running gateway and its sink
    // registration.
    stop();
    // The gateway's own lines come from its thread: they reach the log on ours.
    auto line = [this](const std::string& text) {
        // The callback may run on the gateway's thread; the queued call copies the text and runs
        // the log on this object's thread.
        QMetaObject::invokeMethod(this, [this, text] { if (log_) log_("Gateway: " + text, false); },
                                  Qt::QueuedConnection);
    };
    gateway_ = std::make_unique<Gateway>(*this, std::move(config), line);
    std::string error;
    // On failure the half-built gateway is dropped and the core is never told about this sink, so
    // no events are published.
    if (!gateway_->start(&error)) {
        if (log_) log_("Gateway: not started: " + error, true);
        gateway_.reset();
        return false;
    }
    // The sink is registered only once listening succeeded; stop() undoes it.
    core_.addSignalSink(this);
    return true;
}

void GatewayFront::stop() {
    if (!gateway_) return;
    // The sink is removed before the gateway stops, so no signal reaches a gateway that is
    // shutting down.
    core_.removeSignalSink(this);
    gateway_->stop();
    gateway_.reset();
}

CallOutcome GatewayFront::call(std::string_view method, const std::vector<AutomationValue>& args,
                               const GatewayCaller& caller) {
    // The journal names the caller by the token's name and the peer, never the token.
    Caller who;
    who.name = std::string(holder_prefix::GATEWAY) + caller.tokenName + "@" + caller.peerAddress;
    return core_.Call(method, args, who);
}

std::vector<GatewayEvent> GatewayFront::eventsSince(std::uint64_t sequence, std::size_t limit) {
    std::vector<GatewayEvent> out;
    // kept_ is ordered by sequence, because add() appends numbers that grow by one. upper_bound
    // finds the first event numbered above `sequence`, so since=0 returns from the oldest kept
    // event.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), sequence,
                               [](std::uint64_t s, const GatewayEvent& e) { return s < e.sequence; });
    // At most `limit` events per answer; the client asks again from the last number it got.
    for (; it != kept_.end() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

void GatewayFront::post(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::string GatewayFront::HolderKey(std::uint64_t connection) {
    // The key combines the gateway prefix, '#' and the connection's number, so each connection
    // holds the core separately.
    return std::string(holder_prefix::GATEWAY) + "#" + std::to_string(connection);
}

void GatewayFront::connectionHolds(std::uint64_t connection) { core_.NoteHolder(HolderKey(connection)); }

void GatewayFront::connectionReleased(std::uint64_t connection) { core_.HolderLeft(HolderKey(connection)); }

// Removes every holder under the gateway prefix at once, without going through the numbered
// connections one by one.
void GatewayFront::allConnectionsReleased() { core_.ForgetHolders(holder_prefix::GATEWAY); }

void GatewayFront::alertDecided(const AlertRecord& alert) {
    alerts_.push_back(DashboardAlert{nowMs(), alert});
    // Only the newest ALERTS_KEPT alerts are kept for the dashboard; the journal callback still
    // receives every alert.
    if (alerts_.size() > ALERTS_KEPT) alerts_.pop_front();
    if (alertJournal_) alertJournal_(alert);
    if (!log_) return;
    log_("Alert " + std::string(alert.accepted ? "accepted" : "refused") + " (token " + alert.tokenName + " from " +
             alert.peerAddress + ", key " + alert.key + "): " + alert.detail,
         !alert.accepted);
}

void GatewayFront::add(GatewayEvent::Report report) {
    GatewayEvent event;
    // Numbers start at 1, so a client with since=0 receives every event still kept.
    event.sequence = nextSequence_++;
    event.what = std::move(report);
    kept_.push_back(event);
    // Once the deque holds more than EVENTS_KEPT events, the oldest is dropped. A client further
    // behind then resumes from the oldest event left.
    if (kept_.size() > EVENTS_KEPT) kept_.pop_front();
    if (gateway_) gateway_->publish(event);
}

void GatewayFront::ConnectionChanged(const ConnectionReport& connection) {
    const std::int64_t now = nowMs();
    // The "since" time moves only when the state actually differs, so a repeated report keeps the
    // original start time.
    if (connection.state != connectionState_) connectionSinceMs_ = now;
    // A day-based rule: the program's one wall clock decides the day.
    reconnects_.stateChanged(connection.state, wall_clock::Now());
    connectionState_ = connection.state;
    add(connection);
}

void GatewayFront::Message(const LogReport& line) {
    lines_.push_back(DashboardLogLine{nowMs(), line.code, line.text, line.highlighted});
    // Only the last LOG_KEPT lines are kept for the dashboard.
    if (lines_.size() > LOG_KEPT) lines_.pop_front();
    add(line);
}

void GatewayFront::setDashboardSource(DashboardSource source) {
    source_ = std::move(source);
    if (!source_.desk) return;
    // Seeds the state and the reconnect count from the desk as it is now, so the dashboard is
    // correct before the first ConnectionChanged.
    connectionState_ = static_cast<int>(source_.desk->ConnectionState());
    connectionSinceMs_ = nowMs();
    reconnects_.stateChanged(connectionState_, wall_clock::Now());
    // The sampler is created once; a later call changes only the source that it reads.
    if (!sampler_) {
        sampler_ = new QTimer(this);
        connect(sampler_, &QTimer::timeout, this, [this] { sampleNetLiquidation(); });
        sampler_->start(NET_LIQUIDATION_SAMPLE_MS);
    }
}

void GatewayFront::sampleNetLiquidation() {
    if (!source_.desk) return;
    const std::string text = source_.desk->AccountValue("NetLiquidation");
    if (text.empty()) return;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Stops when no number can be read at the start of the text.
    if (end == text.c_str()) return;
    const std::int64_t now = nowMs();
    // Today's points only; a point when the value moves, else one a minute.
    std::erase_if(netLiquidation_, [&](const auto& p) { return localDay(p.first) != localDay(now); });
    // Example: with the last point at 100.0 and 30 s old, a new 100.0 is skipped; the same value
    // 60 s later, or 100.5 at any time, is appended.
    if (!netLiquidation_.empty() && netLiquidation_.back().second == value && now - netLiquidation_.back().first < 60000)
        return;
    netLiquidation_.emplace_back(now, value);
    // At most 20000 points are kept; the oldest goes first.
    if (netLiquidation_.size() > 20000) netLiquidation_.erase(netLiquidation_.begin());
}

DashboardState GatewayFront::dashboardState(const std::vector<std::string>& tables, bool withLog,
                                            std::uint64_t after) {
    DashboardState s;
    // The last sequence handed out, or 0 when there have been no events.
    s.sequence = nextSequence_ - 1;
    s.alerts.assign(alerts_.begin(), alerts_.end());
    s.netLiquidation = netLiquidation_;
    if (withLog) s.log.assign(lines_.begin(), lines_.end());
    OrderDesk* desk = source_.desk;
    if (!desk) return s;
    const std::string target = source_.target ? source_.target() : std::string();
    s.connectionState = static_cast<int>(desk->ConnectionState());
    // Example: "gw.local:7497" splits into host "gw.local" and port 7497. Without a colon, the
    // whole text is the host and the port is 0.
    const auto colon = target.rfind(':');
    s.connectionText = ConnectionStateText(desk->ConnectionState(), target.substr(0, colon),
                                           colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1),
                                           desk->Handler().IbServersLost());
    s.target = target;
    s.sinceMs = connectionSinceMs_;
    s.reconnectsToday = reconnects_.today(wall_clock::Now());
    s.lastMessageMs = source_.lastMessageMs ? source_.lastMessageMs() : 0;
    // The marker speaks for the connection that is up, else for the last one.
    if (s.connectionState >= 2) paper_ = desk->Handler().UsesPaperAccount();
    s.paper = paper_;
    s.guard = GuardReport{desk->Guard().guard().halted(), desk->Guard().guard().haltReason()};
    s.requestsWaiting = desk->RequestsWaiting();
    // The drain time is sent only when a pacer exists and requests are waiting; otherwise it is 0.
    s.drainMs = desk->Pacing() && s.requestsWaiting ? desk->Pacing()->expectedDrain().count() : 0;
    auto pageOf = [desk](const std::string& name) {
        // Any name other than the first three maps to the account page.
        return desk->PageAt(name == "orders"       ? page_index::PENDING_ORDERS
                            : name == "executions" ? page_index::EXECUTIONS
                            : name == "portfolio"  ? page_index::PORTFOLIO
                                                   : page_index::ACCOUNT);
    };
    // Row counts are always sent for all four pages; full tables only for the names asked for.
    for (const char* name : {"orders", "executions", "portfolio", "account"})
        if (ListPage* page = pageOf(name)) s.rowCounts.emplace_back(name, page->RowCount());
    for (const std::string& name : tables) {
        ListPage* page = pageOf(name);
        if (!page) continue;
        DashboardTable t;
        t.columns = page->columnTitles();
        t.rows.reserve(page->RowCount());
        for (int r = 0; r < page->RowCount(); ++r) {
            std::vector<std::string> row;
            row.reserve(page->columnCount());
            for (int c = 0; c < page->columnCount(); ++c) row.push_back(page->CellText(r, c));
            t.rows.push_back(std::move(row));
        }
        // Only the orders and executions tables are sent as changes; portfolio and account always
        // go whole.
        if (name == "orders" || name == "executions") keepChangedRows(name, t, after);
        s.tables.emplace_back(name, std::move(t));
    }
    s.tableVersion = tableVersion_;
    return s;
}

void GatewayFront::keepChangedRows(const std::string& name, DashboardTable& t, std::uint64_t after) {
    // A version from another run of the program, or none: the whole table.
    const bool whole = after == 0 || after > tableVersion_;
    auto& known = knownRows_[name];
    std::unordered_set<std::string> seen;
    bool duplicate = false;
    std::vector<std::uint64_t> versions;
    versions.reserve(t.rows.size());
    for (const auto& row : t.rows) {
        // A row's first cell is its id; a row with no cells uses the empty id.
        const std::string& id = row.empty() ? std::string() : row[0];
        if (!seen.insert(id).second) duplicate = true;
        KnownRow& k = known[id];
        // A row that is new, or whose cells differ from the last read, gets the next version
        // number. An unchanged row keeps its old number.
        if (k.version == 0 || k.cells != row) {
            k.version = ++tableVersion_;
            k.cells = row;
        }
        versions.push_back(k.version);
    }
    // Ids not seen in this read are forgotten, so a row that disappears and comes back counts as
    // new.
    std::erase_if(known, [&](const auto& entry) { return !seen.count(entry.first); });
    // Rows told apart by their id only: two with one id go whole.
    if (whole || duplicate) return;
    t.full = false;
    std::vector<std::vector<std::string>> changed;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        // ids lists every current row, so the client can drop rows that are gone, while rows
        // carries only the changed ones.
        t.ids.push_back(t.rows[i].empty() ? std::string() : t.rows[i][0]);
        if (versions[i] > after) changed.push_back(std::move(t.rows[i]));
    }
    t.rows = std::move(changed);
}

void GatewayFront::orderStory(int orderId, std::function<void(OrderStory)> answer) {
    // Without a story source, the answer comes at once with an empty story.
    if (!source_.story) return answer(OrderStory{});
    source_.story(orderId, std::move(answer));
}

CallOutcome GatewayFront::operatorAction(std::string_view action, const std::string& reason,
                                         const GatewayCaller& caller) {
    Caller who;
    who.name = std::string(holder_prefix::GATEWAY) + caller.tokenName + "@" + caller.peerAddress;
    if (action == "Halt")
        return core_.Control("Halt", {reason.empty() ? "halted from the dashboard by " + caller.tokenName : reason},
                             who);
    if (action == "Resume") return core_.Control("Resume", {}, who);
    CallOutcome out;
    // Any action other than Halt, Resume or PANIC is refused; PANIC is also refused when there is
    // no desk. The action's name is cut to 40 characters in the error.
    if (action != "PANIC" || !source_.desk) {
        out.status = CallOutcome::Status::UnknownMethod;
        out.error = "no operator action " + std::string(action.substr(0, 40));
        return out;
    }
    // PANIC is journaled and logged before the desk acts on it.
    if (source_.journalAction) source_.journalAction("PANIC", who.name, "from the dashboard");
    if (log_) log_("PANIC from the dashboard (token " + caller.tokenName + " from " + caller.peerAddress + ")", true);
    source_.desk->PanicConfirmed();
    out.result = AutomationResult::none();
    return out;
}

void GatewayFront::signInRefused(const std::string& peerAddress, const std::string& why) {
    if (source_.journalAction) source_.journalAction("Dashboard sign-in refused", peerAddress, why);
    if (log_) log_("Gateway: a dashboard sign-in from " + peerAddress + " was refused: " + why, false);
}

GatewayConfig ReadGatewayConfig(const IniSettings& settings, const std::string& listenOverride) {
    constexpr const char* SECTION = "Gateway";
    GatewayConfig config;
    // A --gateway value, when given, wins over the file's Listen=.
    config.listen = listenOverride.empty() ? settings.readText(SECTION, "Listen", "") : listenOverride;
    config.alertListen = settings.readText(SECTION, "AlertListen", "");
    config.certificate = settings.readText(SECTION, "Certificate", "");
    config.key = settings.readText(SECTION, "Key", "");
    config.trustedProxy = settings.readText(SECTION, "TrustedProxy", "");
    // Calls a second per token (as many again at once). A desk that fires
    // many alerts through one token raises it; nothing turns the limit off.
    const std::string perSecond = settings.readText(SECTION, "CallsPerSecond", "");
    if (!perSecond.empty()) {
        int value = 0;
        // The whole text must parse as a number; "50x", " 50" or "0" is refused.
        const auto [end, ec] = std::from_chars(perSecond.data(), perSecond.data() + perSecond.size(), value);
        if (ec == std::errc() && end == perSecond.data() + perSecond.size() && value >= 1)
            config.limits.callsPerSecond = std::min(value, 100000);
        else
            config.settingProblems.push_back("[Gateway] CallsPerSecond=" + perSecond.substr(0, 40) +
                                             ": expected a whole number of 1 or more; " +
                                             std::to_string(static_cast<int>(config.limits.callsPerSecond)) +
                                             " is used");
    }
    // Each entry of [AlertSymbols] maps a symbol to a ticker. If one symbol appears twice, the
    // later entry wins.
    for (auto& [symbol, ticker] : settings.readSection("AlertSymbols")) config.alertSymbols[symbol] = ticker;
    return config;
}

}  // namespace ordrelay
