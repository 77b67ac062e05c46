#include "ui/configure_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <climits>

#include "desk/settings.h"
#include "ui/window_texts.h"

namespace ordrelay {

namespace {

struct NotificationKind {
    const char* entry;
    const char* label;
};
// In the order the dialog shows them.
constexpr NotificationKind NOTIFICATION_SWITCHES[] = {
    {settings_keys::NOTIFY_CONNECTION, window_texts::NOTIFY_CONNECTION_LABEL},
    {settings_keys::NOTIFY_ORDER_ERROR, window_texts::NOTIFY_ORDER_ERROR_LABEL},
    {settings_keys::NOTIFY_PANIC, window_texts::NOTIFY_PANIC_LABEL},
    {settings_keys::NOTIFY_NOT_ANSWERING, window_texts::NOTIFY_NOT_ANSWERING_LABEL},
};

QLineEdit* digitsOnlyField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    return field;
}

}  // namespace

CConfigureDlg::CConfigureDlg(Settings& settings, QWidget* parent) : QDialog(parent), settings_(settings) {
    using namespace settings_keys;
    host_ = settings_.readText(SECTION, HOST, DEFAULT_HOST);
    port_ = settings_.readInt(SECTION, PORT, DEFAULT_PORT);
    maxErrors_ = settings_.readInt(SECTION, MAX_ERRORS, DEFAULT_MAX_ERRORS);
    maxRate_ = ReadMaxRate(settings_);

    setWindowTitle(QString::fromLatin1(window_texts::CONFIGURE_CAPTION));
    setObjectName(QStringLiteral("CConfigureDlg"));

    auto* connectionBox = new QGroupBox(QString::fromLatin1(window_texts::CONFIGURE_GROUP_CONNECTION), this);
    auto* connectionForm = new QFormLayout(connectionBox);
    hostField_ = new QLineEdit(connectionBox);
    hostField_->setObjectName(QStringLiteral("host"));
    portField_ = digitsOnlyField(connectionBox);
    portField_->setObjectName(QStringLiteral("port"));
    connectionForm->addRow(QString::fromLatin1(window_texts::CONFIGURE_HOST_LABEL), hostField_);
    connectionForm->addRow(QString::fromLatin1(window_texts::CONFIGURE_PORT_LABEL), portField_);

    auto* settingsBox = new QGroupBox(QString::fromLatin1(window_texts::CONFIGURE_GROUP_SETTINGS), this);
    auto* settingsForm = new QFormLayout(settingsBox);
    maxErrorsField_ = digitsOnlyField(settingsBox);
    maxErrorsField_->setObjectName(QStringLiteral("maxErrors"));
    settingsForm->addRow(new QLabel(QString::fromLatin1(window_texts::CONFIGURE_MAX_ERRORS_LABEL), settingsBox),
                         maxErrorsField_);
    maxRateField_ = digitsOnlyField(settingsBox);
    maxRateField_->setObjectName(QStringLiteral("maxRate"));
    settingsForm->addRow(new QLabel(QString::fromLatin1(window_texts::CONFIGURE_MAX_RATE_LABEL), settingsBox),
                         maxRateField_);

    auto* notificationsBox =
        new QGroupBox(QString::fromLatin1(window_texts::CONFIGURE_GROUP_NOTIFICATIONS), this);
    auto* notificationsLayout = new QVBoxLayout(notificationsBox);
    for (std::size_t i = 0; i < notificationSwitches_.size(); ++i) {
        auto* box = new QCheckBox(QString::fromLatin1(NOTIFICATION_SWITCHES[i].label), notificationsBox);
        box->setObjectName(QString::fromLatin1(NOTIFICATION_SWITCHES[i].entry));
        box->setChecked(settings_.readInt(SECTION, NOTIFICATION_SWITCHES[i].entry, 1) != 0);
        notificationsLayout->addWidget(box);
        notificationSwitches_[i] = box;
    }

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QString::fromLatin1(window_texts::OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(QString::fromLatin1(window_texts::CANCEL), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CConfigureDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CConfigureDlg::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(connectionBox);
    layout->addWidget(settingsBox);
    layout->addWidget(notificationsBox);
    layout->addWidget(buttons);

    // Connected before the fields are filled: filling them counts as a
    // change, so an OK without edits still reconnects.
    connect(hostField_, &QLineEdit::textChanged, this, [this] { connectionChanged_ = true; });
    connect(portField_, &QLineEdit::textChanged, this, [this] { connectionChanged_ = true; });

    hostField_->setText(QString::fromStdString(host_));
    maxErrorsField_->setText(QString::number(maxErrors_));
    portField_->setText(QString::number(port_));
    maxRateField_->setText(QString::number(maxRate_));

    badNumber_ = [](QWidget* dialog, QLineEdit*, const QString& text) {
        QMessageBox::warning(dialog, QString::fromLatin1(window_texts::CONFIGURE_CAPTION), text);
    };
}

bool CConfigureDlg::readNumber(QLineEdit* field, int& value) {
    bool ok = false;
    const qlonglong number = field->text().trimmed().toLongLong(&ok);
    if (!ok || number < INT_MIN || number > INT_MAX) {
        if (badNumber_) badNumber_(this, field, QString::fromLatin1(window_texts::BAD_INTEGER));
        field->setFocus();
        field->selectAll();
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool CConfigureDlg::readMaxRate(int& value) {
    // Outside 1 to 50 the stored value would read as the default: say so now.
    using namespace settings_keys;
    bool ok = false;
    const qlonglong number = maxRateField_->text().trimmed().toLongLong(&ok);
    if (!ok || number < LOWEST_MAX_RATE || number > HIGHEST_MAX_RATE) {
        if (badNumber_) badNumber_(this, maxRateField_, QString::fromLatin1(window_texts::BAD_MAX_RATE));
        maxRateField_->setFocus();
        maxRateField_->selectAll();
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void CConfigureDlg::accept() {
    // Read back in the order the fields were filled; nothing is stored until
    // every number is valid.
    const std::string host = hostField_->text().toStdString();
    int maxErrors = 0;
    int port = 0;
    int maxRate = 0;
    if (!readNumber(maxErrorsField_, maxErrors) || !readNumber(portField_, port) || !readMaxRate(maxRate)) return;

    host_ = host;
    maxErrors_ = maxErrors;
    port_ = port;
    maxRate_ = maxRate;
    using namespace settings_keys;
    settings_.writeText(SECTION, HOST, host_);
    settings_.writeInt(SECTION, PORT, port_);
    settings_.writeInt(SECTION, MAX_ERRORS, maxErrors_);
    settings_.writeInt(SECTION, MAX_RATE, maxRate_);
    for (std::size_t i = 0; i < notificationSwitches_.size(); ++i)
        settings_.writeInt(SECTION, NOTIFICATION_SWITCHES[i].entry, notificationSwitches_[i]->isChecked() ? 1 : 0);
    QDialog::accept();
}

QCheckBox* CConfigureDlg::notificationSwitch(int kind) const {
    return kind >= 0 && kind < NOTIFICATION_KINDS ? notificationSwitches_[static_cast<std::size_t>(kind)] : nullptr;
}

}  // namespace ordrelay
