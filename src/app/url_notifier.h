// Tells a web address what the operator is told on the desktop: each notice
// is also POSTed as JSON to [Notify] Url=, for servers where nobody looks at
// a desktop. Posting never waits on the program's thread: one request at a
// time, in order, retried with a growing pause, from a bounded queue. The
// address may hold credentials, so only its scheme, host and port are ever
// logged.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop_notifier.h"

class QNetworkReply;

namespace ordrelay {

class Settings;

namespace notify_settings {
inline constexpr const char* SECTION = "Notify";
inline constexpr const char* URL = "Url";  // empty or missing: nothing is POSTed
}  // namespace notify_settings

class UrlNotifier final : public QObject, public NotificationSink {
    Q_OBJECT
public:
    // More notices than this waiting: the oldest is dropped.
    static constexpr int MAX_QUEUED = 64;
    static constexpr int FIRST_RETRY_MS = 1000;
    static constexpr int LONGEST_RETRY_MS = 300000;
    // A notice not delivered within this is dropped (it is old news by then).
    static constexpr int GIVE_UP_MS = 3600000;
    static constexpr int REQUEST_TIMEOUT_MS = 10000;

    using Log = std::function<void(const std::string& text, bool highlight)>;

    // Every notice goes on to `next` (may be null) as well; `log` writes the message log.
    UrlNotifier(Settings& settings, std::unique_ptr<NotificationSink> next, Log log, QObject* parent = nullptr);
    ~UrlNotifier() override;

    void Show(const DesktopNotification& notification) override;

    // For tests: shorter pauses.
    void setRetryDelays(int firstMs, int longestMs, int giveUpMs);
    int queued() const { return static_cast<int>(queue_.size()); }

    // An address as it may be logged: scheme, host and port, nothing else.
    static std::string Redacted(const QUrl& url);
    // The JSON body of a notice.
    static QByteArray Body(const DesktopNotification& notification, const std::string& id);

private:
    struct Pending {
        QByteArray body;
        std::chrono::steady_clock::time_point queuedAt;
        int attempts = 0;
    };

    // The address from the settings; invalid (and said so once) when it is not usable.
    QUrl address();
    void pump();
    void finished(QNetworkReply* reply);
    void failed(const std::string& why, bool retry);

    Settings& settings_;
    std::unique_ptr<NotificationSink> next_;
    Log log_;
    QNetworkAccessManager network_;
    std::deque<Pending> queue_;
    QPointer<QNetworkReply> inFlight_;
    QTimer retry_;
    int firstRetryMs_ = FIRST_RETRY_MS;
    int longestRetryMs_ = LONGEST_RETRY_MS;
    int giveUpMs_ = GIVE_UP_MS;
    bool failing_ = false;        // the last attempt failed (said once until one succeeds)
    std::size_t badAddressSaid_ = 0;  // hash of the unusable setting last reported (0: none)
    int dropped_ = 0;
    bool plainCredentialsSaid_ = false;
};

}  // namespace ordrelay
