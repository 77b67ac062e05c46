#include "app/gateway_front.h"

#include <QMetaObject>

#include <algorithm>

#include "app/ini_settings.h"
#include "automation/automation_core.h"

namespace ordrelay {

GatewayFront::GatewayFront(AutomationCore& core, Log log, QObject* parent)
    : QObject(parent), core_(core), log_(std::move(log)) {}

GatewayFront::~GatewayFront() { stop(); }

bool GatewayFront::start(GatewayConfig config) {
    stop();
    // The gateway's own lines come from its thread: they reach the log on ours.
    auto line = [this](const std::string& text) {
        QMetaObject::invokeMethod(this, [this, text] { if (log_) log_("Gateway: " + text, false); },
                                  Qt::QueuedConnection);
    };
    gateway_ = std::make_unique<Gateway>(*this, std::move(config), line);
    std::string error;
    if (!gateway_->start(&error)) {
        if (log_) log_("Gateway: not started: " + error, true);
        gateway_.reset();
        return false;
    }
    core_.addSignalSink(this);
    return true;
}

void GatewayFront::stop() {
    if (!gateway_) return;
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
    auto it = std::upper_bound(kept_.begin(), kept_.end(), sequence,
                               [](std::uint64_t s, const GatewayEvent& e) { return s < e.sequence; });
    for (; it != kept_.end() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

void GatewayFront::post(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void GatewayFront::alertDecided(const AlertRecord& alert) {
    if (alertJournal_) alertJournal_(alert);
    if (!log_) return;
    log_("Alert " + std::string(alert.accepted ? "accepted" : "refused") + " (token " + alert.tokenName + " from " +
             alert.peerAddress + ", key " + alert.key + "): " + alert.detail,
         !alert.accepted);
}

void GatewayFront::add(GatewayEvent::Report report) {
    GatewayEvent event;
    event.sequence = nextSequence_++;
    event.what = std::move(report);
    kept_.push_back(event);
    if (kept_.size() > EVENTS_KEPT) kept_.pop_front();
    if (gateway_) gateway_->publish(event);
}

GatewayConfig ReadGatewayConfig(const IniSettings& settings, const std::string& listenOverride) {
    constexpr const char* SECTION = "Gateway";
    GatewayConfig config;
    config.listen = listenOverride.empty() ? settings.readText(SECTION, "Listen", "") : listenOverride;
    config.alertListen = settings.readText(SECTION, "AlertListen", "");
    config.certificate = settings.readText(SECTION, "Certificate", "");
    config.key = settings.readText(SECTION, "Key", "");
    config.trustedProxy = settings.readText(SECTION, "TrustedProxy", "");
    // Calls a second per token (as many again at once). A desk that fires
    // many alerts through one token raises it; nothing turns the limit off.
    const int perSecond = settings.readInt(SECTION, "CallsPerSecond", 0);
    if (perSecond >= 1) config.limits.callsPerSecond = std::min(perSecond, 100000);
    for (auto& [symbol, ticker] : settings.readSection("AlertSymbols")) config.alertSymbols[symbol] = ticker;
    return config;
}

}  // namespace ordrelay
