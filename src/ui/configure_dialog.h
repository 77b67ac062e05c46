// The Configure dialog: where TWS listens, how many messages the log keeps,
// how many messages a second go to TWS, which desktop notifications are
// shown, and the pre-trade guard's limits ([Guard]; an empty field is off). Reads its values from the settings when built and writes them back
// on OK; the caller reconnects (which applies the rate) and trims the log
// afterwards.
#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace ordrelay {

class Settings;

class CConfigureDlg : public QDialog {
    Q_OBJECT
public:
    explicit CConfigureDlg(Settings& settings, QWidget* parent = nullptr);

    // True once the host or port field has changed, which includes filling
    // them when the dialog is built: OK therefore always reconnects.
    bool connectionChanged() const { return connectionChanged_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    int maxErrors() const { return maxErrors_; }
    int maxRate() const { return maxRate_; }

    QLineEdit* hostField() const { return hostField_; }
    QLineEdit* portField() const { return portField_; }
    QLineEdit* maxErrorsField() const { return maxErrorsField_; }
    QLineEdit* maxRateField() const { return maxRateField_; }
    // The switches of the desktop notifications, one per [Settings] entry
    // (NotifyConnection, NotifyOrderError, NotifyPanic, NotifyNotAnswering).
    static constexpr int NOTIFICATION_KINDS = 4;
    QCheckBox* notificationSwitch(int kind) const;
    // The guard's entries: a text field per limit, named after its [Guard]
    // entry (null for another name), and the two switches.
    QLineEdit* guardField(const std::string& entry) const;
    QCheckBox* unknownPriceSwitch() const { return unknownPriceSwitch_; }
    QCheckBox* shadowSwitch() const { return shadowSwitch_; }

    // Tells the operator that a field does not hold a usable number (the
    // text says which numbers are). The default shows a message box; tests
    // put a recorder here.
    using BadNumberReporter = std::function<void(QWidget* dialog, QLineEdit* field, const QString& text)>;
    void setBadNumberReporter(BadNumberReporter reporter) { badNumber_ = std::move(reporter); }

    void accept() override;

private:
    bool readNumber(QLineEdit* field, int& value);
    bool readMaxRate(int& value);
    bool readGuard(std::vector<std::pair<std::string, std::string>>& entries);

    Settings& settings_;
    std::string host_;
    int port_ = 0;
    int maxErrors_ = 0;
    int maxRate_ = 0;
    bool connectionChanged_ = false;
    QLineEdit* hostField_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QLineEdit* maxErrorsField_ = nullptr;
    QLineEdit* maxRateField_ = nullptr;
    std::array<QCheckBox*, NOTIFICATION_KINDS> notificationSwitches_{};
    std::vector<std::pair<std::string, QLineEdit*>> guardFields_;
    QCheckBox* unknownPriceSwitch_ = nullptr;
    QCheckBox* shadowSwitch_ = nullptr;
    BadNumberReporter badNumber_;
};

}  // namespace ordrelay
