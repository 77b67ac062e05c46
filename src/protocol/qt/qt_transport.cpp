#include "protocol/qt/qt_transport.h"

#include <QMetaObject>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace ordrelay {

namespace {

constexpr unsigned MAX_PORT = 65535;

// Keepalive probes after 10 s without traffic, every 3 s, 3 of them; data
// unacknowledged for 20 s ends the connection. A host that is gone is then
// noticed within about 20 s even while neither side has anything to say.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 3;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned USER_TIMEOUT_MS = 20000;

// Depth of socket signals being handled on this thread. A socket must not
// be deleted from inside its own signal; Qt still uses it afterwards.
thread_local int signalDepth = 0;

struct SignalScope {
    SignalScope() { ++signalDepth; }
    ~SignalScope() { --signalDepth; }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
};

// Runs the body unless the transport is inside one of its own calls, in
// which case the body is posted: notifications never arrive from inside
// a Transport call, where the listener could destroy the transport.
template <typename Body>
void deliverOutsideCalls(QObject* owner, bool inCall, Body body) {
    if (inCall)
        QMetaObject::invokeMethod(owner, std::move(body), Qt::QueuedConnection);
    else
        body();
}

}  // namespace

// Counts the transport's own calls so notifications raised inside them wait.
struct CallScope {
    explicit CallScope(int& depth) : depth_(depth) { ++depth_; }
    ~CallScope() { --depth_; }
    int& depth_;
};

QtTransport::QtTransport() = default;

QtTransport::~QtTransport() {
    if (!socket_) return;
    QObject::disconnect(socket_, nullptr, this, nullptr);
    // Hand what Qt still buffers to the kernel first: the last request before
    // a disconnect (the account-updates unsubscribe) must reach TWS.
    socket_->flush();
    if (signalDepth > 0) {
        // Destroyed from a handler of the socket's own signal: Qt still
        // needs the socket, so it goes on the next turn of the loop.
        socket_->deleteLater();
    } else {
        socket_->abort();
        delete socket_;
    }
}

SocketError QtTransport::mapError(QAbstractSocket::SocketError error, const QString& text) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return {SocketError::Kind::Refused, static_cast<int>(error), text.toStdString()};
    case QAbstractSocket::SocketResourceError:   // no descriptor or buffer for a new socket
        return SocketError::createFailed(text.toStdString(), static_cast<int>(error));
    case QAbstractSocket::TemporaryError:   // would block
        return {SocketError::Kind::WouldBlock, static_cast<int>(error), {}};
    default:
        return SocketError::other(text.toStdString(), static_cast<int>(error));
    }
}

bool QtTransport::create(TransportListener* listener) {
    // Qt makes the descriptor only once connecting begins, and reports a
    // shortage later as an ordinary error. Try for one now, so that a
    // process out of descriptors learns it here, where it is a creation
    // failure (the descriptor is closed again at once).
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        const int code = errno;
        lastError_ = SocketError::createFailed(std::strerror(code), code);
        return false;
    }
    ::close(probe);
    listener_ = listener;
    socket_ = new QTcpSocket();
    // Qt stops reading from the kernel once this much waits unread, so a
    // peer that sends faster than we decode is held back by TCP itself.
    socket_->setReadBufferSize(static_cast<qint64>(READ_BUFFER_LIMIT));
    QObject::connect(socket_, &QTcpSocket::connected, this, &QtTransport::handleConnected);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, &QtTransport::handleReadyRead);
    QObject::connect(socket_, &QTcpSocket::bytesWritten, this, &QtTransport::handleBytesWritten);
    QObject::connect(socket_, &QTcpSocket::disconnected, this, &QtTransport::handleDisconnected);
    QObject::connect(socket_, &QTcpSocket::errorOccurred, this, &QtTransport::handleError);
    return true;
}

bool QtTransport::startConnect(const std::string& host, unsigned port) {
    CallScope scope(callDepth_);
    if (!socket_) {
        lastError_ = SocketError::other("No socket");
        return false;
    }
    if (port > MAX_PORT) {
        lastError_ = SocketError::other("Invalid port " + std::to_string(port));
        return false;
    }
    socket_->connectToHost(QString::fromStdString(host), static_cast<quint16>(port));
    lastError_ = SocketError::wouldBlock();
    return false;
}

long QtTransport::send(const char* data, std::size_t length) {
    CallScope scope(callDepth_);
    if (!socket_) {
        lastError_ = SocketError::other("No socket");
        return -1;
    }
    // With nothing queued in Qt, the bytes go straight to the kernel: an
    // order then leaves at once, without Qt's write notifier and queued
    // bytes-written signal around every message. Whatever the kernel does
    // not take (a full buffer, or an error Qt should see and report in its
    // own way) goes through Qt's socket as before, so order is kept.
    //
    // Once the peer has closed or reset the connection nothing more is
    // written: Qt would abort the socket on the failed write and drop what
    // the peer sent before it closed (TWS's reason for closing, such as a
    // client id in use). The bytes wait as if the kernel were full; Qt's
    // reader delivers the rest of the stream and then the close.
    if (peerGone_ || socket_->state() != QAbstractSocket::ConnectedState) {
        lastError_ = SocketError::wouldBlock();
        return -1;
    }
    std::size_t direct = 0;
    if (socket_->bytesToWrite() == 0) {
        const qintptr fd = socket_->socketDescriptor();
        if (fd >= 0) {
            ssize_t n;
            do {
                n = ::send(static_cast<int>(fd), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) direct = static_cast<std::size_t>(n);
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                peerGone_ = true;
                lastError_ = SocketError::wouldBlock();
                return -1;
            }
        }
        if (direct == length) return static_cast<long>(length);
    }
    // Qt's own write queue is bounded too: what it cannot take stays with
    // the client, which refuses new requests once that backlog is full.
    const qint64 queued = socket_->bytesToWrite();
    const std::size_t room = queued < static_cast<qint64>(WRITE_QUEUE_LIMIT)
                                 ? WRITE_QUEUE_LIMIT - static_cast<std::size_t>(queued)
                                 : 0;
    const std::size_t take = std::min(length - direct, room);
    if (take == 0) {
        if (direct > 0) return static_cast<long>(direct);
        lastError_ = SocketError::wouldBlock();
        return -1;
    }
    qint64 written = socket_->write(data + direct, static_cast<qint64>(take));
    if (written < 0) {
        if (direct > 0) return static_cast<long>(direct);
        lastError_ = mapError(socket_->error(), socket_->errorString());
        return -1;
    }
    // Hand the bytes to the kernel now rather than on the next turn of the
    // event loop: an order should not wait behind whatever else is queued.
    socket_->flush();
    return static_cast<long>(direct + static_cast<std::size_t>(written));
}

long QtTransport::receive(char* buffer, std::size_t capacity) {
    CallScope scope(callDepth_);
    if (!socket_) {
        lastError_ = SocketError::other("No socket");
        return -1;
    }
    if (socket_->bytesAvailable() <= 0) {
        // Nothing buffered: either the peer has closed, or wait for more.
        if (connectReported_ && socket_->state() == QAbstractSocket::UnconnectedState) return 0;
        lastError_ = SocketError::wouldBlock();
        return -1;
    }
    qint64 read = socket_->read(buffer, static_cast<qint64>(capacity));
    if (read < 0) {
        lastError_ = mapError(socket_->error(), socket_->errorString());
        return -1;
    }
    if (read == 0) {
        lastError_ = SocketError::wouldBlock();
        return -1;
    }
    return static_cast<long>(read);
}

void QtTransport::handleConnected() {
    SignalScope scope;
    deliverOutsideCalls(this, callDepth_ > 0, [this] {
        if (!listener_ || connectReported_) return;
        connectReported_ = true;
        // Requests are small and latency matters more than packet count.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        enableDeadPeerDetection(static_cast<int>(socket_->socketDescriptor()));
        listener_->onConnectCompleted(SocketError::none());
    });
}

void QtTransport::handleError(QAbstractSocket::SocketError error) {
    SignalScope scope;
    SocketError mapped = mapError(error, socket_->errorString());
    deliverOutsideCalls(this, callDepth_ > 0, [this, error, mapped] {
        if (!listener_) return;
        if (!connectReported_) {
            connectReported_ = true;
            listener_->onConnectCompleted(mapped);
        } else if (error != QAbstractSocket::RemoteHostClosedError) {
            // A failure on an open connection is a failed read or write.
            listener_->onReadable(mapped);
        }
        // A closed connection is reported by the disconnected signal.
    });
}

void QtTransport::handleReadyRead() {
    SignalScope scope;
    deliverOutsideCalls(this, callDepth_ > 0, [this] { notifyReadable(); });
}

void QtTransport::handleBytesWritten() {
    SignalScope scope;
    deliverOutsideCalls(this, callDepth_ > 0, [this] {
        if (listener_) listener_->onWritable(SocketError::none());
    });
}

void QtTransport::handleDisconnected() {
    SignalScope scope;
    deliverOutsideCalls(this, callDepth_ > 0, [this] {
        if (!listener_ || !connectReported_) return;
        QPointer<QtTransport> self(this);
        // Hand over what the peer sent before it closed.
        while (socket_->bytesAvailable() > 0) {
            qint64 before = socket_->bytesAvailable();
            listener_->onReadable(SocketError::none());
            if (!self) return;
            if (socket_->bytesAvailable() >= before) break;
        }
        listener_->onClosed(SocketError::none());
    });
}

void QtTransport::notifyReadable() {
    readableScheduled_ = false;
    if (!listener_ || !socket_) return;
    QPointer<QtTransport> self(this);
    qint64 before = socket_->bytesAvailable();
    listener_->onReadable(SocketError::none());
    if (!self) return;
    qint64 after = socket_->bytesAvailable();
    if (after > 0 && after < before) scheduleReadable();
}

void QtTransport::scheduleReadable() {
    if (readableScheduled_) return;
    readableScheduled_ = true;
    QMetaObject::invokeMethod(this, [this] { notifyReadable(); }, Qt::QueuedConnection);
}

bool enableDeadPeerDetection(int fd) {
    if (fd < 0) return false;
    const int on = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USER_TIMEOUT_MS, sizeof USER_TIMEOUT_MS) == 0 && ok;
    return ok;
}

TransportFactory qtTransportFactory() {
    return [] { return std::make_unique<QtTransport>(); };
}

}  // namespace ordrelay
