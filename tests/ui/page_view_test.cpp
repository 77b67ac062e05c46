// The page models and views: the model follows every page change without a
// reset, and the stored layouts survive from one window to the next.
#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QSignalSpy>
#include <QtTest>

#include "desk/account_page.h"
#include "desk/list_page.h"
#include "desk/messages_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "ui/page_model.h"
#include "ui/page_view.h"

using namespace ordrelay;

namespace {

const std::string TITLE = "Ordrelay 1.3.8";

// Packs the given integers with PageView::PackInts so that the tests can write stored layouts in
// the same byte form the view reads.
std::vector<std::uint8_t> ints(std::initializer_list<std::int32_t> values) {
    return PageView::PackInts(std::vector<std::int32_t>(values));
}

// Gives the logical column shown at each visual position, from left to right. A header with no
// moved columns gives {0, 1, 2}, and one with the last of three columns dragged to the front gives
// {2, 0, 1}.
std::vector<int> visualOrder(const PageView& view) {
    std::vector<int> order;
    for (int v = 0; v < view.horizontalHeader()->count(); ++v) order.push_back(view.horizontalHeader()->logicalIndex(v));
    return order;
}

}  // namespace

class PageViewTest : public QObject {
    Q_OBJECT
private slots:
    void modelFollowsEveryChangeUnderTester();
    void modelSignalsAreNarrow();
    void viewStyle();
    void sectionNamesAndByteLayout();
    void firstRunDefaults();
    void layoutSurvivesTwoLifetimes();
    void partialOrBadStoredLayouts_data();
    void partialOrBadStoredLayouts();
    void selectedRowsTopToBottom();
};

void PageViewTest::modelFollowsEveryChangeUnderTester() {
    ListPage page(99, "A,B,C");
    PageModel model(page);
    // With QtTest reporting, the tester fails this test as soon as any change below makes the
    // model emit signals or report counts that do not agree with each other.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    page.InsertRow(0, "first");
    page.InsertRow(0, "second");
    // Two rows exist by this point, so index 5 is clamped and the row lands at index 2. The page
    // then reads second, first, clamped.
    page.InsertRow(5, "clamped to the end");
    // This leaves second, middle, first, clamped. The next two calls touch the "middle" row at
    // index 1.
    page.InsertRow(1, "middle");
    page.SetCellText(1, 2, "x");
    // Writing the same text again checks that the model stays consistent under the tester when a
    // cell gets the text it already holds.
    page.SetCellText(1, 2, "x");  // unchanged
    page.SetRowData(2, 7);
    // Deleting the first and then the last row leaves middle, first. So the count compared below
    // is 2, and the call with index 17 must change nothing.
    page.DeleteRow(0);
    page.DeleteRow(page.RowCount() - 1);
    page.DeleteRow(17);  // out of range: nothing
    QCOMPARE(model.rowCount(), page.RowCount());
    for (int r = 0; r < page.RowCount(); ++r)
        for (int c = 0; c < 3; ++c)
            QCOMPARE(model.index(r, c).data().toString().toStdString(), page.CellText(r, c));
    page.ClearRows();
    // The second clear runs on an empty page, and the tester must still see consistent signals.
    page.ClearRows();  // clearing an empty page
    QCOMPARE(model.rowCount(), 0);
    page.InsertRow(0, "after clear");
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("after clear"));
    // Header titles come from the comma-separated list given to the ListPage constructor, so
    // column 1 is "B".
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("B"));
    QCOMPARE(model.columnCount(), 3);
}

void PageViewTest::modelSignalsAreNarrow() {
    ListPage page(99, "A,B");
    PageModel model(page);
    for (int i = 0; i < 10; ++i) page.InsertRow(i, std::to_string(i));
    // The spies are attached only after the ten setup rows, so they count just the three changes
    // below.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    page.InsertRow(4, "new");
    page.SetCellText(7, 1, "cell");
    page.DeleteRow(2);

    QCOMPARE(inserted.size(), 1);
    // The rowsInserted arguments are (parent, first, last). Inserting one row at index 4 gives
    // first = last = 4.
    QCOMPARE(inserted[0][1].toInt(), 4);
    QCOMPARE(inserted[0][2].toInt(), 4);
    QCOMPARE(changed.size(), 1);
    // Only the one changed cell is reported: the top-left and bottom-right of dataChanged are both
    // (7, 1).
    QCOMPARE(changed[0][0].toModelIndex(), model.index(7, 1));
    QCOMPARE(changed[0][1].toModelIndex(), model.index(7, 1));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed[0][1].toInt(), 2);
    // Each change above came as a narrow signal, so no reset is ever emitted.
    QCOMPARE(reset.size(), 0);
}

void PageViewTest::viewStyle() {
    MemorySettings settings;
    ListPage page(99, "A,B,C");
    PageView view(page, settings, TITLE, 500);
    QCOMPARE(view.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(view.selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(view.showGrid());
    QVERIFY(view.horizontalHeader()->sectionsMovable());
    QCOMPARE(view.editTriggers(), QAbstractItemView::NoEditTriggers);
    // With empty settings, each column of a ListPage starts at width 100.
    for (int c = 0; c < 3; ++c) QCOMPARE(view.columnWidth(c), 100);
}

void PageViewTest::sectionNamesAndByteLayout() {
    QCOMPARE(PageView::LayoutSection("Ordrelay 1.3.8", 12), std::string("ListView_Ordrelay_1.3.8_12"));
    // Each space in the title becomes an underscore, so two spaces give two underscores. The
    // number after the last underscore is the number given to LayoutSection.
    QCOMPARE(PageView::LayoutSection("A  b", 10), std::string("ListView_A__b_10"));
    const std::vector<std::uint8_t> expected{0x2c, 0x01, 0, 0, 0x01, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    // Each integer packs to four bytes, so three values give the twelve bytes above, and unpacking
    // gives them back, -1 included.
    QCOMPARE(PageView::PackInts({300, 1, -1}), expected);
    QCOMPARE(PageView::UnpackInts(expected), (std::vector<std::int32_t>{300, 1, -1}));
    // Trailing bytes that make no whole integer are ignored.
    QCOMPARE(PageView::UnpackInts({5, 0, 0, 0, 9, 9}), (std::vector<std::int32_t>{5}));
}

void PageViewTest::firstRunDefaults() {
    MemorySettings settings;
    testing::FixedClock clock;
    AccountPage account(clock);
    PageView accountView(account, settings, TITLE, 640);
    // On a first run with empty settings, the account page gets the fixed widths 300, 150 and 50.
    QCOMPARE(accountView.columnWidth(0), 300);
    QCOMPARE(accountView.columnWidth(1), 150);
    QCOMPARE(accountView.columnWidth(2), 50);

    MessagesPage messages(clock, settings);
    PageView messagesView(messages, settings, TITLE, 640);
    // The first column of the messages page takes the width passed as the view's last argument,
    // here 640.
    QCOMPARE(messagesView.columnWidth(0), 640);
    QCOMPARE(messagesView.columnWidth(1), 100);
    QCOMPARE(messagesView.columnWidth(2), 100);

    // The other pages' columns fit their titles (or an account code) at first.
    PortfolioPage portfolio;
    PageView portfolioView(portfolio, settings, TITLE, 640);
    QHeaderView* header = portfolioView.horizontalHeader();
    // No portfolio column starts narrower than its header's size hint.
    for (int c = 0; c < portfolio.columnCount(); ++c) QVERIFY(portfolioView.columnWidth(c) >= header->sectionSizeHint(c));
    QVERIFY(portfolioView.columnWidth(PortfolioPage::ColAccount) >
            portfolioView.fontMetrics().horizontalAdvance(QStringLiteral("DU1234567")));
}

void PageViewTest::layoutSurvivesTwoLifetimes() {
    MemorySettings settings;
    testing::FixedClock clock;
    {
        PortfolioPage portfolio;
        PageView view(portfolio, settings, TITLE, 640);
        // Drag "Account" (the last column) to the front and widen "Symbol".
        const int account = portfolio.columnCount() - 1;
        // Moves the last logical column (12, as the 13 stored entries show) from its visual place
        // to visual position 0. The visual order then starts 12, 0, 1.
        view.horizontalHeader()->moveSection(view.horizontalHeader()->visualIndex(account), 0);
        // Width is set by logical index, so this widens logical column 0, which now sits at visual
        // position 1.
        view.setColumnWidth(0, 180);
        // The layout is saved here, before the view goes out of scope. The second window then
        // reads it from the same settings.
        view.SaveLayout();
    }
    const std::string section = "ListView_Ordrelay_1.3.8_12";
    // "Order" holds, for each visual position, its logical column. "Width" holds one width per
    // logical column, so its entry 0 is 180.
    const auto order = PageView::UnpackInts(settings.readBytes(section, "Order"));
    QCOMPARE(order.size(), std::size_t{13});
    QCOMPARE(order[0], 12);
    QCOMPARE(order[1], 0);
    QCOMPARE(PageView::UnpackInts(settings.readBytes(section, "Width"))[0], 180);
    {
        PortfolioPage portfolio;
        PageView view(portfolio, settings, TITLE, 640);
        QCOMPARE(view.horizontalHeader()->logicalIndex(0), 12);
        QCOMPARE(view.horizontalHeader()->logicalIndex(1), 0);
        QCOMPARE(view.columnWidth(0), 180);
        QCOMPARE(view.columnWidth(12), PageView::UnpackInts(settings.readBytes(section, "Width"))[12]);
    }
    // A stored layout wins over the account page's defaults.
    {
        AccountPage account(clock);
        // The layout is written under the account page's section before the view is built, since
        // the view reads stored layouts when it is constructed.
        settings.writeBytes("ListView_Ordrelay_1.3.8_13", "Width", ints({10, 20, 30}));
        settings.writeBytes("ListView_Ordrelay_1.3.8_13", "Order", ints({2, 1, 0}));
        PageView view(account, settings, TITLE, 640);
        QCOMPARE(view.columnWidth(0), 10);
        QCOMPARE(visualOrder(view), (std::vector<int>{2, 1, 0}));
    }
    // Another version number in the title starts with fresh layouts.
    {
        PortfolioPage portfolio;
        // A different title gives a different section name, so nothing stored is found. The
        // columns fall back to their first-run widths and order.
        PageView view(portfolio, settings, "Ordrelay 1.3.9", 640);
        QCOMPARE(view.horizontalHeader()->logicalIndex(0), 0);
        QCOMPARE(view.columnWidth(0), view.horizontalHeader()->sectionSizeHint(0));
    }
}

void PageViewTest::partialOrBadStoredLayouts_data() {
    QTest::addColumn<QByteArray>("width");
    QTest::addColumn<QByteArray>("order");
    QTest::addColumn<std::vector<int>>("widths");
    QTest::addColumn<std::vector<int>>("visual");

    auto bytes = [](std::initializer_list<std::int32_t> v) {
        auto b = ints(v);
        // Turns the packed bytes into a QByteArray so they can travel in the data table.
        return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
    };
    QTest::newRow("width without order is ignored") << bytes({50, 60, 70}) << QByteArray()
                                                    << std::vector<int>{100, 100, 100} << std::vector<int>{0, 1, 2};
    QTest::newRow("order without width is ignored") << QByteArray() << bytes({2, 1, 0})
                                                    << std::vector<int>{100, 100, 100} << std::vector<int>{0, 1, 2};
    // One width sets only column 0. An order of {2} puts logical column 2 first, and the rest keep
    // their relative order, giving {2, 0, 1}.
    QTest::newRow("short arrays cover their columns") << bytes({50}) << bytes({2})
                                                      << std::vector<int>{50, 100, 100} << std::vector<int>{2, 0, 1};
    QTest::newRow("extra entries are ignored") << bytes({50, 60, 70, 80}) << bytes({1, 0, 2, 3})
                                               << std::vector<int>{50, 60, 70} << std::vector<int>{1, 0, 2};
    // 0x10040 keeps only its low 16 bits, 0x40, which is 64.
    QTest::newRow("width cut to its low 16 bits") << bytes({0x10040, 60, 70}) << bytes({0, 1, 2})
                                                  << std::vector<int>{0x40, 60, 70} << std::vector<int>{0, 1, 2};
    // A refused order leaves the default order, but the widths stored with it still apply.
    QTest::newRow("order naming a column twice is refused") << bytes({50, 60, 70}) << bytes({1, 1, 0})
                                                             << std::vector<int>{50, 60, 70} << std::vector<int>{0, 1, 2};
    QTest::newRow("order naming no column is refused") << bytes({50, 60, 70}) << bytes({0, 9, -1})
                                                        << std::vector<int>{50, 60, 70} << std::vector<int>{0, 1, 2};
    // The width bytes form two whole integers plus one stray byte, so column 2 keeps 100. The nine
    // order bytes unpack to {2, 0}, which gives the visual order {2, 0, 1}.
    QTest::newRow("ragged byte counts") << bytes({50, 60}).append('\x07') << bytes({2, 0, 1}).left(9)
                                        << std::vector<int>{50, 60, 100} << std::vector<int>{2, 0, 1};
}

void PageViewTest::partialOrBadStoredLayouts() {
    QFETCH(QByteArray, width);
    QFETCH(QByteArray, order);
    QFETCH(std::vector<int>, widths);
    QFETCH(std::vector<int>, visual);
    MemorySettings settings;
    const std::string section = PageView::LayoutSection(TITLE, 99);
    // Empty arrays are never written, so these rows stand for a missing key, not for an empty
    // stored value.
    if (!width.isEmpty()) settings.writeBytes(section, "Width", {width.begin(), width.end()});
    if (!order.isEmpty()) settings.writeBytes(section, "Order", {order.begin(), order.end()});
    ListPage page(99, "A,B,C");
    PageView view(page, settings, TITLE, 640);
    // Widths are checked by logical column and the order by visual position, the same way the
    // layout is stored.
    for (int c = 0; c < 3; ++c) QCOMPARE(view.columnWidth(c), widths[static_cast<std::size_t>(c)]);
    QCOMPARE(visualOrder(view), visual);
}

void PageViewTest::selectedRowsTopToBottom() {
    MemorySettings settings;
    ListPage page(99, "A");
    for (int i = 0; i < 6; ++i) page.InsertRow(i, std::to_string(i));
    PageView view(page, settings, TITLE, 640);
    // Rows are selected in the order 4, 1, 3. The two Select | Rows calls add to the selection
    // rather than replace it.
    view.selectRow(4);
    view.selectionModel()->select(view.model()->index(1, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.selectionModel()->select(view.model()->index(3, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // selectedRowsInOrder gives the rows sorted from top to bottom, whatever order they were
    // selected in.
    QCOMPARE(view.selectedRowsInOrder(), (std::vector<int>{1, 3, 4}));
}

QTEST_MAIN(PageViewTest)
#include "page_view_test.moc"
