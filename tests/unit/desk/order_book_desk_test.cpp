// The order book behind the desk: filled at the same places as the order
// table, rendering the same cells, and kept when rows go.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/executions_page.h"
#include "desk/order_book.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "desk/wall_clock.h"
#include "protocol/order_state.h"
#include "support/book_consistency.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::FixedClock;
using testing::RecordingTwsClient;

// Builds a DAY stop sell of IBM with a price step of 0.01 and a default quantity of 100.
OrderParams stopSell(double stop, int quantity = 100) {
    OrderParams p;
    p.ticker = "IBM";
    p.action = "SELL";
    p.orderType = "STP";
    p.quantity = quantity;
    p.stopPrice = stop;
    p.timeInForce = "DAY";
    p.priceStep = 0.01;
    return p;
}

class Recorder final : public OrderBookListener {
public:
    // Records each change's error text and status. "(new)" marks a change with no earlier record.
    void orderChanged(const OrderRecord* before, const OrderRecord& after) override {
        changes.push_back({before ? before->lastErrorText() : "(new)", after.lastErrorText(),
                           before ? before->status : "(new)", after.status});
    }
    struct Change {
        std::string errorBefore, errorAfter, statusBefore, statusAfter;
    };
    std::vector<Change> changes;
};

class OrderBookDeskTest : public ::testing::Test {
protected:
    // The desk uses the recording client and is set Connected before any test submits.
    OrderBookDeskTest() : desk(settings, clock) {
        desk.SetClient(&client);
        desk.Handler().SetConnectionState(Connection::Connected);
    }

    // When the id is missing, the failed expectation is reported and a static empty record is
    // returned instead of dereferencing null.
    const OrderRecord& record(int id) {
        const OrderRecord* r = desk.Book().Find(id);
        EXPECT_NE(r, nullptr) << id;
        static const OrderRecord none;
        return r ? *r : none;
    }
    // Every row of the order table shows what its record renders.
    void expectRowsRenderTheRecords() {
        // Row data holds the order id. Each row is looked up in the book and its cells are
        // compared with RenderCells of that record.
        testing::ExpectRowsShowTheirRecords(desk.PendingOrders(), desk.Book(), desk.Handler().FaAccount());
        PendingOrdersPage& page = desk.PendingOrders();
        for (int row = 0; row < page.RowCount(); ++row) {
            const OrderRecord* r = desk.Book().Find(page.RowData(row));
            ASSERT_NE(r, nullptr) << "row " << row;
            const std::vector<std::string> cells = PendingOrdersPage::RenderCells(*r);
            for (int column = 0; column < page.columnCount(); ++column)
                EXPECT_EQ(cells[static_cast<std::size_t>(column)], page.CellText(row, column))
                    << "row " << row << ", column " << page.columnTitles()[static_cast<std::size_t>(column)];
        }
    }

    MemorySettings settings;
    FixedClock clock;
    RecordingTwsClient client;
    OrderDesk desk;
};

TEST_F(OrderBookDeskTest, ASubmittedOrderIsARecordOfOursThatTheRowRenders) {
    const int id = desk.SubmitOrder(stopSell(90.25));
    const OrderRecord& r = record(id);
    EXPECT_EQ(r.key.clientId, desk.Book().OwnClientId());
    EXPECT_EQ(r.origin, OrderOrigin::Script);
    // A fresh submission is PreSubmitted, with the stop price in auxPrice and the whole quantity
    // remaining. Nothing is confirmed by TWS yet.
    EXPECT_EQ(r.status, "PreSubmitted");
    EXPECT_EQ(r.order.auxPrice, 90.25);
    EXPECT_EQ(r.remaining, 100);
    EXPECT_FALSE(r.confirmedStatus.has_value());
    expectRowsRenderTheRecords();

    BuiltOrder sent = desk.BuildOrder(stopSell(90.25));
    sent.order.permId = 4711;
    sent.order.clientId = 0;
    // TWS echoes the order and a status for the same id and client 0. The status overwrites fill
    // fields and permId, and confirmedStatus and confirmedOrder record what TWS reported.
    desk.Handler().onOpenOrder(id, sent.contract, sent.order, OrderState{});
    desk.Handler().onOrderStatus(id, "Submitted", 40, 60, 90.1, 4711, 0, 90.1, 0, "");
    EXPECT_EQ(record(id).status, "Submitted");
    EXPECT_EQ(record(id).filled, 40);
    EXPECT_EQ(record(id).remaining, 60);
    EXPECT_EQ(record(id).avgFillPrice, 90.1);
    EXPECT_EQ(record(id).permId, 4711);
    EXPECT_EQ(record(id).confirmedStatus, std::optional<std::string>("Submitted"));
    ASSERT_TRUE(record(id).confirmedOrder.has_value());
    EXPECT_EQ(record(id).confirmedOrder->auxPrice, 90.25);
    expectRowsRenderTheRecords();
}

TEST_F(OrderBookDeskTest, AnotherClientsOrderWithOurIdIsKeptApart) {
    const int id = desk.SubmitOrder(stopSell(90));
    BuiltOrder theirs = desk.BuildOrder(stopSell(50));
    theirs.order.clientId = 7;
    // The same order id arrives under client 7, carried in both the order and the status.
    desk.Handler().onOpenOrder(id, theirs.contract, theirs.order, OrderState{});
    desk.Handler().onOrderStatus(id, "Submitted", 0, 100, 0, 0, 0, 0, 7, "");
    // Two records: ours under client 0, untouched, and theirs under {7, id} with origin
    // OtherClient.
    EXPECT_EQ(desk.Book().size(), 2u);
    EXPECT_EQ(record(id).key.clientId, 0);
    EXPECT_EQ(record(id).order.auxPrice, 90);
    EXPECT_EQ(record(id).status, "PreSubmitted");
    const OrderRecord* other = desk.Book().Find(OrderKey{7, id});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->origin, OrderOrigin::OtherClient);
    EXPECT_EQ(other->order.auxPrice, 50);
    EXPECT_EQ(other->status, "Submitted");
    // The table has one row per id: it keeps showing ours.
    const PendingOrdersPage& page = desk.PendingOrders();
    ASSERT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.StatusAt(0), "PreSubmitted");
    EXPECT_EQ(page.CellText(0, PendingOrdersPage::ColStopPrice), "90");
    expectRowsRenderTheRecords();
    // So does the executions table.
    ASSERT_EQ(desk.Executions().RowCount(), 1);
    EXPECT_EQ(desk.Executions().StatusAt(0), "PreSubmitted");
    EXPECT_EQ(desk.Executions().RecordAt(0).symbol, record(id).contract.symbol);
}

TEST_F(OrderBookDeskTest, TheSweepTakesTheRowNotTheRecord) {
    const int id = desk.SubmitOrder(stopSell(90));
    // Filled fully, with 100 filled and 0 remaining, so the next sweep takes the row away.
    desk.Handler().onOrderStatus(id, "Filled", 100, 0, 90, 0, 0, 90, 0, "");
    desk.Sweep();
    EXPECT_LT(desk.PendingOrders().FindRowByData(id), 0);
    EXPECT_EQ(record(id).status, "Filled");
    EXPECT_EQ(record(id).filled, 100);
    // The answers stay today's: the order table no longer shows it.
    EXPECT_EQ(desk.OrderStatusText(id, false), "");
    EXPECT_EQ(desk.OrderStatusText(id, true), "Filled");
}

// At the day's turn on the day-based clock the sweep lets the finished
// records of earlier days go; what a script asks is answered as before,
// from the tables.
TEST_F(OrderBookDeskTest, TheSweepAfterTheDaysTurnLetsEarlierFinishedRecordsGo) {
    // Puts the day-based clock at its starting point. The 24-hour drive below moves it into the
    // next day, and the last line restores it for later tests.
    wall_clock::Drive(1.0, std::chrono::seconds(0));
    const int filled = desk.SubmitOrder(stopSell(90));
    const int working = desk.SubmitOrder(stopSell(80));
    desk.Handler().onOrderStatus(filled, "Filled", 100, 0, 90, 0, 0, 90, 0, "");
    desk.Handler().onOrderStatus(working, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");
    // On the same day the sweep keeps the filled record even though its row goes.
    desk.Sweep();
    ASSERT_NE(desk.Book().Find(filled), nullptr);
    wall_clock::Drive(1.0, std::chrono::hours(24));
    desk.Sweep();
    EXPECT_EQ(desk.Book().Find(filled), nullptr);
    EXPECT_EQ(record(working).status, "Submitted");
    // The book no longer has the filled order, yet the answer still reads Filled.
    EXPECT_EQ(desk.OrderStatusText(filled, true), "Filled");
    EXPECT_EQ(desk.OrderStatusText(working, false), "Submitted");
    wall_clock::Drive(1.0, std::chrono::seconds(0));
}

TEST_F(OrderBookDeskTest, ErrorsKeepCodeAndTextApart) {
    const int rejected = desk.SubmitOrder(stopSell(90));
    const int cancelled = desk.SubmitOrder(stopSell(91));
    // Code 201 sets the status Error, while 202 sets Cancelled and marks the error bare so its
    // text stands without the code.
    desk.Handler().onError(rejected, 201, "Order rejected - reason: margin");
    desk.Handler().onError(cancelled, 202, "Order Canceled - reason:");
    EXPECT_EQ(record(rejected).status, "Error");
    EXPECT_EQ(record(rejected).lastError.code, 201);
    EXPECT_EQ(record(rejected).lastError.text, "Order rejected - reason: margin");
    EXPECT_EQ(record(cancelled).status, "Cancelled");
    EXPECT_EQ(record(cancelled).lastError.code, 202);
    EXPECT_TRUE(record(cancelled).lastError.bare);
    expectRowsRenderTheRecords();
}

TEST_F(OrderBookDeskTest, ARefusedModificationLeavesTheRecordAsTwsLastConfirmedIt) {
    const int id = desk.SubmitOrder(stopSell(90));
    // TWS reports 30 filled and 70 remaining before the modification.
    desk.Handler().onOrderStatus(id, "PreSubmitted", 30, 70, 10.5, 0, 0, 10.5, 0, "");
    OrderParams trail = stopSell(91, 200);
    // Reusing the id turns the submission into a modification to stop 91 and quantity 200.
    trail.orderId = id;
    Recorder recorder;
    desk.Book().Listeners().add(&recorder);
    ASSERT_EQ(desk.SubmitOrder(trail), id);
    // The record shows the requested price at once, while the change waits for TWS.
    EXPECT_EQ(record(id).order.auxPrice, 91);
    EXPECT_EQ(record(id).changeInFlight, std::optional<OrderChange::Kind>(OrderChange::Kind::Modify));
    EXPECT_EQ(record(id).filled, 30);  // a modification leaves TWS's fills
    expectRowsRenderTheRecords();

    // An error while the modification is in flight puts back the order TWS last confirmed: stop
    // 90, quantity 100, status PreSubmitted. It keeps the error and clears changeInFlight.
    desk.Handler().onError(id, 100, "refused");
    EXPECT_EQ(record(id).status, "PreSubmitted");
    EXPECT_EQ(record(id).order.auxPrice, 90);
    EXPECT_EQ(record(id).order.totalQuantity, 100);
    EXPECT_EQ(record(id).lastError.code, 100);
    EXPECT_EQ(record(id).lastError.text, "refused");
    EXPECT_FALSE(record(id).changeInFlight.has_value());
    expectRowsRenderTheRecords();
    ASSERT_FALSE(recorder.changes.empty());
    EXPECT_EQ(recorder.changes.back().errorBefore, "");
    // The listener's last change shows the error text built as code, ". ", then text.
    EXPECT_EQ(recorder.changes.back().errorAfter, "100. refused");
    // The recorder is a local while the book lives in the fixture, so it is removed before going
    // out of scope.
    desk.Book().Listeners().remove(&recorder);
}

TEST_F(OrderBookDeskTest, TheOperatorsOrdersAreMarkedAsTheirs) {
    FixedPanicAnswer yes(true);
    desk.SetPanicConfirmation(&yes);
    Contract ibm;
    ibm.symbol = "IBM";
    ibm.secType = "STK";
    ibm.currency = "USD";
    // Gives the account a 100-share IBM position so the panic has something to act on.
    desk.Handler().onPortfolioValue(ibm, 100, 1, 100, 1, 0, 0, "U1");
    // The confirmation answers yes, so the panic goes ahead and records orders of origin Operator.
    desk.OnPanic();
    bool sawOperator = false;
    desk.Book().ForEach([&](const OrderRecord& r) { sawOperator = sawOperator || r.origin == OrderOrigin::Operator; });
    EXPECT_TRUE(sawOperator);
    const int id = desk.SubmitOrder(stopSell(90));
    // A script submission after the panic is still marked Script.
    EXPECT_EQ(record(id).origin, OrderOrigin::Script);
}

}  // namespace
}  // namespace ordrelay
