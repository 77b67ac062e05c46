// A small badge at the end of the toolbar: the connection state in words
// with the host and port of the attempt, and a "PAPER" marker while the
// connection uses a paper-trading account (greyed while not connected, so
// it never vouches for a connection that is gone). The title never changes.
#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "desk/connection_state.h"

class QLabel;

namespace ordrelay {

class ConnectionIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionIndicator(QWidget* parent = nullptr);

    void setState(Connection connectionState, const std::string& host, int port, bool ibServersLost = false);
    // `paper`: the connection (the current one, or the last one while
    // `current` is false) uses a paper-trading account.
    void setPaper(bool paper, bool current);

    // What IsConnected answers now (0 before the first state).
    int state() const { return state_ ? static_cast<int>(*state_) : 0; }
    QString text() const;
    bool paperShown() const;
    bool paperGreyed() const { return paperShown() && !paperCurrent_; }

private:
    QLabel* lamp_;
    QLabel* label_;
    QLabel* paper_;
    std::optional<Connection> state_;  // none: nothing shown yet
    std::string host_;
    int port_ = -1;
    bool ibServersLost_ = false;
    bool paperCurrent_ = false;
};

}  // namespace ordrelay
