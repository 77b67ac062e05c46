// The Error code ignore list dialog: the TWS error codes that are only
// logged. OK stores the text exactly as typed and rebuilds the live list
// from it, so the next error event already sees the change.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QPlainTextEdit;

namespace ordrelay {

class Settings;

class CIgnoreListDlg : public QDialog {
    Q_OBJECT
public:
    CIgnoreListDlg(Settings& settings, std::vector<unsigned>& ignoreList, QWidget* parent = nullptr);

    QPlainTextEdit* listField() const { return listField_; }

    // The codes joined by comma and blank, as the field shows them.
    static std::string JoinCodes(const std::vector<unsigned>& codes);

    void accept() override;

private:
    Settings& settings_;
    std::vector<unsigned>& ignoreList_;
    QPlainTextEdit* listField_ = nullptr;
};

}  // namespace ordrelay
