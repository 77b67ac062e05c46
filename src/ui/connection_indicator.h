// A small badge at the end of the toolbar: the connection state (0 to 3)
// with the host and port of the attempt, and a "PAPER" marker while a
// paper-trading account is in use. The window title never changes.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

namespace ordrelay {

class ConnectionIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionIndicator(QWidget* parent = nullptr);

    void setState(int connectionState, const std::string& host, int port);
    void setPaper(bool paper);

    int state() const { return state_; }
    QString text() const;
    bool paperShown() const;

    // True when one of the comma-separated account codes is a paper account
    // (TWS gives those codes starting with "D").
    static bool IsPaperAccountList(const std::string& accounts);

private:
    QLabel* lamp_;
    QLabel* label_;
    QLabel* paper_;
    int state_ = -1;
    std::string host_;
    int port_ = -1;
};

}  // namespace ordrelay
