#include "ui/ignore_list_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <climits>

#include "desk/settings.h"
#include "ui/window_texts.h"

namespace ordrelay {

CIgnoreListDlg::CIgnoreListDlg(Settings& settings, std::vector<unsigned int>& ignoreList, QWidget* parent)
    : QDialog(parent), settings_(settings), ignoreList_(ignoreList) {
    setWindowTitle(QString::fromLatin1(window_texts::IGNORE_LIST_CAPTION));
    setObjectName(QStringLiteral("CIgnoreListDlg"));

    listField_ = new QPlainTextEdit(this);
    listField_->setObjectName(QStringLiteral("list"));
    listField_->setLineWrapMode(QPlainTextEdit::NoWrap);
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

std::vector<unsigned int> CIgnoreListDlg::ParseCodes(const std::string& text) {
    std::vector<unsigned int> codes;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::size_t i = start;
        while (i < end && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
        bool negative = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        long long value = 0;
        // Saturate rather than overflow on an absurdly long number.
        for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
            if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX;
        if (!negative && value > 0) codes.push_back(static_cast<unsigned int>(value));
        start = end + 1;
    }
    return codes;
}

std::string CIgnoreListDlg::JoinCodes(const std::vector<unsigned int>& codes) {
    std::string text;
    for (unsigned int code : codes) {
        if (!text.empty()) text += ", ";
        text += std::to_string(code);
    }
    return text;
}

void CIgnoreListDlg::accept() {
    const std::string text = listField_->toPlainText().toStdString();
    settings_.writeText(settings_keys::SECTION, settings_keys::IGNORE_LIST, text);
    ignoreList_ = ParseCodes(text);
    QDialog::accept();
}

}  // namespace ordrelay
