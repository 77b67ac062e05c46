/*
 * Edits the error-code ignore list as free text. The constructor fills a non-wrapping text field
 * with the live list joined by JoinCodes. accept writes the typed text to the settings unchanged
 * and then replaces the caller's vector, held by reference, with TwsHandler::ParseIgnoreList of
 * that same text. Cancel leaves both the settings and the live list as they were.
 */
#include "ui/ignore_list_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desk/settings.h"
#include "desk/tws_handler.h"
#include "ui/window_texts.h"

namespace ordrelay {

CIgnoreListDlg::CIgnoreListDlg(Settings& settings, std::vector<unsigned>& ignoreList, QWidget* parent)
    : QDialog(parent), settings_(settings), ignoreList_(ignoreList) {
    setWindowTitle(QString::fromLatin1(window_texts::IGNORE_LIST_CAPTION));
    setObjectName(QStringLiteral("CIgnoreListDlg"));

    listField_ = new QPlainTextEdit(this);
    listField_->setObjectName(QStringLiteral("list"));
    listField_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab moves focus to the buttons instead of typing a tab character, so the keyboard can reach
    // OK.
    listField_->setTabChangesFocus(true);
    listField_->setPlainText(QString::fromStdString(JoinCodes(ignoreList_)));

    auto* label = new QLabel(QString::fromLatin1(window_texts::IGNORE_LIST_LABEL), this);
    label->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QString::fromLatin1(window_texts::OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(QString::fromLatin1(window_texts::CANCEL), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CIgnoreListDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CIgnoreListDlg::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(listField_);
    layout->addWidget(label);
    layout->addWidget(buttons);
    resize(560, 200);
}

// Example: {200, 2104} gives "200, 2104"; an empty list gives an empty string and so an empty
// field.
std::string CIgnoreListDlg::JoinCodes(const std::vector<unsigned>& codes) {
    std::string text;
    for (unsigned code : codes) {
        if (!text.empty()) text += ", ";
        text += std::to_string(code);
    }
    return text;
}

void CIgnoreListDlg::accept() {
    const std::string text = listField_->toPlainText().toStdString();
    // The stored text is what was typed, not a rejoined parse, so the live list built below and
    // the list the handler rebuilds at the next attach come from the same text.
    settings_.writeText(settings_keys::SECTION, settings_keys::IGNORE_LIST, text);
    // The same rule the handler applies to the stored text at every attach.
    ignoreList_ = TwsHandler::ParseIgnoreList(text);
    QDialog::accept();
}

}  // namespace ordrelay
