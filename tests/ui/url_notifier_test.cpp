// Notices POSTed to [Notify] Url= against a small HTTP receiver in the test:
// what is sent, what is retried and what is dropped, the queue's bound, and
// what the log may show of the address.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <QDateTime>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/url_notifier.h"
#include "desk/settings.h"

using namespace ordrelay;

namespace {

// Answers each POST with the next scripted status (200 once the script is done).
class Receiver : public QObject {
public:
    struct Post {
        QByteArray head;
        QJsonObject json;
    };
    std::vector<Post> posts;
    std::deque<int> statuses;
    QTcpServer server;

    Receiver() {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string url(const std::string& userInfo, const std::string& rest) const {
        return "http://" + userInfo + "127.0.0.1:" + std::to_string(server.serverPort()) + rest;
    }

private:
    void read(QTcpSocket* s) {
        QByteArray& in = buffers_[s];
        in += s->readAll();
        const int headEnd = in.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const QByteArray head = in.left(headEnd);
        int length = 0;
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
        if (in.size() < headEnd + 4 + length) return;
        posts.push_back({head, QJsonDocument::fromJson(in.mid(headEnd + 4, length)).object()});
        buffers_.erase(s);
        const int status = statuses.empty() ? 200 : statuses.front();
        if (!statuses.empty()) statuses.pop_front();
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
    }
    std::map<QTcpSocket*, QByteArray> buffers_;
};

struct Next final : NotificationSink {
    std::vector<std::string> shown;
    void Show(const DesktopNotification& n) override { shown.push_back(n.summary); }
};

DesktopNotification notice(const std::string& summary) {
    DesktopNotification n;
    n.summary = summary;
    n.body = "Not connected to 127.0.0.1:7497 since 14:03:05.";
    n.kind = "connection_lost";
    n.urgent = true;
    return n;
}

struct Rig {
    MemorySettings settings;
    Receiver receiver;
    std::vector<std::string> log;
    Next* next = nullptr;
    std::unique_ptr<UrlNotifier> notifier;

    explicit Rig(const std::string& url) {
        settings.writeText("Notify", "Url", url);
        auto sink = std::make_unique<Next>();
        next = sink.get();
        notifier = std::make_unique<UrlNotifier>(settings, std::move(sink),
                                                 [this](const std::string& t, bool) { log.push_back(t); });
        notifier->setRetryDelays(20, 40, 60000);
    }
    bool logged(const std::string& part) const {
        for (const auto& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

class UrlNotifierTest : public QObject {
    Q_OBJECT
private slots:
    void postsJsonWithItsCredentialsAndRetriesA500();
    void aRefusalDropsTheNoticeAndTheNextGoesOn();
    void theQueueKeepsTheNewest();
    void aBadOrMissingAddressSendsNothing();
};

void UrlNotifierTest::postsJsonWithItsCredentialsAndRetriesA500() {
    Rig rig("");
    rig.settings.writeText("Notify", "Url", rig.receiver.url("bob:pa%3Ass@", "/hook/SECRETPATH?token=SECRETQUERY"));
    rig.receiver.statuses = {500, 503};
    rig.notifier->Show(notice("Ordrelay: connection to TWS lost"));
    rig.notifier->Show(notice("Ordrelay: connection to TWS regained"));
    QCOMPARE(rig.next->shown.size(), std::size_t{2});  // the desktop's sink had both at once
    QTRY_COMPARE(rig.receiver.posts.size(), std::size_t{4});
    QTRY_COMPARE(rig.notifier->queued(), 0);  // the receiver has the post before the notifier has its answer
    const auto& p = rig.receiver.posts;
    // In order: the first is tried until it is taken, then the second.
    QCOMPARE(p[0].json, p[2].json);
    QCOMPARE(p[2].json["summary"].toString(), QString("Ordrelay: connection to TWS lost"));
    QCOMPARE(p[3].json["summary"].toString(), QString("Ordrelay: connection to TWS regained"));
    QCOMPARE(p[3].json["kind"].toString(), QString("connection_lost"));
    QCOMPARE(p[3].json["source"].toString(), QString("Ordrelay"));
    QVERIFY(p[3].json["urgent"].toBool());
    QVERIFY(!p[3].json["id"].toString().isEmpty());
    QVERIFY(p[2].json["id"] != p[3].json["id"]);
    QVERIFY(QDateTime::fromString(p[3].json["time"].toString(), Qt::ISODate).isValid());
    QVERIFY2(p[0].head.startsWith("POST /hook/SECRETPATH?token=SECRETQUERY HTTP/1.1"), p[0].head.constData());
    QVERIFY(p[0].head.contains("Authorization: Basic " + QByteArray("bob:pa:ss").toBase64()));
    QVERIFY(p[0].head.toLower().contains("content-type: application/json"));
    // Said once when it failed and once when it worked again, with nothing of the secrets.
    const std::string origin = "http://127.0.0.1:" + std::to_string(rig.receiver.server.serverPort());
    QCOMPARE(rig.log.size(), std::size_t{2});
    QCOMPARE(rig.log[0], "Notify: a notice could not be POSTed: " + origin + " answered HTTP 500; trying again in 1 s and later");
    QCOMPARE(rig.log[1], "Notify: notices reach " + origin + " again");
    for (const char* secret : {"bob", "pa:ss", "pa%3Ass", "SECRET"}) QVERIFY(!rig.logged(secret));
}

void UrlNotifierTest::aRefusalDropsTheNoticeAndTheNextGoesOn() {
    Rig rig("");
    rig.settings.writeText("Notify", "Url", rig.receiver.url("", "/"));
    rig.receiver.statuses = {404, 429};
    rig.notifier->Show(notice("first"));
    rig.notifier->Show(notice("second"));
    QTRY_COMPARE(rig.receiver.posts.size(), std::size_t{3});
    QCOMPARE(rig.receiver.posts[0].json["summary"].toString(), QString("first"));
    QCOMPARE(rig.receiver.posts[1].json["summary"].toString(), QString("second"));  // 429: again later
    QCOMPARE(rig.receiver.posts[2].json["summary"].toString(), QString("second"));
    QVERIFY(rig.logged("Notify: a notice was dropped: http://127.0.0.1:"));
    QVERIFY(rig.logged(" answered HTTP 404"));
    QTRY_COMPARE(rig.notifier->queued(), 0);

    // Nobody listening: retried, later taken when a receiver is there.
    const quint16 port = rig.receiver.server.serverPort();
    rig.receiver.server.close();
    rig.notifier->Show(notice("third"));
    QTRY_VERIFY(rig.logged("could not be reached (network error"));
    QVERIFY(rig.receiver.server.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE(rig.receiver.posts.size(), std::size_t{4});
    QCOMPARE(rig.receiver.posts[3].json["summary"].toString(), QString("third"));
}

void UrlNotifierTest::theQueueKeepsTheNewest() {
    Rig rig("");
    rig.settings.writeText("Notify", "Url", rig.receiver.url("", "/"));
    rig.receiver.statuses = {500};
    for (int i = 0; i < UrlNotifier::MAX_QUEUED + 5; ++i) rig.notifier->Show(notice("n" + std::to_string(i)));
    QCOMPARE(rig.notifier->queued(), UrlNotifier::MAX_QUEUED);
    QTRY_COMPARE(rig.receiver.posts.size(), std::size_t{UrlNotifier::MAX_QUEUED + 1});
    // The one in flight stayed; the next five oldest went.
    QCOMPARE(rig.receiver.posts[1].json["summary"].toString(), QString("n0"));
    QCOMPARE(rig.receiver.posts[2].json["summary"].toString(), QString("n6"));
    QCOMPARE(rig.receiver.posts.back().json["summary"].toString(),
             QString::fromStdString("n" + std::to_string(UrlNotifier::MAX_QUEUED + 4)));
    QVERIFY(rig.logged("the oldest are dropped"));
}

void UrlNotifierTest::aBadOrMissingAddressSendsNothing() {
    Rig rig("ftp://user:secret@127.0.0.1/x");
    rig.notifier->Show(notice("a"));
    rig.notifier->Show(notice("b"));
    rig.settings.writeText("Notify", "Url", "not a url at all");
    rig.notifier->Show(notice("c"));
    rig.settings.writeText("Notify", "Url", "");
    rig.notifier->Show(notice("d"));
    QCOMPARE(rig.next->shown.size(), std::size_t{4});  // the desktop still shows them
    QCOMPARE(rig.notifier->queued(), 0);
    QCOMPARE(rig.log, (std::vector<std::string>(2, "Notify: Url= is not an http or https address; notices are not POSTed")));
    // Credentials without TLS beyond this machine: said once, and still sent as asked.
    rig.settings.writeText("Notify", "Url", "http://u:p@192.0.2.1:9/x");
    rig.notifier->Show(notice("e"));
    rig.notifier->Show(notice("f"));
    QCOMPARE(rig.log.size(), std::size_t{3});
    QCOMPARE(rig.log[2], std::string("Notify: Url= sends its user and password unencrypted (http); https keeps them secret"));
    QCOMPARE(rig.notifier->queued(), 2);
    QCOMPARE(UrlNotifier::Redacted(QUrl("https://u:p@hooks.example.com:8443/services/T/B/X?k=v#f")),
             std::string("https://hooks.example.com:8443"));
}

QTEST_MAIN(UrlNotifierTest)
#include "url_notifier_test.moc"
