// The program's one window: a File menu, a toolbar with the six commands,
// and five tabs with a table view of each desk page. It carries the
// operator's commands to the desk and the supervisor, marks the Messages
// tab for errors, and refuses to close while a script holds the
// automation object.
#pragma once

#include <QMainWindow>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "automation/automation_core.h"
#include "desk/order_desk.h"

class QAction;
class QLabel;
class QTabWidget;
class QTimer;

namespace ordrelay {

class AutomationCore;
class ConnectionIndicator;
class ConnectionSupervisor;
class PageView;
class Settings;

class COrdrelayDlg : public QMainWindow {
    Q_OBJECT
public:
    // The desk and the settings must outlive the window; the supervisor may
    // be null (no connection commands then).
    COrdrelayDlg(OrderDesk& desk, Settings& settings, ConnectionSupervisor* supervisor,
                 QWidget* parent = nullptr);
    ~COrdrelayDlg() override;

    // The close rule: while this answers true (a script holds the automation
    // object), every close request is ignored.
    void setProxyReferenceCheck(std::function<bool()> check) { proxyReference_ = std::move(check); }
    // The same rule from the automation core: the proxy reference of bus
    // clients, or any holder of another front (a gateway connection). Null
    // detaches.
    void attachAutomation(AutomationCore* core);
    bool hasProxyReference() const { return proxyReference_ && proxyReference_(); }

    // The command with this identifier (the ids of the menu and toolbar), or null.
    QAction* action(int commandId) const;
    QTabWidget* tabs() const { return tabs_; }
    PageView* view(int page) const;
    ConnectionIndicator* indicator() const { return indicator_; }
    // Shown while requests wait for TWS's message limit.
    QLabel* pacingNote() const { return pacingNote_; }
    bool isMessagesTabHighlighted() const { return messagesHighlighted_; }

    // The first width the window asks for: enough to show the order table
    // up to its Last Error column (it gets less on a narrower screen).
    int preferredWidth() const { return preferredWidth_; }

    // Reads the desk state into the toolbar and the indicator; runs whenever
    // the desk says its state changed.
    void refreshState();
    // Shows how many requests wait for TWS's message limit, while any do.
    void refreshPacingNote();
    // Stores the column layouts of the five views.
    void SaveLayouts();

public slots:
    void onTransmitSelected();
    void onCancelSelected();
    void onPanic();
    void onClearMessages();
    void onAlwaysOnTop(bool on);
    void onAutoCancel();
    void onConfigure();
    void onIgnoreList();
    void onReconnect();
    void onAbout();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    class PanicQuestion;
    class StateFollower;
    class HoldWatch;
    class HaltFollower;

    QAction* addCommand(int id, const char* menuText, const char* commandString, const char* icon);
    void highlightMessagesTab(bool on);
    void onTabChanged(int index);
    void readConnectionTarget();

    OrderDesk& desk_;
    Settings& settings_;
    ConnectionSupervisor* supervisor_;
    std::function<bool()> proxyReference_;
    std::unique_ptr<PanicQuestion> panicQuestion_;
    std::unique_ptr<StateFollower> stateFollower_;
    std::unique_ptr<HaltFollower> haltFollower_;
    QAction* haltAction_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    std::array<PageView*, page_index::COUNT> views_{};
    std::map<int, QAction*> actions_;
    ConnectionIndicator* indicator_ = nullptr;
    QLabel* pacingNote_ = nullptr;
    QAction* pacingNoteAction_ = nullptr;
    QTimer* pacingTimer_ = nullptr;
    bool messagesHighlighted_ = false;
    int preferredWidth_ = 0;
    bool paperConnection_ = false;     // the current or last connection uses a paper account
    bool closeRefusalLogged_ = false;  // during the current hold
    std::unique_ptr<HoldWatch> holdWatch_;
    std::string host_;
    int port_ = 0;
};

}  // namespace ordrelay
