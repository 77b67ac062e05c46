/*
 * Passes each notice on to the next sink, then queues its JSON body for a POST to [Notify] Url=.
 * Show queues and calls pump; pump sends the front notice and remembers the reply; finished
 * removes it on a 2xx answer or hands the failure to failed, which drops it or starts the
 * single-shot retry timer whose timeout calls pump again. The front of the queue is always the
 * notice in flight or the next to go. The address is read again from the settings on every Show
 * and pump, so an edited Url= applies to the next send.
 */
#include "app/url_notifier.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>

#include "desk/settings.h"

namespace ordrelay {

namespace {

// Rounds up to whole seconds: 1 ms gives "1 s", 3600000 gives "3600 s".
std::string seconds(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

}  // namespace

UrlNotifier::UrlNotifier(Settings& settings, std::unique_ptr<NotificationSink> next, Log log, QObject* parent)
    : QObject(parent), settings_(settings), next_(std::move(next)), log_(std::move(log)) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &UrlNotifier::pump);
    // Credentials go where the operator pointed, not where a redirect points.
    network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UrlNotifier::~UrlNotifier() {
    retry_.stop();
    if (inFlight_) {
        // Disconnecting first keeps the finished signal that abort raises from reaching finished()
        // while this object is being destroyed.
        inFlight_->disconnect(this);
        inFlight_->abort();
    }
}

void UrlNotifier::setRetryDelays(int firstMs, int longestMs, int giveUpMs) {
    firstRetryMs_ = firstMs;
    longestRetryMs_ = longestMs;
    giveUpMs_ = giveUpMs;
}

std::string UrlNotifier::Redacted(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toStdString();
}

// The id and time are set once, when the notice is queued, so every retry resends the same id and
// time.
QByteArray UrlNotifier::Body(const DesktopNotification& n, const std::string& id) {
    QJsonObject o;
    o["source"] = "Ordrelay";
    o["id"] = QString::fromStdString(id);
    o["kind"] = QString::fromStdString(n.kind);
    o["summary"] = QString::fromStdString(n.summary);
    o["body"] = QString::fromStdString(n.body);
    o["urgent"] = n.urgent;
    o["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    o["host"] = QSysInfo::machineHostName();
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QUrl UrlNotifier::address() {
    const std::string text = settings_.readText(notify_settings::SECTION, notify_settings::URL, "");
    if (text.empty()) return {};
    const QUrl url(QString::fromStdString(text).trimmed(), QUrl::StrictMode);
    const bool usable = url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
    if (usable) {
        badAddressSaid_ = 0;
        const bool loopback = url.host() == "localhost" || QHostAddress(url.host()).isLoopback();
        if (url.scheme() == "http" && !url.userInfo().isEmpty() && !loopback && !plainCredentialsSaid_) {
            plainCredentialsSaid_ = true;
            if (log_) log_("Notify: Url= sends its user and password unencrypted (http); https keeps them secret", true);
        }
        return url;
    }
    // Said once per setting; the setting itself may hold a secret, so it is not quoted.
    const std::size_t hash = std::hash<std::string>{}(text) | 1;
    if (badAddressSaid_ != hash) {
        badAddressSaid_ = hash;
        if (log_) log_("Notify: Url= is not an http or https address; notices are not POSTed", true);
    }
    return {};
}

void UrlNotifier::Show(const DesktopNotification& notification) {
    if (next_) next_->Show(notification);
    // The next sink sees every notice, whether or not an address is set.
    if (!address().isValid()) return;
    queue_.push_back(Pending{Body(notification, QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
                             std::chrono::steady_clock::now(), 0});
    if (static_cast<int>(queue_.size()) > MAX_QUEUED) {
        // The oldest is the one the receiver has refused longest; the newest says how things stand.
        // An attempt in flight keeps its notice at the front until it ends.
        queue_.erase(queue_.begin() + (inFlight_ ? 1 : 0));
        // The counter only grows, so just the first drop in this object's life is logged.
        if (dropped_++ == 0 && log_)
            log_("Notify: more than " + std::to_string(MAX_QUEUED) +
                     " notices wait for the receiver; the oldest are dropped",
                 true);
    }
    pump();
}

void UrlNotifier::pump() {
    // Only one request at a time: while a reply is pending or a retry pause runs, this waits for
    // finished() or the timer to call it again.
    if (inFlight_ || retry_.isActive()) return;
    const auto now = std::chrono::steady_clock::now();
    // Age is counted from queuing, not from the last attempt, so retries cannot keep a notice past
    // giveUpMs_.
    while (!queue_.empty() && now - queue_.front().queuedAt > std::chrono::milliseconds(giveUpMs_)) {
        queue_.pop_front();
        if (log_) log_("Notify: a notice was dropped, undelivered for " + seconds(giveUpMs_), true);
    }
    if (queue_.empty()) return;
    QUrl url = address();
    if (!url.isValid()) {
        queue_.clear();  // the address went from the settings: nowhere to send them
        return;
    }
    QNetworkRequest request;
    if (!url.userName().isEmpty() || !url.password().isEmpty()) {
        // Sent as Basic authentication from the start, as curl does with such an address.
        const QByteArray pair = (url.userName(QUrl::FullyDecoded) + ":" + url.password(QUrl::FullyDecoded)).toUtf8();
        // The credentials move into the header and are removed from the request's address.
        request.setRawHeader("Authorization", "Basic " + pair.toBase64());
        url.setUserInfo(QString());
    }
    request.setUrl(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, "Ordrelay");
    request.setTransferTimeout(REQUEST_TIMEOUT_MS);
    // Counted before sending, so the first failure sees 1 and waits firstRetryMs_.
    ++queue_.front().attempts;
    QNetworkReply* reply = network_.post(request, queue_.front().body);
    inFlight_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void UrlNotifier::finished(QNetworkReply* reply) {
    // deleteLater because this runs inside the reply's own finished signal; clearing inFlight_
    // lets pump send again.
    reply->deleteLater();
    inFlight_.clear();
    // Status 0 means no HTTP answer arrived at all (timeout, refused, DNS), handled by the last
    // branch.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt's error texts quote the whole address, credentials and all: only codes are logged.
    if (status >= 200 && status < 300) {
        if (!queue_.empty()) queue_.pop_front();
        if (failing_ && log_) log_("Notify: notices reach " + Redacted(reply->url()) + " again", false);
        failing_ = false;
    } else if (status != 0) {
        // 408 and 429 ask for a later try, as every 5xx may; other answers will not change.
        const bool retry = status >= 500 || status == 408 || status == 429;
        failed(Redacted(reply->url()) + " answered HTTP " + std::to_string(status), retry);
    } else {
        failed(Redacted(reply->url()) + " could not be reached (network error " + std::to_string(reply->error()) + ")",
               true);
    }
    // Sends the next notice, or does nothing when failed() has just started a retry pause.
    pump();
}

void UrlNotifier::failed(const std::string& why, bool retry) {
    if (queue_.empty()) return;
    if (!retry) {
        queue_.pop_front();
        if (log_) log_("Notify: a notice was dropped: " + why, true);
        return;
    }
    const int attempts = queue_.front().attempts;
    // Doubles from the first pause and is capped at the longest; the shift stops at 20 to avoid
    // overflow. With the defaults, attempts 1, 2, 3 wait 1000, 2000 and 4000 ms, and attempt 10
    // (512000) is capped to 300000.
    const long long pause =
        std::min<long long>(longestRetryMs_, static_cast<long long>(firstRetryMs_) << std::min(attempts - 1, 20));
    // Logged once per run of failures; failing_ is cleared by the next success.
    if (!failing_ && log_) log_("Notify: a notice could not be POSTed: " + why + "; trying again in " +
                                    seconds(static_cast<int>(pause)) + " and later", true);
    failing_ = true;
    retry_.start(static_cast<int>(pause));
}

}  // namespace ordrelay
