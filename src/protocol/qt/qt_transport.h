// The client's socket on the Qt event loop: a QTcpSocket whose signals
// become the four transport notifications. Readable repeats while unread
// data remains, so a burst far above 64 KiB is drained at once.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include "protocol/transport.h"

namespace ordrelay {

class QtTransport final : public QObject, public Transport {
    Q_OBJECT
public:
    // Received bytes Qt holds before it stops reading from the kernel.
    static constexpr std::size_t READ_BUFFER_LIMIT = 1u << 20;
    // Bytes Qt queues for sending; send() takes no more beyond them.
    static constexpr std::size_t WRITE_QUEUE_LIMIT = 256u << 10;

    QtTransport();
    ~QtTransport() override;

    bool create(TransportListener* listener) override;
    bool startConnect(const std::string& host, unsigned port) override;
    long send(const char* data, std::size_t length) override;
    long receive(char* buffer, std::size_t capacity) override;
    SocketError lastError() const override { return lastError_; }
    // The kernel socket, -1 before there is one (for diagnostics and tests).
    int descriptor() const { return socket_ ? static_cast<int>(socket_->socketDescriptor()) : -1; }

    // Qt's socket error reduced to the client's cases.
    static SocketError mapError(QAbstractSocket::SocketError error, const QString& text);

private:
    void handleConnected();
    void handleReadyRead();
    void handleBytesWritten();
    void handleDisconnected();
    void handleError(QAbstractSocket::SocketError error);
    // Signals readable while unread data remains; stops if the listener
    // destroyed this transport or read nothing.
    void notifyReadable();
    void scheduleReadable();

    QTcpSocket* socket_ = nullptr;
    TransportListener* listener_ = nullptr;
    SocketError lastError_;
    bool connectReported_ = false;
    bool readableScheduled_ = false;
    bool peerGone_ = false;   // a write found the connection closed or reset
    int callDepth_ = 0;   // inside one of the Transport calls above
};

// Lets the kernel notice a dead peer without traffic of ours: TCP keepalive
// with short intervals, and a bound on how long sent data may stay
// unacknowledged. False when the socket refused any of it.
bool enableDeadPeerDetection(int fd);

// A factory for TwsSocketClient that makes QtTransports.
TransportFactory qtTransportFactory();

}  // namespace ordrelay
