// The main window as the operator uses it: every command's effect on the
// desk and on the window, the Messages-tab highlight, the two dialogs, the
// close rule on a real bus, the stored settings and layouts (also through the
// INI file), and the models under the model tester.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>
#include <chrono>
#include <functional>
#include <memory>

#include "automation/automation_core.h"
#include "automation/dbus/automation_bus.h"
#include "desk/account_page.h"
#include "desk/executions_page.h"
#include "desk/messages_page.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "supervisor/connection_supervisor.h"
#include "support/fixed_clock.h"
#include "support/private_dbus_daemon.h"
#include "support/recording_tws_client.h"
#include "ui/about_dialog.h"
#include "ui/configure_dialog.h"
#include "ui/connection_indicator.h"
#include "ui/ignore_list_dialog.h"
#include "app/ini_settings.h"
#include "ui/main_window.h"
#include "ui/page_model.h"
#include "ui/page_view.h"
#include "ui/window_texts.h"

using namespace ordrelay;
using namespace ordrelay::window_texts;
using ordrelay::testing::RecordingTwsClient;

namespace {

// One desk, connected through a supervisor whose client records every request.
struct Rig {
    // The store the window reads and writes: in memory unless a test hands
    // in the INI file.
    explicit Rig(std::unique_ptr<Settings> settingsStore = std::make_unique<MemorySettings>())
        : store(std::move(settingsStore)) {
        // Every prompt is accepted without asking, and there is no pause between disconnect and
        // connect, so a reconnect's requests are recorded before trigger() returns.
        supervisor.setPromptAcceptor([](ConnectionSupervisor::PromptReport) {});
        supervisor.setDisconnectPause(std::chrono::milliseconds(0));
        // The stored MaxErrors limit is applied to the log before the window opens.
        desk.Messages().ApplyMaxErrors(settings);
        // The window opens before ConnectToTws. settled, handed over by the client factory,
        // completes the connect, and onNextValidId then puts the desk in the connected state.
        openWindow();
        supervisor.ConnectToTws();
        settled();
        desk.Handler().onNextValidId(1000);
        window->onClearMessages();  // start each test with an empty log
        // Drops the requests made while connecting, so each test sees only its own calls.
        client->clear();
    }

    // store is declared first because settings, desk and supervisor are built from it; settings is
    // a reference into the store the rig owns.
    std::unique_ptr<Settings> store;
    Settings& settings = *store;
    ordrelay::testing::FixedClock clock;
    OrderDesk desk{settings, clock};
    // Set by the factory lambda each time the supervisor makes a client, so after any new client
    // it points at the newest one.
    RecordingTwsClient* client = nullptr;
    std::function<void()> settled;
    ConnectionSupervisor supervisor{desk, [this](TwsEvents*, ConnectionSupervisor::ClientHooks hooks) {
                                        auto c = std::make_unique<RecordingTwsClient>();
                                        client = c.get();
                                        settled = std::move(hooks.settled);
                                        return c;
                                    }};
    // Declared last, so it is destroyed first, before the supervisor and the desk it uses.
    std::unique_ptr<COrdrelayDlg> window;

    // Opens a window over the same desk and settings. layoutsAcrossTwoWindowLifetimes calls it
    // again after resetting window, to read the stored layouts back.
    void openWindow() {
        window = std::make_unique<COrdrelayDlg>(desk, settings, &supervisor);
        window->show();
    }

    // Submits a BUY LMT order at 95.5. With transmit false the row stays "NotYetTransmitted",
    // which is what Transmit selected picks up.
    int submit(const std::string& ticker, bool transmit, int quantity = 100) {
        OrderParams params;
        params.ticker = ticker;
        params.action = "BUY";
        params.orderType = "LMT";
        params.quantity = quantity;
        params.limitPrice = 95.5;
        params.timeInForce = std::string("DAY");
        params.transmit = transmit;
        params.priceStep = 0.01;
        return desk.SubmitOrder(params);
    }

    // Reports a USD stock position for account DU111, valued at 10 × amount.
    void position(const std::string& symbol, int amount) {
        Contract contract;
        contract.symbol = symbol;
        contract.secType = "STK";
        contract.currency = "USD";
        desk.Handler().onPortfolioValue(contract, amount, 10, 10.0 * amount, 9, 1, 0, "DU111");
    }

    // Replaces the pending-orders selection with whole rows, in the order given; an empty list
    // only clears it.
    void select(std::initializer_list<int> rows) {
        PageView* view = window->view(page_index::PENDING_ORDERS);
        view->clearSelection();
        for (int row : rows)
            view->selectionModel()->select(view->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Runs a command the way its menu entry or toolbar button would, through the window's action
    // for that id.
    void trigger(int id) { window->action(id)->trigger(); }
};

// Runs `act` on the next modal dialog of type T once it is showing.
template <class T>
void onModal(std::function<void(T*)> act) {
    // Counts the polls. At 10 ms apart, 6000 polls come to about a minute; after that polling
    // stops and act never runs.
    auto attempts = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    // The poll holds itself only weakly (a strong self-capture is a cycle
    // that LeakSanitizer reports); the pending timer keeps it alive.
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [act, attempts, self] {
        // The dialog is found as the active modal widget, so act runs inside that dialog's own
        // event loop. onModal therefore has to be called before the trigger() that opens the
        // dialog and blocks.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            act(dialog);
            return;
        }
        if (++*attempts < 6000)  // a minute, for a loaded machine
            if (auto again = self.lock()) QTimer::singleShot(10, [again] { (*again)(); });
    };
    // The first poll is queued with no delay; it runs once an event loop turns, which happens
    // inside the modal dialog's loop.
    QTimer::singleShot(0, [poll] { (*poll)(); });
}

// Turns a menu's actions into their texts, with "-" for each separator, so a whole menu compares
// as one list.
QStringList actionTexts(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void titleTabsMenuAndToolbar();
    void transmitSelectedSendsUntransmittedRowsTopToBottom();
    void cancelSelectedCancelsEveryRowAndEndsHeldOnes();
    void panicAsksFirst_data();
    void panicAsksFirst();
    void clearMessagesEmptiesLogAndHighlight();
    void operatorCommandsReachTheDesksListeners();
    void highlightRules();
    void alwaysOnTopFollowsButton();
    void tabsKeepFivePixelMarginOnResize();
    void autoCancelButtonAndFlagChangeTogether();
    void reconnectDisconnectsThenConnects();
    void configureOkAlwaysReconnectsAndTrimsLog();
    void configureCancelChangesNothing();
    void configureBadNumberKeepsDialogOpen();
    void configureGuardLimitsGoToTheIniFileAndTheDesk();
    void ignoreListStoredAsTyped();
    void ignoreListCancelChangesNothing();
    void closeRefusedWhileAScriptHoldsTheObject();
    void settingsAndLayoutsLiveInTheIniFile();
    void layoutsAcrossTwoWindowLifetimes();
    void indicatorShowsStateTargetAndPaper();
    void indicatorAndButtonFollowTheDeskWithoutPolling();
    void defaultWidthsShowStatusAndLastError();
    void closeRefusedIsLoggedOncePerHold();
    void pacingNoteShowsWhileRequestsWait();
    void aboutBox();
    void modelsFollowTheDeskUnderTester();
};

// Each of the five tabs holds the view at the same index, and that view shows the desk's page at
// that index.
void MainWindowTest::titleTabsMenuAndToolbar() {
    Rig rig;
    COrdrelayDlg& w = *rig.window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Ordrelay 1.3.8"));
    QCOMPARE(w.tabs()->count(), 5);
    const QStringList tabs{"Pending orders", "Executions", "Portfolio", "Account information", "Messages"};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(w.tabs()->tabText(i), tabs[i]);
        QCOMPARE(w.tabs()->widget(i), static_cast<QWidget*>(w.view(i)));
        QCOMPARE(&w.view(i)->page(), rig.desk.PageAt(i));
    }
    QCOMPARE(w.tabs()->currentIndex(), 0);

    QMenu* file = w.menuBar()->actions().at(0)->menu();
    QCOMPARE(file->title(), QStringLiteral("&File"));
    QCOMPARE(actionTexts(file->actions()),
             (QStringList{"Transmit", "Cancel orders", "-", "Configure", "Error code ignore list", "-", "Reconnect",
                          "-", "Exit"}));

    auto* toolbar = w.findChild<QToolBar*>(QStringLiteral("toolbar"));
    QVERIFY(toolbar);
    QList<QAction*> buttons;
    // Only separators and actions that carry data (the command id) are counted, so any other
    // toolbar item is left out. The 11 are six buttons with a separator between each pair: 6 + 5.
    for (QAction* a : toolbar->actions())
        if (a->isSeparator() || a->data().isValid()) buttons << a;
    QCOMPARE(buttons.size(), 11);
    const int order[] = {ID_TRANSMIT_SELECTED, ID_CANCEL_SELECTED, ID_AUTO_CANCEL,
                         ID_CLEAR_MESSAGES,    ID_ALWAYS_ON_TOP,   ID_PANIC};
    const char* tooltips[] = {"Transmit", "Cancel orders", "Automatically cancel orders with errors",
                              "Clear messages", "Always on top", "PANIC! Close all orders/positions"};
    for (int i = 0; i < 6; ++i) {
        // Buttons sit at positions 0, 2, … 10, and each separator sits at the odd position just
        // before the next button.
        QAction* button = buttons[2 * i];
        QCOMPARE(button->data().toInt(), order[i]);
        QCOMPARE(button->toolTip(), QString::fromLatin1(tooltips[i]));
        QVERIFY(!button->icon().isNull());
        // Only Always on top and the auto-cancel button are checkable.
        QCOMPARE(button->isCheckable(), order[i] == ID_ALWAYS_ON_TOP || order[i] == ID_AUTO_CANCEL);
        if (i > 0) QVERIFY(buttons[2 * i - 1]->isSeparator());
    }
    QCOMPARE(w.action(ID_ABOUT)->text(), QStringLiteral("&About Ordrelay..."));

    // TooltipOf gives an empty tooltip for text without a newline; for "a\n" followed by 100 x's
    // it gives 79 characters.
    QCOMPARE(TooltipOf("no newline"), std::string());
    QCOMPARE(TooltipOf(std::string("a\n") + std::string(100, 'x')).size(), std::size_t{79});
}

void MainWindowTest::transmitSelectedSendsUntransmittedRowsTopToBottom() {
    Rig rig;
    const int a = rig.submit("IBM", false);
    const int b = rig.submit("MSFT", true);
    const int c = rig.submit("AAPL", false);
    const int d = rig.submit("ORCL", false);
    rig.client->clear();
    // Rows 0 to 3 are a, b, c, d in submit order. Selecting 3, 1, 2 sends c and then d, top to
    // bottom; row 1 (b) is skipped because it was already transmitted.
    rig.select({3, 1, 2});
    rig.trigger(ID_TRANSMIT_SELECTED);

    const auto placed = rig.client->callsTo("placeOrder");
    QCOMPARE(placed.size(), std::size_t{2});
    QCOMPARE(placed[0].intArg(0), c);
    QCOMPARE(placed[1].intArg(0), d);
    QVERIFY(placed[0].order.transmit && placed[1].order.transmit);
    Q_UNUSED(a);
    Q_UNUSED(b);
    // TWS's reports change the order table, not the command.
    QCOMPARE(rig.desk.PendingOrders().StatusAt(2), std::string("NotYetTransmitted"));

    rig.client->clear();
    rig.select({});
    rig.trigger(ID_TRANSMIT_SELECTED);
    // With nothing selected, Transmit sends nothing.
    QCOMPARE(rig.client->count("placeOrder"), std::size_t{0});
}

void MainWindowTest::cancelSelectedCancelsEveryRowAndEndsHeldOnes() {
    Rig rig;
    const int a = rig.submit("IBM", false);
    const int b = rig.submit("MSFT", true);
    const int c = rig.submit("AAPL", false);
    rig.client->clear();
    // Selected as 2, 0, 1 but cancelled top to bottom: a, b, c. The untransmitted rows a and c
    // turn Cancelled at once, while the transmitted b keeps PreSubmitted.
    rig.select({2, 0, 1});
    rig.trigger(ID_CANCEL_SELECTED);

    QCOMPARE(rig.client->cancelledIds(), (std::vector<int>{a, b, c}));
    QCOMPARE(rig.desk.PendingOrders().StatusAt(0), std::string("Cancelled"));
    QCOMPARE(rig.desk.PendingOrders().StatusAt(1), std::string("PreSubmitted"));
    QCOMPARE(rig.desk.PendingOrders().StatusAt(2), std::string("Cancelled"));
}

void MainWindowTest::panicAsksFirst_data() {
    QTest::addColumn<bool>("yes");
    // Runs the panic test twice: once answering Yes and once answering No.
    QTest::newRow("Yes cancels and closes everything") << true;
    QTest::newRow("No does nothing") << false;
}

void MainWindowTest::panicAsksFirst() {
    QFETCH(bool, yes);
    Rig rig;
    rig.submit("IBM", false);
    rig.submit("MSFT", true);
    rig.position("AAPL", 100);
    rig.position("ORCL", -50);
    rig.client->clear();

    QString asked;
    // Set up before trigger, because the question box is modal and trigger returns only after the
    // box has been answered.
    onModal<QMessageBox>([&](QMessageBox* box) {
        asked = box->text();
        QVERIFY(box->button(QMessageBox::Yes) && box->button(QMessageBox::No));
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    rig.trigger(ID_PANIC);

    QCOMPARE(asked, QStringLiteral("Do you really want to cancel all pending orders and close all open positions?"));
    if (!yes) {
        // No sends no request at all.
        QVERIFY(rig.client->calls.empty());
        return;
    }
    // Yes cancels both orders and sends a market order against each position: SELL 100 for the
    // AAPL long and BUY 50 for the ORCL short.
    QCOMPARE(rig.client->count("cancelOrder"), std::size_t{2});
    const auto placed = rig.client->callsTo("placeOrder");
    QCOMPARE(placed.size(), std::size_t{2});
    QCOMPARE(placed[0].order.action, std::string("SELL"));
    QCOMPARE(placed[0].order.totalQuantity, 100);
    QCOMPARE(placed[1].order.action, std::string("BUY"));
    QCOMPARE(placed[1].order.totalQuantity, 50);
    QCOMPARE(placed[0].order.orderType, std::string("MKT"));
}

void MainWindowTest::clearMessagesEmptiesLogAndHighlight() {
    Rig rig;
    rig.desk.Log("first", false);
    rig.desk.Log("an error", true);
    // The error highlights the Messages tab even though tab 0 is the current one. Clearing then
    // empties the rows and resets that tab's text colour to none.
    QVERIFY(rig.window->isMessagesTabHighlighted());
    QCOMPARE(rig.window->tabs()->currentIndex(), 0);  // not shown, still cleared
    rig.trigger(ID_CLEAR_MESSAGES);
    QCOMPARE(rig.desk.Messages().RowCount(), 0);
    QVERIFY(!rig.window->isMessagesTabHighlighted());
    QCOMPARE(rig.window->tabs()->tabBar()->tabTextColor(4), QColor());
}

// Only error lines set the highlight. Showing the Messages tab clears it and moving to another tab
// keeps it. An error logged while the tab is shown sets it again, even a repeat merged into the
// last row, and leaving the tab and coming back clears it.
void MainWindowTest::highlightRules() {
    Rig rig;
    COrdrelayDlg& w = *rig.window;
    rig.desk.Log("a notice", false);
    QVERIFY(!w.isMessagesTabHighlighted());
    rig.desk.Log("an error", true);
    QVERIFY(w.isMessagesTabHighlighted());
    QVERIFY(w.tabs()->tabBar()->tabTextColor(4) != QColor());
    w.tabs()->setCurrentIndex(2);
    QVERIFY(w.isMessagesTabHighlighted());  // other tabs keep it
    w.tabs()->setCurrentIndex(4);
    QVERIFY(!w.isMessagesTabHighlighted());
    rig.desk.Log("another error", true);  // while the tab is shown
    QVERIFY(w.isMessagesTabHighlighted());
    rig.desk.Log("another error", true);  // a merged repeat highlights too
    QVERIFY(w.isMessagesTabHighlighted());
    w.tabs()->setCurrentIndex(0);
    w.tabs()->setCurrentIndex(4);
    QVERIFY(!w.isMessagesTabHighlighted());
    rig.desk.Log("quiet", false);
    QVERIFY(!w.isMessagesTabHighlighted());
}

void MainWindowTest::alwaysOnTopFollowsButton() {
    Rig rig;
    COrdrelayDlg& w = *rig.window;
    // Turning Always on top on and off changes only the stay-on-top flag; the window stays visible
    // and keeps its size both ways.
    w.setGeometry(40, 50, 700, 400);
    const QRect before = w.geometry();
    QVERIFY(!w.action(ID_ALWAYS_ON_TOP)->isChecked());
    rig.trigger(ID_ALWAYS_ON_TOP);
    QVERIFY(w.action(ID_ALWAYS_ON_TOP)->isChecked());
    QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(w.isVisible());
    QCOMPARE(w.geometry().size(), before.size());
    rig.trigger(ID_ALWAYS_ON_TOP);
    QVERIFY(!(w.windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(w.isVisible());
    QCOMPARE(w.geometry().size(), before.size());
}

void MainWindowTest::tabsKeepFivePixelMarginOnResize() {
    Rig rig;
    COrdrelayDlg& w = *rig.window;
    for (QSize size : {QSize(640, 360), QSize(1200, 700)}) {
        w.resize(size);
        QApplication::processEvents();
        const QRect area = w.centralWidget()->rect();
        // At both sizes the tab widget sits 5 pixels inside the central widget's rectangle on
        // every side.
        QCOMPARE(w.tabs()->geometry(), area.adjusted(5, 5, -5, -5));
        // The current page fills the tab's display area.
        PageView* page = w.view(w.tabs()->currentIndex());
        QVERIFY(page->isVisible());
        QCOMPARE(page->size(), page->parentWidget()->size());
    }
}

void MainWindowTest::autoCancelButtonAndFlagChangeTogether() {
    Rig rig;
    QAction* button = rig.window->action(ID_AUTO_CANCEL);
    QVERIFY(!button->isChecked());
    QVERIFY(!rig.desk.AutoCancelErrors());
    rig.trigger(ID_AUTO_CANCEL);
    QVERIFY(button->isChecked());
    QVERIFY(rig.desk.AutoCancelErrors());
    rig.trigger(ID_AUTO_CANCEL);
    QVERIFY(!button->isChecked());
    QVERIFY(!rig.desk.AutoCancelErrors());
    // The button follows the flag whenever the window refreshes.
    rig.desk.SetAutoCancelErrors(true);
    // A flag set directly on the desk shows on the button once the window refreshes.
    rig.window->refreshState();
    QVERIFY(button->isChecked());
}

void MainWindowTest::reconnectDisconnectsThenConnects() {
    Rig rig;
    rig.settings.writeText("Settings", "Host", "10.0.0.9");
    rig.settings.writeInt("Settings", "Port", 4002);
    // Reconnect first sends requestAccountUpdates with "0", then disconnect, then connect with the
    // Host and Port read from settings at that moment; the indicator then shows that target.
    rig.trigger(ID_RECONNECT);
    const auto names = rig.client->names();
    QCOMPARE(names.size() >= 3, true);
    QCOMPARE(names[0], std::string("requestAccountUpdates"));
    QCOMPARE(rig.client->calls[0].args[0], std::string("0"));
    QCOMPARE(names[1], std::string("disconnect"));
    QCOMPARE(names[2], std::string("connect"));
    QCOMPARE(rig.client->calls[2].args[0], std::string("10.0.0.9"));
    QCOMPARE(rig.client->calls[2].args[1], std::string("4002"));
    QVERIFY(rig.window->indicator()->text().contains(QStringLiteral("10.0.0.9:4002")));
}

void MainWindowTest::configureOkAlwaysReconnectsAndTrimsLog() {
    Rig rig;
    for (int i = 0; i < 20; ++i) rig.desk.Log("message " + std::to_string(i), false);
    // Untouched fields: OK still writes all three values and reconnects.
    onModal<CConfigureDlg>([](CConfigureDlg* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Configure"));
        QCOMPARE(dialog->hostField()->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(dialog->portField()->text(), QStringLiteral("7496"));
        QCOMPARE(dialog->maxErrorsField()->text(), QStringLiteral("0"));
        QCOMPARE(dialog->maxRateField()->text(), QStringLiteral("45"));
        QVERIFY(dialog->connectionChanged());
        dialog->accept();
    });
    rig.trigger(ID_CONFIGURE);
    QCOMPARE(rig.settings.readText("Settings", "Host", "missing"), std::string("127.0.0.1"));
    QCOMPARE(rig.settings.readInt("Settings", "Port", -1), 7496);
    QCOMPARE(rig.settings.readInt("Settings", "MaxErrors", -1), 0);
    QCOMPARE(rig.settings.readInt("Settings", "MaxRate", -1), 45);
    QCOMPARE(rig.client->count("disconnect"), std::size_t{1});
    QCOMPARE(rig.client->count("connect"), std::size_t{1});
    // MaxErrors 0 keeps all 20 rows.
    QCOMPARE(rig.desk.Messages().RowCount(), 20);

    // The limit from 0 to 5 keeps the 5 newest at once.
    onModal<CConfigureDlg>([](CConfigureDlg* dialog) {
        dialog->maxErrorsField()->setText(QStringLiteral("5"));
        dialog->hostField()->setText(QStringLiteral("tws.local"));
        dialog->accept();
    });
    rig.trigger(ID_CONFIGURE);
    // Lowering the limit to 5 trims the log at once, keeping the newest rows: row 0 is message 19
    // and row 4 is message 15.
    QCOMPARE(rig.desk.Messages().RowCount(), 5);
    QCOMPARE(rig.desk.Messages().CellText(0, 0), std::string("message 19"));
    QCOMPARE(rig.desk.Messages().CellText(4, 0), std::string("message 15"));
    QCOMPARE(rig.settings.readText("Settings", "Host", ""), std::string("tws.local"));
    QCOMPARE(rig.client->calls.back().name, std::string("connect"));
    QCOMPARE(rig.client->calls.back().args[0], std::string("tws.local"));
}

void MainWindowTest::configureCancelChangesNothing() {
    Rig rig;
    rig.settings.writeInt("Settings", "Port", 7497);
    // Reject stores nothing: not the typed port, not the host default, not the switched-off
    // notification. No request reaches the client either.
    onModal<CConfigureDlg>([](CConfigureDlg* dialog) {
        dialog->portField()->setText(QStringLiteral("4001"));
        dialog->notificationSwitch(0)->setChecked(false);
        dialog->reject();
    });
    rig.trigger(ID_CONFIGURE);
    QCOMPARE(rig.settings.readInt("Settings", "Port", -1), 7497);
    QCOMPARE(rig.settings.readText("Settings", "Host", "unset"), std::string("unset"));
    QCOMPARE(rig.settings.readInt("Settings", "NotifyConnection", -1), -1);
    QVERIFY(rig.client->calls.empty());
}

void MainWindowTest::configureBadNumberKeepsDialogOpen() {
    MemorySettings settings;
    // The dialog is built on its own over a MemorySettings. The reporter collects the objectName
    // of each refused field, where a message box would otherwise appear.
    CConfigureDlg dialog(settings);
    QStringList complaints;
    dialog.setBadNumberReporter([&](QWidget*, QLineEdit* field, const QString&) { complaints << field->objectName(); });
    // Digits only: the fields refuse anything else.
    QTest::keyClicks(dialog.portField(), QStringLiteral("x-"));
    QCOMPARE(dialog.portField()->text(), QStringLiteral("7496"));

    dialog.portField()->setText(QString());
    // An empty port is refused: the dialog's result stays Rejected and Port is not written.
    dialog.accept();
    QCOMPARE(complaints, QStringList{"port"});
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(settings.readInt("Settings", "Port", -1), -1);

    dialog.portField()->setText(QStringLiteral("4002"));
    // This MaxErrors value is refused, and Port is still not written even though 4002 is valid, so
    // one bad field stops every write.
    dialog.maxErrorsField()->setText(QStringLiteral("99999999999"));
    dialog.accept();
    QCOMPARE(complaints, (QStringList{"port", "maxErrors"}));
    QCOMPARE(settings.readInt("Settings", "Port", -1), -1);

    // The message rate takes 1 to 50 only; anything else would read back as the default.
    dialog.maxErrorsField()->setText(QStringLiteral("3"));
    for (const char* rate : {"0", "51", ""}) {
        dialog.maxRateField()->setText(QString::fromLatin1(rate));
        dialog.accept();
    }
    QCOMPARE(complaints, (QStringList{"port", "maxErrors", "maxRate", "maxRate", "maxRate"}));
    QCOMPARE(settings.readInt("Settings", "Port", -1), -1);

    // With every field valid, the dialog is accepted and Port, MaxErrors and MaxRate are written
    // together.
    dialog.maxRateField()->setText(QStringLiteral("50"));
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(settings.readInt("Settings", "Port", -1), 4002);
    QCOMPARE(settings.readInt("Settings", "MaxErrors", -1), 3);
    QCOMPARE(settings.readInt("Settings", "MaxRate", -1), 50);
}

void MainWindowTest::ignoreListStoredAsTyped() {
    Rig rig;
    rig.desk.Handler().ignoreList = {2109, 2104};
    // OK stores the text exactly as typed under IgnoreList. The handler keeps only the positive
    // codes, in typed order and with duplicates, so this text gives 2104, 2109, 2104.
    const QString typed = QStringLiteral(" 2104,abc, 2109 ,0,-5,2104");
    QString shown;
    onModal<CIgnoreListDlg>([&](CIgnoreListDlg* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Error code ignore list"));
        shown = dialog->listField()->toPlainText();
        dialog->listField()->setPlainText(typed);
        dialog->accept();
    });
    rig.trigger(ID_IGNORE_LIST);
    QCOMPARE(shown, QStringLiteral("2109, 2104"));
    QCOMPARE(rig.settings.readText("Settings", "IgnoreList", ""), typed.toStdString());
    QCOMPARE(rig.desk.Handler().ignoreList, (std::vector<unsigned>{2104, 2109, 2104}));
    QVERIFY(rig.desk.Handler().IsIgnored(2109));

    // Reopened, the dialog shows the parsed list joined with ", ", not the typed text.
    onModal<CIgnoreListDlg>([&](CIgnoreListDlg* dialog) {
        shown = dialog->listField()->toPlainText();
        dialog->reject();
    });
    rig.trigger(ID_IGNORE_LIST);
    QCOMPARE(shown, QStringLiteral("2104, 2109, 2104"));
}

void MainWindowTest::ignoreListCancelChangesNothing() {
    Rig rig;
    rig.desk.Handler().ignoreList = {2109};
    // Reject leaves both the handler's list and the stored IgnoreList as they were.
    onModal<CIgnoreListDlg>([](CIgnoreListDlg* dialog) {
        dialog->listField()->setPlainText(QStringLiteral("1,2,3"));
        dialog->reject();
    });
    rig.trigger(ID_IGNORE_LIST);
    QCOMPARE(rig.desk.Handler().ignoreList, std::vector<unsigned>{2109});
    QCOMPARE(rig.settings.readText("Settings", "IgnoreList", "unset"), std::string("unset"));
}

void MainWindowTest::closeRefusedWhileAScriptHoldsTheObject() {
    // The rule as the program wires it: the automation front on a bus of
    // the test's own, a script that calls it, and the window attached.
    ordrelay::testing::PrivateDbusDaemon daemon;
    // An empty address means the private dbus-daemon did not start.
    QVERIFY2(!daemon.address().empty(), "dbus-daemon did not start");
    Rig rig;
    // The core is put on the private bus by AutomationBus. attachAutomation lets the window ask
    // the core whether a script still holds it.
    AutomationCore core(rig.desk, {});
    AutomationBus bus(core);
    QString error;
    QVERIFY2(bus.start(daemon.address(), &error), qPrintable(error));
    COrdrelayDlg& w = *rig.window;
    w.attachAutomation(&core);

    const QString script = QStringLiteral("script");
    // A second named connection acts as the script. Once its IsConnected call has been answered,
    // closing the window is refused.
    QDBusConnection::connectToBus(QString::fromStdString(daemon.address()), script);
    QDBusPendingCall call = QDBusConnection(script).asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("Ordrelay.Application"), QStringLiteral("/Application"),
        QStringLiteral("Ordrelay.Application"), QStringLiteral("IsConnected")));
    QTRY_VERIFY_WITH_TIMEOUT(call.isFinished(), 30000);
    QCOMPARE(call.reply().type(), QDBusMessage::ReplyMessage);

    // Every way of closing is refused while the object is held: close(), Exit, Escape and Return
    // on a view. The window stays and no request is sent.
    QVERIFY(!w.close());
    rig.trigger(ID_EXIT);
    QTest::keyClick(w.view(0), Qt::Key_Escape);
    QTest::keyClick(w.view(0), Qt::Key_Return);
    QVERIFY(w.isVisible());
    QVERIFY(rig.client->calls.empty());  // still connected, nothing sent

    // The script leaves the bus: once the front has seen it go, Enter closes.
    QDBusConnection::disconnectFromBus(script);
    // Waits up to 30 s for the core to see the script leave the bus, then the keypad Enter closes
    // the window.
    QTRY_VERIFY_WITH_TIMEOUT(!core.hasProxyReference(), 30000);
    QTest::keyClick(w.view(0), Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(!w.isVisible());
    // Closing disconnects: the unsubscribe goes out before the disconnect.
    QCOMPARE(rig.client->names(), (std::vector<std::string>{"requestAccountUpdates", "disconnect"}));
    QCOMPARE(rig.desk.Handler().ConnectionState(), Connection::Closed);
    // The window is detached from the core before the bus stops and before the core goes out of
    // scope.
    w.attachAutomation(nullptr);
    bus.stop();
}

void MainWindowTest::configureGuardLimitsGoToTheIniFileAndTheDesk() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string path = folder.filePath(QStringLiteral("Ordrelay/Ordrelay.ini")).toStdString();
    {
        // Written through one IniSettings that is closed at the end of the block, then reopened by
        // the rig's store, so the desk starts with MaxOrderQuantity 100 and shadow on.
        IniSettings before(path);
        before.writeText("Guard", "MaxOrderQuantity", "100");
        before.writeText("Guard", "Shadow", "1");
    }
    Rig rig(std::make_unique<IniSettings>(path));
    QCOMPARE(rig.desk.Guard().guard().settings().maxOrderQuantity, std::optional<int>(100));
    QStringList complaints;
    onModal<CConfigureDlg>([&](CConfigureDlg* dialog) {
        dialog->setBadNumberReporter(
            [&](QWidget*, QLineEdit* field, const QString&) { complaints << field->objectName(); });
        QCOMPARE(dialog->guardField("MaxOrderQuantity")->text(), QStringLiteral("100"));
        QVERIFY(dialog->shadowSwitch()->isChecked());
        QVERIFY(!dialog->unknownPriceSwitch()->isChecked());
        // Nothing is stored for any other guard field, so each one starts empty.
        for (const char* entry : {"MaxOrderValue", "PriceCollarPercent", "MaxPosition", "MaxOpenOrders",
                                  "MaxOrdersPerMinute", "MaxOrdersPerMinutePerCaller", "DuplicateSeconds", "Symbols",
                                  "MaxDailyLoss"}) {
            QVERIFY2(dialog->guardField(entry) && dialog->guardField(entry)->text().isEmpty(), entry);
        }
        // A bad limit keeps the dialog open and stores nothing.
        dialog->guardField("MaxOrderQuantity")->clear();
        dialog->guardField("MaxOrderValue")->setText(QStringLiteral("50000"));
        dialog->guardField("MaxOpenOrders")->setText(QStringLiteral("many"));
        // "many" is refused: the result stays Rejected and only MaxOpenOrders is reported. The
        // next accept, with " 20 ", goes through.
        dialog->accept();
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        dialog->guardField("MaxOpenOrders")->setText(QStringLiteral(" 20 "));
        dialog->guardField("Symbols")->setText(QStringLiteral("IBM,MSFT"));
        dialog->shadowSwitch()->setChecked(false);
        dialog->unknownPriceSwitch()->setChecked(true);
        dialog->accept();
    });
    rig.trigger(ID_CONFIGURE);
    QCOMPARE(complaints, QStringList{"MaxOpenOrders"});
    // The file holds what was typed (an emptied field turns the rule off), and the desk runs it.
    IniSettings after(path);
    QCOMPARE(after.readText("Guard", "MaxOrderQuantity", "unset"), std::string());
    QCOMPARE(after.readText("Guard", "MaxOrderValue", ""), std::string("50000"));
    QCOMPARE(after.readText("Guard", "MaxOpenOrders", ""), std::string("20"));
    // The checked unknown-price switch is written as "allow", and the unchecked shadow switch as
    // empty text.
    QCOMPARE(after.readText("Guard", "UnknownPrice", ""), std::string("allow"));
    QCOMPARE(after.readText("Guard", "Shadow", "unset"), std::string());
    // The desk's guard already runs the new values: the emptied MaxOrderQuantity means no limit,
    // and Symbols is split at the comma.
    const GuardSettings& running = rig.desk.Guard().guard().settings();
    QCOMPARE(running.maxOrderQuantity, std::optional<int>());
    QCOMPARE(running.maxOrderValue, std::optional<double>(50000.0));
    QCOMPARE(running.maxOpenOrders, std::optional<int>(20));
    QCOMPARE(running.symbols, (std::optional<std::vector<std::string>>({"IBM", "MSFT"})));
    QVERIFY(running.unknownPriceAllow);
    QVERIFY(!running.shadow);
}

void MainWindowTest::settingsAndLayoutsLiveInTheIniFile() {
    // What the dialogs and the views store goes through the real file, and a
    // new store over the same file (the next run) reads it back as it was.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string path = folder.filePath(QStringLiteral("Ordrelay/Ordrelay.ini")).toStdString();
    const std::string typed = "2104, 2109 ";  // the operator's trailing blank is part of the text
    {
        Rig rig(std::make_unique<IniSettings>(path));
        onModal<CConfigureDlg>([](CConfigureDlg* dialog) {
            dialog->hostField()->setText(QStringLiteral("tws.local"));
            dialog->portField()->setText(QStringLiteral("4002"));
            dialog->maxErrorsField()->setText(QStringLiteral("7"));
            // Every desktop notification is on until switched off.
            for (int kind = 0; kind < CConfigureDlg::NOTIFICATION_KINDS; ++kind)
                QVERIFY(dialog->notificationSwitch(kind)->isChecked());
            dialog->findChild<QCheckBox*>(QStringLiteral("NotifyOrderError"))->setChecked(false);
            dialog->accept();
        });
        rig.trigger(ID_CONFIGURE);
        onModal<CIgnoreListDlg>([&](CIgnoreListDlg* dialog) {
            dialog->listField()->setPlainText(QString::fromStdString(typed));
            dialog->accept();
        });
        rig.trigger(ID_IGNORE_LIST);

        PageView* portfolio = rig.window->view(page_index::PORTFOLIO);
        QHeaderView* header = portfolio->horizontalHeader();
        // Logical column 12 is moved to the front, and logical column 0 is widened to 170.
        header->moveSection(header->visualIndex(12), 0);  // "Account" to the front
        portfolio->setColumnWidth(0, 170);                // wider "Symbol"
        rig.window->view(page_index::ACCOUNT)->setColumnWidth(1, 222);
        rig.trigger(ID_EXIT);  // stores the layouts
    }

    // A new IniSettings over the same file reads back what the first run wrote.
    IniSettings next(path);
    QCOMPARE(next.readText("Settings", "Host", ""), std::string("tws.local"));
    QCOMPARE(next.readInt("Settings", "Port", -1), 4002);
    QCOMPARE(next.readInt("Settings", "MaxErrors", -1), 7);
    QCOMPARE(next.readText("Settings", "IgnoreList", ""), typed);
    QCOMPARE(next.readInt("Settings", "NotifyOrderError", -1), 0);
    // Switches that were left on are written as 1 as well, rather than left out, since the
    // fallback -1 is not read back.
    QCOMPARE(next.readInt("Settings", "NotifyConnection", -1), 1);
    QCOMPARE(next.readInt("Settings", "NotifyPanic", -1), 1);
    QCOMPARE(next.readInt("Settings", "NotifyNotAnswering", -1), 1);
    {
        // A dialog over the reread store shows the stored switches; switch 1 is the order-error
        // switch.
        CConfigureDlg reopened(next);
        QVERIFY(!reopened.findChild<QCheckBox*>(QStringLiteral("NotifyOrderError"))->isChecked());
        QVERIFY(reopened.findChild<QCheckBox*>(QStringLiteral("NotifyPanic"))->isChecked());
        QCOMPARE(reopened.notificationSwitch(1)->text(), QStringLiteral("An order turned \"Error\""));
    }

    // A second rig over the file: the indicator uses the stored target, the log keeps 7 of 10
    // messages, and the trailing-blank text parses to 2104, 2109.
    Rig again(std::make_unique<IniSettings>(path));
    QVERIFY(again.window->indicator()->text().contains(QStringLiteral("tws.local:4002")));
    for (int i = 0; i < 10; ++i) again.desk.Log("message " + std::to_string(i), false);
    QCOMPARE(again.desk.Messages().RowCount(), 7);
    QCOMPARE(again.desk.Handler().ignoreList, (std::vector<unsigned>{2104, 2109}));
    QHeaderView* header = again.window->view(page_index::PORTFOLIO)->horizontalHeader();
    // The portfolio order and width come back as set, while the account view's column 0 keeps its
    // default of 300.
    QCOMPARE(header->logicalIndex(0), 12);
    QCOMPARE(header->logicalIndex(1), 0);
    QCOMPARE(header->sectionSize(0), 170);
    QCOMPARE(again.window->view(page_index::ACCOUNT)->columnWidth(0), 300);
    QCOMPARE(again.window->view(page_index::ACCOUNT)->columnWidth(1), 222);
    QString shown;
    onModal<CIgnoreListDlg>([&](CIgnoreListDlg* dialog) {
        shown = dialog->listField()->toPlainText();
        dialog->reject();
    });
    again.trigger(ID_IGNORE_LIST);
    QCOMPARE(shown, QStringLiteral("2104, 2109"));
}

void MainWindowTest::layoutsAcrossTwoWindowLifetimes() {
    Rig rig;
    // The default widths of the account view are 300, 150 and 50.
    QCOMPARE(rig.window->view(page_index::ACCOUNT)->columnWidth(0), 300);
    QCOMPARE(rig.window->view(page_index::ACCOUNT)->columnWidth(1), 150);
    QCOMPARE(rig.window->view(page_index::ACCOUNT)->columnWidth(2), 50);
    QVERIFY(rig.window->view(page_index::MESSAGES)->columnWidth(0) > 100);

    PageView* portfolio = rig.window->view(page_index::PORTFOLIO);
    QHeaderView* header = portfolio->horizontalHeader();
    header->moveSection(header->visualIndex(12), 0);  // "Account" to the front
    portfolio->setColumnWidth(0, 170);                // wider "Symbol"
    rig.window->view(page_index::MESSAGES)->setColumnWidth(0, 420);
    // Destroying the window writes each view's layout into the store; Width is checked for id 12
    // and Order for ids 10 to 14.
    rig.window.reset();

    QVERIFY(!rig.settings.readBytes("ListView_Ordrelay_1.3.8_12", "Width").empty());
    for (int id = 10; id <= 14; ++id)
        QVERIFY(!rig.settings.readBytes("ListView_Ordrelay_1.3.8_" + std::to_string(id), "Order").empty());

    // A new window over the same store lays its views out from what was stored.
    rig.openWindow();
    header = rig.window->view(page_index::PORTFOLIO)->horizontalHeader();
    QCOMPARE(header->logicalIndex(0), 12);
    QCOMPARE(header->logicalIndex(1), 0);
    QCOMPARE(header->sectionSize(0), 170);
    QCOMPARE(rig.window->view(page_index::MESSAGES)->columnWidth(0), 420);
    QCOMPARE(rig.window->view(page_index::ACCOUNT)->columnWidth(0), 300);
}

void MainWindowTest::pacingNoteShowsWhileRequestsWait() {
    // Pacing whose backlog the test sets by hand. expectedDrain is backlog × 1000 / 45 ms, so 156
    // gives 3466 ms, shown as "about 4 s", and 30 gives 666 ms, shown as "about 1 s".
    struct Backlog : RequestPacing {
        std::size_t backlog = 0;
        PacingListener* listener = nullptr;
        void setMaxRate(int) override {}
        int maxRate() const override { return 45; }
        void setPacingListener(PacingListener* l) override { listener = l; }
        std::size_t waiting() const override { return backlog; }
        bool holdsOrderRequest(int) const override { return false; }
        std::chrono::milliseconds expectedDrain() const override {
            return std::chrono::milliseconds(static_cast<long>(backlog) * 1000 / 45);
        }
    } pacing;
    Rig rig;
    rig.desk.SetPacing(&pacing);
    QLabel* note = rig.window->pacingNote();
    QVERIFY(!note->isVisible());
    // Told when pacing starts, then read again as the requests leave.
    pacing.backlog = 156;
    // Only the start is signalled. After it the window reads waiting() again on its own, so
    // changing backlog alone updates the text.
    pacing.listener->onPacingStarted(156);
    QTRY_VERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("156 waiting, about 4 s"));
    QVERIFY(note->toolTip().contains(QStringLiteral("45 messages a second")));
    pacing.backlog = 30;
    QTRY_COMPARE(note->text(), QStringLiteral("30 waiting, about 1 s"));
    pacing.backlog = 0;
    // onPacingEnded hides the note.
    pacing.listener->onPacingEnded(156, 0);
    QTRY_VERIFY(!note->isVisible());
    // Unset before pacing goes out of scope at the end of the test.
    rig.desk.SetPacing(nullptr);
}

void MainWindowTest::indicatorShowsStateTargetAndPaper() {
    Rig rig;
    ConnectionIndicator* indicator = rig.window->indicator();
    rig.window->refreshState();
    QCOMPARE(indicator->state(), 2);
    QCOMPARE(indicator->text(), QStringLiteral("Connected to 127.0.0.1:7496"));
    QVERIFY(!indicator->paperShown());
    rig.desk.Handler().onError(-1, 2104, "Market data farm connection is OK");
    rig.window->refreshState();
    QCOMPARE(indicator->state(), 3);
    // Whatever the state number, the text stays in words, and the window title does not change.
    QCOMPARE(indicator->text(), QStringLiteral("Connected to 127.0.0.1:7496"));  // words, not the number
    QCOMPARE(rig.window->windowTitle(), QStringLiteral("Ordrelay 1.3.8"));

    // A list holding a DU account shows the paper marker, not greyed.
    rig.desk.Handler().onManagedAccounts("U111,DU222");
    rig.window->refreshState();
    QVERIFY(indicator->paperShown());
    QVERIFY(!indicator->paperGreyed());

    // The marker follows the connection: greyed while there is none, gone
    // once the next connection turns out to be a live one.
    rig.desk.Handler().onConnectionClosed();
    rig.window->refreshState();
    QCOMPARE(indicator->text(), QStringLiteral("Not connected to 127.0.0.1:7496"));
    QVERIFY(indicator->paperShown());
    QVERIFY(indicator->paperGreyed());
    rig.supervisor.ConnectToTws();
    rig.settled();
    rig.window->refreshState();
    QCOMPARE(indicator->text(), QStringLiteral("Connecting to 127.0.0.1:7496"));
    QVERIFY(indicator->paperGreyed());
    // The next connection's account list holds only U111, so the marker goes away.
    rig.desk.Handler().SetAccountList("U111");
    rig.desk.Handler().SetFaAccount("U111");
    rig.desk.Handler().SetUpdatesAccount("U111");
    rig.desk.Handler().onNextValidId(2000);
    rig.window->refreshState();
    QVERIFY(!indicator->paperShown());

    // A DF or DU account anywhere in the list makes it paper, even after a blank; a lower-case
    // "dU" does not count, and neither does an empty list.
    QVERIFY(TwsHandler::IsPaperAccountList("DF123456"));
    QVERIFY(TwsHandler::IsPaperAccountList("U1, DU2"));
    QVERIFY(!TwsHandler::IsPaperAccountList("U1,dU2"));
    QVERIFY(!TwsHandler::IsPaperAccountList(""));

    // After Exit the indicator reads state 0.
    rig.trigger(ID_EXIT);
    rig.window->refreshState();
    QCOMPARE(indicator->state(), 0);
}

void MainWindowTest::indicatorAndButtonFollowTheDeskWithoutPolling() {
    Rig rig;
    ConnectionIndicator* indicator = rig.window->indicator();
    // There is no refreshState here: the indicator and the auto-cancel button change as soon as
    // the desk does.
    QCOMPARE(indicator->state(), 2);
    rig.desk.Handler().onError(-1, 2104, "Market data farm connection is OK");
    QCOMPARE(indicator->state(), 3);
    rig.desk.Handler().onManagedAccounts("DU222");
    QVERIFY(indicator->paperShown());
    rig.desk.SetAutoCancelErrors(true);
    QVERIFY(rig.window->action(ID_AUTO_CANCEL)->isChecked());
    rig.desk.Handler().onConnectionClosed();
    QCOMPARE(indicator->state(), 0);
}

void MainWindowTest::defaultWidthsShowStatusAndLastError() {
    Rig rig;
    const int id = rig.submit("IBM", false);
    // One untransmitted order with a long rejection text and one without, so the Status and Last
    // Error columns have content.
    rig.desk.Handler().onError(id, 201, "Order rejected - reason: no trading permissions for this account");
    rig.submit("MSFT", false);
    PageView* view = rig.window->view(page_index::PENDING_ORDERS);
    // The width the window asks for (the offscreen screen is narrower than most).
    QVERIFY(rig.window->preferredWidth() <= 1280);
    rig.window->resize(rig.window->preferredWidth(), rig.window->height());
    QApplication::processEvents();
    QHeaderView* header = view->horizontalHeader();
    const QFontMetrics metrics = view->fontMetrics();
    // Status is wider than "NotYetTransmitted", and Last Error is at least 40 average characters
    // wide.
    QVERIFY(header->sectionSize(PendingOrdersPage::ColStatus) >
            metrics.horizontalAdvance(QStringLiteral("NotYetTransmitted")));
    QVERIFY(header->sectionSize(PendingOrdersPage::ColLastError) >= 40 * metrics.averageCharWidth());
    // In the window's first size the Last Error column is in view, whole.
    const int lastErrorRight = header->sectionViewportPosition(PendingOrdersPage::ColLastError) +
                               header->sectionSize(PendingOrdersPage::ColLastError);
    QVERIFY2(lastErrorRight <= view->viewport()->width(),
             qPrintable(QStringLiteral("Last Error ends at %1 of %2").arg(lastErrorRight).arg(view->viewport()->width())));
    // Every title reads whole.
    for (int column = 0; column < header->count(); ++column)
        QVERIFY(header->sectionSize(column) >= header->sectionSizeHint(column) - 1);
}

void MainWindowTest::closeRefusedIsLoggedOncePerHold() {
    Rig rig;
    COrdrelayDlg& w = *rig.window;
    bool held = true;
    // The window asks this lambda, not an automation core, whether the object is held.
    w.setProxyReferenceCheck([&] { return held; });
    // Counts refusal lines, adding up the Repeat column where repeats were merged into one row; an
    // empty Repeat reads as 0 through atoi, and std::max makes it count as 1.
    auto refusals = [&] {
        int n = 0;
        const MessagesPage& log = rig.desk.Messages();
        for (int row = 0; row < log.RowCount(); ++row)
            if (log.CellText(row, MessagesPage::ColMessage) == CLOSE_REFUSED_WHILE_HELD)
                n += std::max(1, std::atoi(log.CellText(row, MessagesPage::ColRepeat).c_str()));
        return n;
    };
    // Three refused closes during one hold log a single refusal, and the window stays open.
    QVERIFY(!w.close());
    rig.trigger(ID_EXIT);
    QTest::keyClick(w.view(0), Qt::Key_Escape);
    QCOMPARE(refusals(), 1);
    QVERIFY(w.isVisible());
}

void MainWindowTest::aboutBox() {
    Rig rig;
    QString text;
    // Joins the text of all the dialog's labels, then closes it with accept.
    onModal<CAboutDlg>([&](CAboutDlg* dialog) {
        for (QLabel* label : dialog->findChildren<QLabel*>()) text += label->text();
        dialog->accept();
    });
    rig.trigger(ID_ABOUT);
    QVERIFY(text.contains(QStringLiteral("Ordrelay")));
    QVERIFY(text.contains(QStringLiteral("1.3.8")));
}

void MainWindowTest::modelsFollowTheDeskUnderTester() {
    Rig rig;
    // One tester per view checks that model's signals and indexes while the desk changes, and
    // reports through QtTest.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    for (int i = 0; i < page_index::COUNT; ++i)
        testers.push_back(std::make_unique<QAbstractItemModelTester>(
            rig.window->view(i)->model(), QAbstractItemModelTester::FailureReportingMode::QtTest));
    // MaxErrors 3 makes the log trim below.
    rig.settings.writeInt("Settings", "MaxErrors", 3);
    rig.desk.Messages().ApplyMaxErrors(rig.settings);

    std::vector<int> ids;
    // Six orders alternating MSFT and IBM; only i = 0 and i = 3 are transmitted.
    for (int i = 0; i < 6; ++i) ids.push_back(rig.submit(i % 2 ? "IBM" : "MSFT", i % 3 == 0));
    TwsHandler& handler = rig.desk.Handler();
    handler.onOrderStatus(ids[0], "Filled", 100, 0, 95.5, 1, 0, 95.5, 0, "");
    handler.onOrderStatus(ids[3], "Submitted", 0, 100, 0, 2, 0, 0, 0, "");
    handler.onError(ids[4], 201, "Order rejected");
    rig.desk.Sweep();
    rig.desk.Sweep();
    handler.onAccountValue("NetLiquidation", "100000", "USD", "DU111");
    handler.onAccountValue("CashBalance", "5000", "EUR", "DU111");
    handler.onAccountValue("AccruedCash", "1", "BASE", "DU111");
    rig.position("IBM", 100);
    rig.position("MSFT", 10);
    rig.position("IBM", 0);
    // Every view shows its page cell for cell.
    auto viewsShowThePages = [&] {
        for (int i = 0; i < page_index::COUNT; ++i) {
            const QAbstractItemModel* model = rig.window->view(i)->model();
            const ListPage& page = *rig.desk.PageAt(i);
            QCOMPARE(model->rowCount(), page.RowCount());
            for (int row = 0; row < page.RowCount(); ++row)
                for (int column = 0; column < model->columnCount(); ++column)
                    QCOMPARE(model->index(row, column).data().toString().toStdString(), page.CellText(row, column));
        }
    };
    for (int i = 0; i < page_index::COUNT; ++i)
        QVERIFY2(rig.desk.PageAt(i)->RowCount() > 0, qPrintable(QStringLiteral("page %1 is empty").arg(i)));
    viewsShowThePages();
    // A failed QCOMPARE inside the lambda only returns from the lambda, so the test checks for a
    // failure here and stops.
    if (QTest::currentTestFailed()) return;

    // A reset code empties the portfolio (TWS sends it again); the log trims itself.
    for (int i = 0; i < 6; ++i) handler.onError(-1, 2100 + i, "notice " + std::to_string(i));
    QCOMPARE(rig.desk.Portfolio().RowCount(), 0);
    QCOMPARE(rig.desk.Messages().RowCount(), 3);
    viewsShowThePages();
    if (QTest::currentTestFailed()) return;

    rig.trigger(ID_CLEAR_MESSAGES);
    // After clearing the messages, ClearList(-1) empties every remaining page.
    rig.desk.ClearList(-1);
    for (int i = 0; i < page_index::COUNT; ++i) QCOMPARE(rig.window->view(i)->model()->rowCount(), 0);
}

// The commands that do not pass through the desk's own operations are
// reported to its operator listeners (the journal) by the window.
void MainWindowTest::operatorCommandsReachTheDesksListeners() {
    Rig rig;
    // Records each command, with its detail after a blank when there is one.
    struct Heard : OperatorListener {
        std::vector<std::string> lines;
        void operatorCommand(const std::string& command, const std::string& detail) override {
            lines.push_back(command + (detail.empty() ? "" : " " + detail));
        }
    } heard;
    rig.desk.OperatorListeners().add(&heard);
    rig.trigger(ID_CLEAR_MESSAGES);
    onModal<CConfigureDlg>([](CConfigureDlg* dialog) {
        dialog->portField()->setText(QStringLiteral("4002"));
        dialog->accept();
    });
    rig.trigger(ID_CONFIGURE);
    onModal<CIgnoreListDlg>([](CIgnoreListDlg* dialog) {
        dialog->listField()->setPlainText(QStringLiteral("2109, 2104"));
        dialog->accept();
    });
    rig.trigger(ID_IGNORE_LIST);
    // A cancelled ignore-list dialog reports nothing. Configure is followed by Reconnect because
    // OK reconnects, and the accepted list's detail quotes the text as typed.
    onModal<CIgnoreListDlg>([](CIgnoreListDlg* dialog) { dialog->reject(); });
    rig.trigger(ID_IGNORE_LIST);
    rig.trigger(ID_RECONNECT);
    QCOMPARE(heard.lines, (std::vector<std::string>{"Clear messages", "Configure Host=127.0.0.1 Port=4002 MaxErrors=0",
                                                    "Reconnect", "Error code ignore list IgnoreList=\"2109, 2104\"",
                                                    "Reconnect"}));
    // Removed before heard goes out of scope.
    rig.desk.OperatorListeners().remove(&heard);
}

// Builds the test's main(), with the application and event loop that the window and the modal
// dialogs need.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
