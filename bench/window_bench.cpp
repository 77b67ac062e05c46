// The window's cost over the desk's tables, with the views shown (offscreen):
// 100,000 messages logged one at a time, and 10,000 orders refreshed twice
// (an open order and a status per order). Beside it, in the same run, a bare
// QAbstractTableModel over a std::vector of rows does the same inserts and
// cell changes; time and heap are reported with their ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "desk/clock.h"
#include "desk/messages_page.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "ui/page_view.h"

using namespace ordrelay;

namespace {

// Messages logged by each message benchmark, one AddMessage or insert apiece.
constexpr int MESSAGES = 100000;
// Orders per pass; the order benchmarks go over them twice.
constexpr int ORDERS = 10000;
constexpr int MESSAGE_COLUMN_WIDTH = 780;  // the Message column spans the page
// With 100,000 messages, i % 100 == 0 gives 1,000 turns, plus one final turn after the loop.
constexpr int EVENTS_PER_PAINT = 100;  // the event loop gets a turn this often

// Fixed times keep every message row's time text the same, matching the "12:34:56" the bare
// baseline inserts.
class BenchClock final : public Clock {
public:
    std::string timeText() const override { return "12:34:56"; }
    std::string localeTimeText() const override { return "12:34:56"; }
};

// Bytes the glibc allocator has handed out: uordblks counts blocks in use from its arenas and
// hblkhd those mapped separately, so both small and large allocations count.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The baseline: rows of text cells in a vector, nothing else. A second
// baseline keeps them in a deque, whose front insertions do not move every
// row: it shows what the view alone costs when the newest message goes first.
template <class Rows>
class BareModel final : public QAbstractTableModel {
public:
    explicit BareModel(int columns) : columns_(columns) {}
    // Rows and columns exist only under the invalid root index; a valid parent has none, which
    // keeps the model a flat table.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }
    // Answers only display text; every other role gets an empty QVariant, so the views draw plain
    // strings.
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        const std::string& text = rows_[std::size_t(index.row())][std::size_t(index.column())];
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    // beginInsertRows and endInsertRows bracket the change so attached views add the row; with
    // Rows a vector, inserting at 0 moves every row behind it.
    void insert(int row, std::vector<std::string> cells) {
        beginInsertRows({}, row, row);
        rows_.insert(rows_.begin() + row, std::move(cells));
        endInsertRows();
    }
    // An unchanged cell returns before any signal, so a refresh with the same text costs only the
    // comparison; a changed cell emits dataChanged for that one cell and the display role.
    void set(int row, int column, const std::string& text) {
        std::string& cell = rows_[std::size_t(row)][std::size_t(column)];
        if (cell == text) return;
        cell = text;
        const QModelIndex changed = index(row, column);
        emit dataChanged(changed, changed, {Qt::DisplayRole});
    }

private:
    int columns_;
    Rows rows_;
};
using VectorModel = BareModel<std::vector<std::vector<std::string>>>;
using DequeModel = BareModel<std::deque<std::vector<std::string>>>;

// The same view settings the window's page views use.
std::unique_ptr<QTableView> bareView(QAbstractItemModel* model, int firstColumnWidth = 100) {
    auto view = std::make_unique<QTableView>();
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    // A fixed row height taken from the font, the font's height plus 4 pixels, spares measuring
    // each row's contents.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
    view->horizontalHeader()->setSectionsMovable(true);
    view->horizontalHeader()->setDefaultSectionSize(100);
    // Column 0 is the message text in the message runs (780 wide) and the order id in the order
    // run (the default 100).
    view->setColumnWidth(0, firstColumnWidth);
    view->resize(1000, 400);
    // Shown like the pages' views, so processEvents makes it lay out and paint.
    view->show();
    return view;
}

// Each message carries its index, so no two rows hold the same text.
std::string messageText(int i) { return "ID=" + std::to_string(i) + ". Error 2104. Market data farm connection is OK:usfarm"; }

// Order i alternates BUY and SELL and cycles quantity and price; for i = 123: BUY, quantity 100 +
// 123 % 7 = 104, price 95.5 + 23 × 0.01 = 95.73.
Order orderOf(int i) {
    Order order;
    order.action = i % 2 ? "BUY" : "SELL";
    order.orderType = "LMT";
    order.totalQuantity = 100 + i % 7;
    order.lmtPrice = 95.5 + (i % 100) * 0.01;
    order.auxPrice = 0;
    order.tif = "DAY";
    order.account = "DU1234567";
    return order;
}

Contract contractOf(int i) {
    Contract contract;
    // Symbols repeat every 500 orders, SYM0 through SYM499.
    contract.symbol = "SYM" + std::to_string(i % 500);
    contract.secType = "STK";
    contract.exchange = "SMART";
    contract.currency = "USD";
    return contract;
}

// One run's wall time and heap growth; bytes is a double so a shrinking heap gives a negative
// value rather than wrapping.
struct Result {
    double seconds = 0;
    double bytes = 0;
};
// Written by each benchmark's single iteration and read by main after all runs; a benchmark left
// out by a filter leaves its Result at zero.
Result pageMessages, bareMessages, dequeMessages, pageOrders, bareOrders;

template <class Work>
Result measure(Work work) {
    // The heap is read before the clock starts; work records heapAfter itself while its tables are
    // still alive, but the clock is read only after it returns, so the time includes tearing the
    // view and model down while the heap figure does not count their release.
    const std::size_t heapBefore = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    std::size_t heapAfter = 0;
    work(heapAfter);
    Result result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.bytes = double(heapAfter) - double(heapBefore);
    return result;
}

void report(benchmark::State& state, const Result& result) {
    state.SetIterationTime(result.seconds);
    // Heap growth in MiB; 52,428,800 bytes shows as 50.
    state.counters["heap_MiB"] = result.bytes / (1024.0 * 1024.0);
}

void BM_PageMessages(benchmark::State& state) {
    for (auto _ : state) {
        pageMessages = measure([](std::size_t& heapAfter) {
            MemorySettings settings;
            BenchClock clock;
            // Page and view are built inside the measured work, so their setup counts in time and
            // heap as the bare model's construction does.
            MessagesPage page(clock, settings);
            PageView view(page, settings, "Ordrelay 1.3.8", MESSAGE_COLUMN_WIDTH);
            view.resize(1000, 400);
            view.show();
            for (int i = 0; i < MESSAGES; ++i) {
                page.AddMessage(messageText(i), false);
                if (i % EVENTS_PER_PAINT == 0) QApplication::processEvents();
            }
            // A last turn so the final rows are laid out and painted before the heap is read.
            QApplication::processEvents();
            heapAfter = heapInUse();
        });
        report(state, pageMessages);
    }
}

template <class Model>
Result bareMessagesRun() {
    return measure([](std::size_t& heapAfter) {
        // Three columns, as the message page's rows: text, the clock's time, and an empty cell.
        Model model(3);
        auto view = bareView(&model, MESSAGE_COLUMN_WIDTH);
        for (int i = 0; i < MESSAGES; ++i) {
            // Row 0 every time, so the newest message is on top and the vector model moves all
            // earlier rows on each insert.
            model.insert(0, {messageText(i), "12:34:56", std::string()});
            if (i % EVENTS_PER_PAINT == 0) QApplication::processEvents();
        }
        QApplication::processEvents();
        heapAfter = heapInUse();
    });
}

void BM_BareMessages(benchmark::State& state) {
    for (auto _ : state) {
        bareMessages = bareMessagesRun<VectorModel>();
        report(state, bareMessages);
    }
}

void BM_DequeMessages(benchmark::State& state) {
    for (auto _ : state) {
        dequeMessages = bareMessagesRun<DequeModel>();
        report(state, dequeMessages);
    }
}

// The records are the order book's, made before the clock starts as the
// baseline's cells are: what is measured is the view's work, rendering the
// rows from the records included.
void BM_PageOrders(benchmark::State& state) {
    // Each order as first described, then as its status report leaves it.
    std::vector<OrderRecord> described(ORDERS), reported(ORDERS);
    // Built before the clock starts: described holds each order after ApplyOrder, reported a copy
    // that then gets ApplyStatus with "Submitted".
    for (int i = 0; i < ORDERS; ++i) {
        OrderRecord& r = described[static_cast<std::size_t>(i)];
        r.key.orderId = 1000 + i;
        order_rules::ApplyOrder(r, contractOf(i), orderOf(i));
        reported[static_cast<std::size_t>(i)] = r;
        order_rules::ApplyStatus(reported[static_cast<std::size_t>(i)], "Submitted");
    }
    for (auto _ : state) {
        pageOrders = measure([&](std::size_t& heapAfter) {
            MemorySettings settings;
            PendingOrdersPage page;
            PageView view(page, settings, "Ordrelay 1.3.8", 900);
            view.resize(1000, 400);
            view.show();
            // Two passes over 10,000 orders, two Show calls each, 40,000 calls in all; the first
            // pass shows the described record before the reported one, the second shows the
            // reported record twice.
            for (int refresh = 0; refresh < 2; ++refresh) {
                for (int i = 0; i < ORDERS; ++i) {
                    // As the desk does: a description of the order, then its status.
                    const auto at = static_cast<std::size_t>(i);
                    page.Show(refresh == 0 ? described[at] : reported[at], true);
                    page.Show(reported[at]);
                    if (i % EVENTS_PER_PAINT == 0) QApplication::processEvents();
                }
            }
            QApplication::processEvents();
            heapAfter = heapInUse();
        });
        report(state, pageOrders);
    }
}

// The baseline gets its cells ready-made: only the table work is measured.
void BM_BareOrders(benchmark::State& state) {
    // Twenty cells per order, built once before timing; columns 11 to 18 stay empty.
    std::vector<std::vector<std::string>> rows(ORDERS);
    for (int i = 0; i < ORDERS; ++i) {
        const Order order = orderOf(i);
        const Contract contract = contractOf(i);
        char price[32];
        // %g gives six significant digits, enough for these prices: 95.73 prints as 95.73.
        std::snprintf(price, sizeof price, "%g", order.lmtPrice);
        rows[std::size_t(i)] = {std::to_string(1000 + i), order.action, "Submitted", order.orderType,
                                contract.symbol, std::to_string(order.totalQuantity), price, "0",
                                contract.exchange, order.tif, contract.secType, "", "", "", "", "", "", "", "",
                                order.account};
    }
    for (auto _ : state) {
        bareOrders = measure([&rows](std::size_t& heapAfter) {
            // Twenty columns, the length of each prepared row.
            VectorModel model(20);
            auto view = bareView(&model);
            for (int refresh = 0; refresh < 2; ++refresh) {
                for (int i = 0; i < ORDERS; ++i) {
                    // Order i is row i: the baseline needs no lookup at all.
                    const int row = i < model.rowCount() ? i : -1;
                    if (row < 0) {
                        model.insert(model.rowCount(), rows[std::size_t(i)]);
                    } else {
                        // Column 0, the id, is never rewritten; the other 19 cells receive the
                        // same text they already hold, so set returns early and emits nothing.
                        for (int c = 1; c < 20; ++c) model.set(row, c, rows[std::size_t(i)][std::size_t(c)]);
                    }
                    // The status cell after the description, as the page gets its second Show; it
                    // already reads "Submitted", so this also emits nothing.
                    model.set(row < 0 ? model.rowCount() - 1 : row, 2, "Submitted");
                    if (i % EVENTS_PER_PAINT == 0) QApplication::processEvents();
                }
            }
            QApplication::processEvents();
            heapAfter = heapInUse();
        });
        report(state, bareOrders);
    }
}

}  // namespace

// One iteration each, with the reported time taken from measure through SetIterationTime rather
// than the library's own clock.
BENCHMARK(BM_BareMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequeMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOrders)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOrders)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Draws offscreen unless a platform is already chosen, so the benchmark runs with no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created before any benchmark, since the widgets and processEvents need it.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A zero baseline, as from a filtered-out run, gives 0 instead of a division by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nwindow over the desk's pages vs. a bare vector model (goal: within 1.5x)\n");
    std::printf("  %-34s time %.2fx   heap %.2fx\n", "100,000 messages logged:",
                ratio(pageMessages.seconds, bareMessages.seconds), ratio(pageMessages.bytes, bareMessages.bytes));
    // The same page figures over the deque baseline, where front insertion does not move the rows.
    std::printf("  %-34s time %.2fx   heap %.2fx   (against the deque baseline)\n", "",
                ratio(pageMessages.seconds, dequeMessages.seconds), ratio(pageMessages.bytes, dequeMessages.bytes));
    std::printf("  %-34s time %.2fx   heap %.2fx\n", "10,000 orders refreshed twice:",
                ratio(pageOrders.seconds, bareOrders.seconds), ratio(pageOrders.bytes, bareOrders.bytes));
    return 0;
}
