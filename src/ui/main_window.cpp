/*
 * Builds the main window: numbered commands kept in a map by id, the File and Help menus, a
 * toolbar with a halt toggle, a pacing note and the connection indicator, and one PageView tab per
 * desk page. Nested listener classes connect desk events to these widgets; the constructor
 * registers them with the desk and the destructor removes them before the window's members go
 * away. Each command forwards to the OrderDesk, most of them after reporting an operator command;
 * Configure and Reconnect reread host and port from the settings before reconnecting through the
 * optional supervisor. Closing is refused while hasProxyReference() reports a hold; otherwise it
 * disconnects and saves the tab layouts.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "desk/messages_page.h"
#include "desk/settings.h"
#include "journal/journal_format.h"
#include "supervisor/connection_supervisor.h"
#include "ui/about_dialog.h"
#include "ui/configure_dialog.h"
#include "ui/connection_indicator.h"
#include "ui/ignore_list_dialog.h"
#include "ui/page_view.h"
#include "ui/window_texts.h"

// The icons live in the ui library's resources; a static library has to
// register them itself.
static void initWindowResources() { Q_INIT_RESOURCE(ordrelay); }

namespace ordrelay {

namespace {

constexpr int INITIAL_WIDTH = 900;
constexpr int INITIAL_HEIGHT = 480;
// The margin on every side of the tab widget inside the central area; also subtracted twice when
// sizing the pages.
constexpr int LAYOUT_MARGIN = 5;
// How often the pacing note is read again while requests wait.
constexpr int PACING_NOTE_PERIOD_MS = 250;
// Shared by the Messages tab's text and its dot icon so both show the same red.
const QColor HIGHLIGHT_COLOR(0xc0, 0x10, 0x10);

// A 16 by 16 transparent pixmap with a filled 10-pixel dot, used as the Messages tab icon while it
// is highlighted.
QIcon highlightIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(HIGHLIGHT_COLOR);
    painter.drawEllipse(QRectF(3, 3, 10, 10));
    return QIcon(pixmap);
}

}  // namespace

// Refreshes the toolbar and the indicator whenever the desk's state changes.
class COrdrelayDlg::StateFollower final : public DeskStateListener {
public:
    explicit StateFollower(COrdrelayDlg& window) : window_(window) {}
    void connectionStateChanged(Connection, Connection) override { window_.refreshState(); }
    void ibServersChanged(bool) override { window_.refreshState(); }
    void accountsChanged() override { window_.refreshState(); }
    void autoCancelChanged(bool) override { window_.refreshState(); }
    // Pacing changes touch only the note; every other desk change redraws the indicator, the
    // auto-cancel check and the note together.
    void pacingChanged(bool) override { window_.refreshPacingNote(); }

private:
    COrdrelayDlg& window_;
};

// "Halt new orders" beside PANIC: checked and red, with the reason, while
// the guard is halted, whoever halted it (a script, MaxDailyLoss, the window).
class COrdrelayDlg::HaltFollower final : public GuardListener {
public:
    // The button may be null when the toolbar gives no QToolButton for the action; show then
    // updates only the action.
    HaltFollower(QAction* action, QWidget* button) : action_(action), button_(button) {}
    void guardChanged(bool halted, const std::string& reason) override { show(halted, reason); }
    void show(bool halted, const std::string& reason) {
        action_->setChecked(halted);
        action_->setToolTip(halted ? QStringLiteral("Halted: %1 (click to resume)").arg(QString::fromStdString(reason))
                                   : QStringLiteral("Halt new orders"));
        // An empty style sheet puts the button back to its normal look.
        if (button_) button_->setStyleSheet(halted ? QStringLiteral("background: #d00000; color: white;") : QString());
    }

private:
    QAction* action_;
    QWidget* button_;
};

// The PANIC question as a Yes/No message box over the window.
class COrdrelayDlg::PanicQuestion final : public PanicConfirmation {
public:
    explicit PanicQuestion(QWidget* window) : window_(window) {}
    bool Confirm(const std::string& question) override {
        // Yes is the default button, so Enter confirms; any answer other than Yes counts as a
        // refusal.
        return QMessageBox::question(window_, QStringLiteral("Ordrelay"), QString::fromStdString(question),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
    }

private:
    QWidget* window_;
};

COrdrelayDlg::COrdrelayDlg(OrderDesk& desk, Settings& settings, ConnectionSupervisor* supervisor, QWidget* parent)
    : QMainWindow(parent),
      desk_(desk),
      settings_(settings),
      supervisor_(supervisor),
      panicQuestion_(std::make_unique<PanicQuestion>(this)),
      stateFollower_(std::make_unique<StateFollower>(*this)) {
    // Registered before the first icon is loaded from the resources, which happens a few lines
    // below.
    initWindowResources();
    setObjectName(QStringLiteral("COrdrelayDlg"));
    setWindowTitle(QString::fromLatin1(window_texts::TITLE));
    setWindowIcon(QIcon(QStringLiteral(":/icons/ordrelay.svg")));
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);

    // Commands, in the order the toolbar shows them.
    using namespace window_texts;
    addCommand(ID_TRANSMIT_SELECTED, MENU_TRANSMIT, CMD_TRANSMIT_SELECTED, "transmit");
    addCommand(ID_CANCEL_SELECTED, MENU_CANCEL, CMD_CANCEL_SELECTED, "cancel_orders");
    // Checkable; its check mark is set from the desk's flag in refreshState and onAutoCancel, not
    // trusted from the click.
    addCommand(ID_AUTO_CANCEL, nullptr, CMD_AUTO_CANCEL, "auto_cancel")->setCheckable(true);
    addCommand(ID_CLEAR_MESSAGES, nullptr, CMD_CLEAR_MESSAGES, "clear_messages");
    addCommand(ID_ALWAYS_ON_TOP, nullptr, CMD_ALWAYS_ON_TOP, "always_on_top")->setCheckable(true);
    addCommand(ID_PANIC, nullptr, CMD_PANIC, "panic");
    addCommand(ID_CONFIGURE, MENU_CONFIGURE, CMD_CONFIGURE, nullptr);
    // With no command string the action gets no tooltip; with no menu text the tooltip becomes its
    // label.
    addCommand(ID_IGNORE_LIST, MENU_IGNORE_LIST, nullptr, nullptr);
    addCommand(ID_RECONNECT, MENU_RECONNECT, nullptr, nullptr);
    addCommand(ID_EXIT, MENU_EXIT, CMD_EXIT, nullptr);
    // The about string is passed as menu text, so it is the label as given and the tooltip stays
    // empty.
    addCommand(ID_ABOUT, CMD_ABOUT, nullptr, nullptr);

    connect(action(ID_TRANSMIT_SELECTED), &QAction::triggered, this, &COrdrelayDlg::onTransmitSelected);
    connect(action(ID_CANCEL_SELECTED), &QAction::triggered, this, &COrdrelayDlg::onCancelSelected);
    connect(action(ID_AUTO_CANCEL), &QAction::triggered, this, &COrdrelayDlg::onAutoCancel);
    connect(action(ID_CLEAR_MESSAGES), &QAction::triggered, this, &COrdrelayDlg::onClearMessages);
    connect(action(ID_ALWAYS_ON_TOP), &QAction::triggered, this, &COrdrelayDlg::onAlwaysOnTop);
    connect(action(ID_PANIC), &QAction::triggered, this, &COrdrelayDlg::onPanic);
    connect(action(ID_CONFIGURE), &QAction::triggered, this, &COrdrelayDlg::onConfigure);
    connect(action(ID_IGNORE_LIST), &QAction::triggered, this, &COrdrelayDlg::onIgnoreList);
    connect(action(ID_RECONNECT), &QAction::triggered, this, &COrdrelayDlg::onReconnect);
    // Exit goes through close(), so it meets the same closeEvent rule as the close box: refused
    // while held, otherwise disconnect and save.
    connect(action(ID_EXIT), &QAction::triggered, this, &COrdrelayDlg::close);
    connect(action(ID_ABOUT), &QAction::triggered, this, &COrdrelayDlg::onAbout);

    QMenu* file = menuBar()->addMenu(QString::fromLatin1(MENU_FILE));
    file->addAction(action(ID_TRANSMIT_SELECTED));
    file->addAction(action(ID_CANCEL_SELECTED));
    file->addSeparator();
    file->addAction(action(ID_CONFIGURE));
    file->addAction(action(ID_IGNORE_LIST));
    file->addSeparator();
    file->addAction(action(ID_RECONNECT));
    file->addSeparator();
    file->addAction(action(ID_EXIT));
    // Stands in for the window's system menu, which Qt does not offer.
    QMenu* help = menuBar()->addMenu(QString::fromLatin1(MENU_HELP));
    help->addAction(action(ID_ABOUT));

    QToolBar* toolbar = addToolBar(QStringLiteral("Commands"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setIconSize(QSize(16, 16));
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    const int toolbarOrder[] = {ID_TRANSMIT_SELECTED, ID_CANCEL_SELECTED, ID_AUTO_CANCEL,
                                ID_CLEAR_MESSAGES,    ID_ALWAYS_ON_TOP,   ID_PANIC};
    // A separator goes between each pair of commands, none before the first.
    for (std::size_t i = 0; i < std::size(toolbarOrder); ++i) {
        if (i > 0) toolbar->addSeparator();
        toolbar->addAction(action(toolbarOrder[i]));
    }
    // Beside PANIC; not one of the numbered commands (no data), so the
    // commands' table stays as it was.
    haltAction_ = toolbar->addAction(QStringLiteral("Halt new orders"));
    haltAction_->setObjectName(QStringLiteral("haltNewOrders"));
    haltAction_->setCheckable(true);
    // Only asks the guard to halt or resume; the HaltFollower then sets the check mark, tooltip
    // and colour from the guard's report.
    connect(haltAction_, &QAction::triggered, this, [this](bool on) {
        if (on)
            desk_.Guard().Halt("halted from the window");
        else
            desk_.Guard().Resume();
    });
    // The cast may fail, so the button is null-checked here and in HaltFollower.
    auto* haltButton = qobject_cast<QToolButton*>(toolbar->widgetForAction(haltAction_));
    if (haltButton) haltButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    haltFollower_ = std::make_unique<HaltFollower>(haltAction_, haltButton);
    // The expanding spacer pushes the pacing note and the indicator to the toolbar's right end.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    pacingNote_ = new QLabel(toolbar);
    pacingNote_->setObjectName(QStringLiteral("pacingNote"));
    pacingNote_->setContentsMargins(0, 0, 8, 0);
    // A QAction hides a toolbar widget; hiding the label itself would not.
    pacingNoteAction_ = toolbar->addWidget(pacingNote_);
    // Hidden until requests wait; refreshPacingNote shows it.
    pacingNoteAction_->setVisible(false);
    // Started and stopped only by refreshPacingNote, which it calls on every tick.
    pacingTimer_ = new QTimer(this);
    pacingTimer_->setInterval(PACING_NOTE_PERIOD_MS);
    connect(pacingTimer_, &QTimer::timeout, this, &COrdrelayDlg::refreshPacingNote);
    indicator_ = new ConnectionIndicator(toolbar);
    toolbar->addWidget(indicator_);

    // The tab control, 5 pixels inside the space below the toolbar.
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(LAYOUT_MARGIN, LAYOUT_MARGIN, LAYOUT_MARGIN, LAYOUT_MARGIN);
    tabs_ = new QTabWidget(central);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setDocumentMode(false);
    layout->addWidget(tabs_);
    setCentralWidget(central);

    const std::string title = TITLE;
    // The width each page is laid out for: 900 - 2 * 5 - 24 = 866.
    const int fullWidth = INITIAL_WIDTH - 2 * LAYOUT_MARGIN - 24;
    for (int i = 0; i < page_index::COUNT; ++i) {
        auto* view = new PageView(*desk_.PageAt(i), settings_, title, fullWidth, tabs_);
        views_[static_cast<std::size_t>(i)] = view;
        tabs_->addTab(view, QString::fromLatin1(TAB_TITLES[i]));
    }
    // Wide enough, screen permitting, to show the order table up to its Last Error.
    preferredWidth_ = std::max(INITIAL_WIDTH, views_[page_index::PENDING_ORDERS]->preferredWidth() +
                                                  INITIAL_WIDTH - fullWidth);
    const QScreen* where = screen();
    const int available = where ? where->availableGeometry().width() : preferredWidth_;
    // Clamped between the initial width and the screen's free width. Example: a pending-orders
    // preferredWidth of 1000 gives 1000 + 900 - 866 = 1034; a 1280-wide screen keeps 1034, a
    // 960-wide one gives 960, and with no screen it stays 1034.
    resize(std::max(INITIAL_WIDTH, std::min(preferredWidth_, available)), height());
    // Set before currentChanged is connected, so choosing the first tab does not reach
    // onTabChanged.
    tabs_->setCurrentIndex(page_index::PENDING_ORDERS);
    connect(tabs_, &QTabWidget::currentChanged, this, &COrdrelayDlg::onTabChanged);

    desk_.SetPanicConfirmation(panicQuestion_.get());
    // Captures this; the destructor clears the handler so the desk never calls into a destroyed
    // window.
    desk_.Messages().setHighlightHandler([this] { highlightMessagesTab(true); });

    // Host and port are read before the first refreshState, so the indicator names the target from
    // the start.
    readConnectionTarget();
    desk_.Handler().StateListeners().add(stateFollower_.get());
    desk_.Guard().Listeners().add(haltFollower_.get());
    // Brings the toggle in line with a halt that may already be in force before the follower was
    // registered.
    haltFollower_->show(desk_.Guard().guard().halted(), desk_.Guard().guard().haltReason());
    refreshState();
}

COrdrelayDlg::~COrdrelayDlg() {
    // Dropped first so HoldWatch unregisters from the core while the window is still whole; the
    // rest removes every pointer the constructor handed to the desk.
    holdWatch_.reset();
    SaveLayouts();
    desk_.Handler().StateListeners().remove(stateFollower_.get());
    desk_.Guard().Listeners().remove(haltFollower_.get());
    desk_.SetPanicConfirmation(nullptr);
    desk_.Messages().setHighlightHandler(nullptr);
}

// The id becomes the action's data and its object name "command<id>"; the icon name maps to
// ":/icons/<name>.svg". A repeated id would replace the earlier action in the map.
QAction* COrdrelayDlg::addCommand(int id, const char* menuText, const char* commandString, const char* icon) {
    const std::string tooltip = commandString ? window_texts::TooltipOf(commandString) : std::string();
    const QString text = QString::fromLatin1(menuText ? menuText : tooltip.c_str());
    auto* command = new QAction(text, this);
    command->setObjectName(QStringLiteral("command%1").arg(id));
    command->setData(id);
    command->setToolTip(QString::fromStdString(tooltip));
    if (icon) command->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(icon))));
    actions_[id] = command;
    return command;
}

QAction* COrdrelayDlg::action(int commandId) const {
    auto it = actions_.find(commandId);
    // Null for an id never added; callers such as refreshState dereference the auto-cancel action
    // directly because the constructor always adds it.
    return it == actions_.end() ? nullptr : it->second;
}

PageView* COrdrelayDlg::view(int page) const {
    // Null for any page outside 0 to COUNT - 1.
    return page >= 0 && page < page_index::COUNT ? views_[static_cast<std::size_t>(page)] : nullptr;
}

// A new hold is a new reason to say why the window stays.
class COrdrelayDlg::HoldWatch final : public HolderListener {
public:
    // Registers at construction and removes itself in the destructor, so resetting holdWatch_ is
    // how the window stops listening.
    HoldWatch(COrdrelayDlg& window, AutomationCore& core) : window_(window), core_(core) {
        core_.addHolderListener(this);
    }
    ~HoldWatch() override { core_.removeHolderListener(this); }
    void windowHeldChanged(bool held) override {
        // When a hold ends the flag is cleared, so a refused close during the next hold is logged
        // again.
        if (!held) window_.closeRefusalLogged_ = false;
    }

private:
    COrdrelayDlg& window_;
    AutomationCore& core_;
};

void COrdrelayDlg::attachAutomation(AutomationCore* core) {
    // Any earlier watch is dropped first, so at most one core is watched at a time.
    holdWatch_.reset();
    if (!core) {
        proxyReference_ = nullptr;
        return;
    }
    // Keeps the raw core pointer, as HoldWatch keeps a reference: the core must be detached with a
    // null call before it is destroyed.
    proxyReference_ = [core] { return core->holdsWindow(); };
    holdWatch_ = std::make_unique<HoldWatch>(*this, *core);
}

void COrdrelayDlg::refreshState() {
    const TwsHandler& handler = desk_.Handler();
    indicator_->setState(handler.ConnectionState(), host_, port_, handler.IbServersLost());
    // The marker speaks for the connection that is up; without one it shows,
    // greyed, what the last connection was.
    const bool connected = handler.ConnectionState() >= Connection::Connected;
    // Updated only while connected; otherwise the last connection's value stays and setPaper shows
    // it greyed.
    if (connected)
        paperConnection_ = handler.UsesPaperAccount();
    indicator_->setPaper(paperConnection_, connected);
    // Read back from the desk, so a change made elsewhere shows on the button.
    action(window_texts::ID_AUTO_CANCEL)->setChecked(desk_.AutoCancelErrors());
    refreshPacingNote();
}

void COrdrelayDlg::refreshPacingNote() {
    // The count and the time left change with every request that leaves, so
    // while requests wait the note is read again on a timer of its own.
    const std::size_t waiting = desk_.RequestsWaiting();
    if (waiting > 0 && desk_.Pacing()) {
        const auto drain = desk_.Pacing()->expectedDrain();
        // Divides by 1000 rounding up: 1500 gives 2, 1000 gives 1, 0 gives 0.
        const long long seconds = (drain.count() + 999) / 1000;
        pacingNote_->setText(QString::fromLatin1(window_texts::PACING_NOTE).arg(waiting).arg(seconds));
        pacingNote_->setToolTip(QString::fromLatin1(window_texts::PACING_TOOLTIP).arg(desk_.Pacing()->maxRate()));
        // start() would restart the 250 ms period, so an active timer is left alone to keep its
        // ticks coming.
        if (!pacingTimer_->isActive()) pacingTimer_->start();
    } else {
        pacingTimer_->stop();
    }
    // Visibility follows the waiting count alone.
    pacingNoteAction_->setVisible(waiting > 0);
}

void COrdrelayDlg::readConnectionTarget() {
    using namespace settings_keys;
    host_ = settings_.readText(SECTION, HOST, DEFAULT_HOST);
    // The defaults apply when the settings hold no value.
    port_ = settings_.readInt(SECTION, PORT, DEFAULT_PORT);
}

void COrdrelayDlg::SaveLayouts() {
    // Null entries are skipped.
    for (PageView* view : views_)
        if (view) view->SaveLayout();
}

void COrdrelayDlg::onTransmitSelected() {
    // Always the pending-orders page's selection, whichever tab is shown; the same holds for
    // Cancel.
    desk_.OnTransmitSelected(views_[page_index::PENDING_ORDERS]->selectedRowsInOrder());
}

void COrdrelayDlg::onCancelSelected() {
    desk_.OnCancelSelected(views_[page_index::PENDING_ORDERS]->selectedRowsInOrder());
}

void COrdrelayDlg::onPanic() { desk_.OnPanic(); }

void COrdrelayDlg::onClearMessages() {
    desk_.ReportOperatorCommand(operator_commands::CLEAR_MESSAGES);
    // The command is reported before the rows go, then the red highlight on the Messages tab is
    // cleared.
    desk_.Messages().ClearRows();
    highlightMessagesTab(false);
}

void COrdrelayDlg::onAlwaysOnTop(bool on) {
    // Changing the flag re-creates the native window; keep where it was.
    const QRect where = geometry();
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) {
        setGeometry(where);
        show();
    }
}

void COrdrelayDlg::onAutoCancel() {
    // Flips the desk's flag rather than reading the action's new check state, then sets the check
    // mark from the desk.
    desk_.SetAutoCancelErrors(!desk_.AutoCancelErrors());
    action(window_texts::ID_AUTO_CANCEL)->setChecked(desk_.AutoCancelErrors());
}

void COrdrelayDlg::onConfigure() {
    CConfigureDlg dialog(settings_, this);
    // Cancel reports nothing and applies nothing.
    if (dialog.exec() != QDialog::Accepted) return;
    // The report carries the values read back from the settings, that is, what the dialog stored
    // on OK.
    FieldText stored;
    stored.text("Host", settings_.readText(settings_keys::SECTION, settings_keys::HOST, settings_keys::DEFAULT_HOST))
        .number("Port", settings_.readInt(settings_keys::SECTION, settings_keys::PORT, settings_keys::DEFAULT_PORT))
        .number("MaxErrors", settings_.readInt(settings_keys::SECTION, settings_keys::MAX_ERRORS,
                                               settings_keys::DEFAULT_MAX_ERRORS));
    desk_.ReportOperatorCommand(operator_commands::CONFIGURE, stored.take());
    // The guard's limits may have been edited in the file meanwhile.
    desk_.ReloadGuardSettings();
    // Since the dialog fills the host and port fields when built, this reconnects after every OK;
    // the log is trimmed to the new MaxErrors afterwards.
    if (dialog.connectionChanged()) onReconnect();
    desk_.Messages().ApplyMaxErrors(settings_);
}

void COrdrelayDlg::onIgnoreList() {
    // The handler's live list is passed by reference, so the dialog's OK updates it directly
    // before the report below.
    CIgnoreListDlg dialog(settings_, desk_.Handler().ignoreList, this);
    if (dialog.exec() != QDialog::Accepted) return;
    FieldText stored;
    stored.text("IgnoreList", settings_.readText(settings_keys::SECTION, settings_keys::IGNORE_LIST,
                                                 settings_keys::DEFAULT_IGNORE_LIST));
    desk_.ReportOperatorCommand(operator_commands::IGNORE_LIST, stored.take());
}

void COrdrelayDlg::onReconnect() {
    desk_.ReportOperatorCommand(operator_commands::RECONNECT);
    // Reread so the indicator names the new target; without a supervisor only the reread and the
    // refresh happen.
    readConnectionTarget();
    if (supervisor_) supervisor_->Reconnect();
    refreshState();
}

void COrdrelayDlg::onAbout() {
    CAboutDlg dialog(this);
    dialog.exec();
}

void COrdrelayDlg::highlightMessagesTab(bool on) {
    messagesHighlighted_ = on;
    QTabBar* bar = tabs_->tabBar();
    // An invalid QColor and an empty icon put the tab back to its normal look.
    bar->setTabTextColor(page_index::MESSAGES, on ? HIGHLIGHT_COLOR : QColor());
    bar->setTabIcon(page_index::MESSAGES, on ? highlightIcon() : QIcon());
}

void COrdrelayDlg::onTabChanged(int index) {
    // Opening the Messages tab clears its highlight.
    if (index == page_index::MESSAGES) highlightMessagesTab(false);
}

void COrdrelayDlg::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape end the window as they end a dialog: the same close
    // request as the close box, under the same rule.
    const int key = event->key();
    // Keypad Enter carries the keypad modifier, so it counts; a key with any other modifier goes
    // on to the base class.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
            close();
            return;
        }
    }
    QMainWindow::keyPressEvent(event);
}

void COrdrelayDlg::closeEvent(QCloseEvent* event) {
    // While held the close is ignored; the refusal is logged only on the first attempt of each
    // hold.
    if (hasProxyReference()) {
        // Said once per hold: the operator learns why, the log is not flooded.
        if (!closeRefusalLogged_) desk_.Log(window_texts::CLOSE_REFUSED_WHILE_HELD, false);
        closeRefusalLogged_ = true;
        event->ignore();
        return;
    }
    closeRefusalLogged_ = false;
    // The supervisor disconnects first, then the layouts are saved before the window closes.
    if (supervisor_) supervisor_->DisconnectFromTws();
    SaveLayouts();
    event->accept();
}

}  // namespace ordrelay
