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

#include "desk/guard_settings.h"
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

// The guard's limits, in the order the dialog shows them: each a text field.
constexpr const char* GUARD_LIMITS[] = {
    guard_keys::MAX_ORDER_QUANTITY,    guard_keys::MAX_ORDER_VALUE, guard_keys::PRICE_COLLAR_PERCENT,
    guard_keys::MAX_POSITION,          guard_keys::MAX_OPEN_ORDERS, guard_keys::MAX_ORDERS_PER_MINUTE,
    guard_keys::MAX_ORDERS_PER_MINUTE_PER_CALLER, guard_keys::DUPLICATE_SECONDS, guard_keys::SYMBOLS,
    guard_keys::MAX_DAILY_LOSS,
};
constexpr const char* GUARD_GROUP = "Guard (empty: off)";
constexpr const char* UNKNOWN_PRICE_LABEL = "UnknownPrice: allow market and stop orders without a reference price";
constexpr const char* SHADOW_LABEL = "Shadow: log what would be refused, refuse nothing";
constexpr const char* UNKNOWN_PRICE_ALLOW = "allow";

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

    // The guard's entries as the file holds them: a bad value stays visible
    // to be mended, and only what parses is stored on OK.
    auto* guardBox = new QGroupBox(QString::fromLatin1(GUARD_GROUP), this);
    auto* guardForm = new QFormLayout(guardBox);
    for (const char* entry : GUARD_LIMITS) {
        auto* field = new QLineEdit(guardBox);
        field->setObjectName(QString::fromLatin1(entry));
        field->setText(QString::fromStdString(settings_.readText(guard_keys::SECTION, entry, std::string())));
        guardForm->addRow(QString::fromLatin1(entry), field);
        guardFields_.emplace_back(entry, field);
    }
    const auto guardSwitch = [&](const char* entry, const char* label) {
        auto* box = new QCheckBox(QString::fromLatin1(label), guardBox);
        box->setObjectName(QString::fromLatin1(entry));
        const std::string value = settings_.readText(guard_keys::SECTION, entry, std::string());
        const GuardSettings read = ParseGuardSettings({{entry, value}}).settings;
        box->setChecked(read.unknownPriceAllow || read.shadow);
        guardForm->addRow(box);
        return box;
    };
    unknownPriceSwitch_ = guardSwitch(guard_keys::UNKNOWN_PRICE, UNKNOWN_PRICE_LABEL);
    shadowSwitch_ = guardSwitch(guard_keys::SHADOW, SHADOW_LABEL);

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
    layout->addWidget(guardBox);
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

bool CConfigureDlg::readGuard(std::vector<std::pair<std::string, std::string>>& entries) {
    entries.clear();
    for (const auto& [entry, field] : guardFields_) {
        const std::string value = field->text().trimmed().toStdString();
        // Checked one by one, so the complaint points at its field.
        const GuardSettingsResult parsed = ParseGuardSettings({{entry, value}});
        if (!parsed.errors.empty()) {
            if (badNumber_) badNumber_(this, field, QString::fromStdString(parsed.errors.front()));
            field->setFocus();
            field->selectAll();
            return false;
        }
        entries.emplace_back(entry, value);
    }
    entries.emplace_back(guard_keys::UNKNOWN_PRICE, unknownPriceSwitch_->isChecked() ? UNKNOWN_PRICE_ALLOW : "");
    entries.emplace_back(guard_keys::SHADOW, shadowSwitch_->isChecked() ? "1" : "");
    return true;
}

QLineEdit* CConfigureDlg::guardField(const std::string& entry) const {
    for (const auto& [name, field] : guardFields_)
        if (name == entry) return field;
    return nullptr;
}

void CConfigureDlg::accept() {
    // Read back in the order the fields were filled; nothing is stored until
    // every number is valid.
    const std::string host = hostField_->text().toStdString();
    int maxErrors = 0;
    int port = 0;
    int maxRate = 0;
    std::vector<std::pair<std::string, std::string>> guard;
    if (!readNumber(maxErrorsField_, maxErrors) || !readNumber(portField_, port) || !readMaxRate(maxRate) ||
        !readGuard(guard)) {
        return;
    }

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
    // Only what changed, so an untouched dialog adds no empty entries to the file.
    for (const auto& [entry, value] : guard) {
        if (value != settings_.readText(guard_keys::SECTION, entry, std::string()))
            settings_.writeText(guard_keys::SECTION, entry, value);
    }
    QDialog::accept();
}

QCheckBox* CConfigureDlg::notificationSwitch(int kind) const {
    return kind >= 0 && kind < NOTIFICATION_KINDS ? notificationSwitches_[static_cast<std::size_t>(kind)] : nullptr;
}

}  // namespace ordrelay
