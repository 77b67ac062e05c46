// The About box: the program's name, version and icon, and an OK button.
#pragma once

#include <QDialog>

namespace ordrelay {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace ordrelay
