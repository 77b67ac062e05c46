/*
 * Records into the journal what passes between Ordrelay and TWS and what the operator does, and
 * mirrors the desk's order and execution tables as row changes. ClientTee wraps the outgoing
 * client and adds one entry per request after forwarding it. EventsTee sits in front of the event
 * sink and keeps most incoming events only when the desk's revision moved while it handled them.
 * JournalRecorder listens to the desk's pages and listeners, collects the rows changed during a
 * turn, and writes each one as a single snapshot when the turn ends. Start refills the tables and
 * the order book from the restored state before it begins listening, so restored rows are not
 * written back as new changes.
 */
#include "journal/journal_recorder.h"

#include <algorithm>
#include <unordered_set>

#include "desk/desk_format.h"
#include "desk/executions_page.h"
#include "desk/list_page.h"
#include "desk/order_desk.h"
#include "desk/order_status.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "journal/journal_format.h"
#include "journal/journal_settings.h"
#include "protocol/contract.h"
#include "protocol/contract_details.h"
#include "protocol/execution.h"
#include "protocol/forwarding_tws_client.h"
#include "protocol/forwarding_tws_events.h"
#include "protocol/order.h"
#include "protocol/order_state.h"

namespace ordrelay {

namespace {

// Ids below 1 name no order (-1: the report concerns none).
std::optional<int> orderIdOf(int id) { return id > 0 ? std::optional<int>(id) : std::nullopt; }

// Connected and ConnectedSpoken share one name. A value outside the enum falls through the switch
// to "unknown".
const char* stateName(Connection state) {
    switch (state) {
        case Connection::Closed: return "closed";
        case Connection::Connecting: return "connecting";
        case Connection::Connected:
        case Connection::ConnectedSpoken: return "connected";
    }
    return "unknown";
}

}  // namespace

// --- the tee on the client: requests, and the connection opened and closed ---

// Owns the client it wraps, if it does; the holder comes first so the
// forwarding base can refer to it.
struct ClientHolder {
    // Null when the tee was built on a borrowed client; then the holder owns nothing.
    std::unique_ptr<TwsClient> inner;
};

// Base classes are built in the order they are declared, whatever the initializer list says. If
// ClientHolder came after ForwardingTwsClient, the forwarding base would be handed a reference
// through a holder that does not exist yet.
class JournalRecorder::ClientTee final : private ClientHolder, public ForwardingTwsClient {
public:
    // Moves the client into the holder, then points the forwarding base at it, so the tee owns the
    // client and destroys it.
    ClientTee(JournalRecorder& owner, std::unique_ptr<TwsClient> inner)
        : ClientHolder{std::move(inner)}, ForwardingTwsClient(*ClientHolder::inner), owner_(owner) {}
    // Borrows the client: the holder's pointer stays null, and the caller must keep the client
    // alive for as long as the tee lives.
    ClientTee(JournalRecorder& owner, TwsClient& inner) : ForwardingTwsClient(inner), owner_(owner) {}

    // Every request entry takes its time before forwarding, so it carries the moment the call
    // began. A connect that failed to start is still kept, with started=false.
    bool connect(const std::string& host, unsigned port, int clientId) override {
        const std::int64_t t = JournalNowUs();
        const bool ok = ForwardingTwsClient::connect(host, port, clientId);
        FieldText f;
        f.text("host", host).number("port", port).number("clientId", clientId).flag("started", ok);
        owner_.add(t, EntryKind::Connection, std::nullopt, "connect", f.take());
        return ok;
    }
    void disconnect() override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::disconnect();
        owner_.add(t, EntryKind::Connection, std::nullopt, "disconnect", {});
    }
    // orderIdOf turns ids of 0 or below into no order id. For example, placeOrder(-1, ...) is
    // stored with an empty order id.
    void placeOrder(int orderId, const Contract& contract, const Order& order) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::placeOrder(orderId, contract, order);
        FieldText f;
        DescribeContract(f, contract);
        DescribeOrder(f, order);
        owner_.add(t, EntryKind::Request, orderIdOf(orderId), "placeOrder", f.take());
    }
    void cancelOrder(int orderId) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::cancelOrder(orderId);
        owner_.add(t, EntryKind::Request, orderIdOf(orderId), "cancelOrder", {});
    }
    void requestAccountUpdates(bool subscribe, const std::string& accountCode) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestAccountUpdates(subscribe, accountCode);
        FieldText f;
        f.flag("subscribe", subscribe).text("account", accountCode);
        owner_.add(t, EntryKind::Request, std::nullopt, "reqAccountUpdates", f.take());
    }
    void requestExecutions(const ExecutionFilter& filter) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestExecutions(filter);
        FieldText f;
        DescribeExecutionFilter(f, filter);
        owner_.add(t, EntryKind::Request, std::nullopt, "reqExecutions", f.take());
    }
    void requestIds(int numIds) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestIds(numIds);
        FieldText f;
        f.number("numIds", numIds);
        owner_.add(t, EntryKind::Request, std::nullopt, "reqIds", f.take());
    }
    void requestContractDetails(const Contract& contract) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestContractDetails(contract);
        FieldText f;
        DescribeContract(f, contract);
        owner_.add(t, EntryKind::Request, std::nullopt, "reqContractDetails", f.take());
    }
    void requestAutoOpenOrders(bool autoBind) override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestAutoOpenOrders(autoBind);
        FieldText f;
        f.flag("autoBind", autoBind);
        owner_.add(t, EntryKind::Request, std::nullopt, "reqAutoOpenOrders", f.take());
    }
    void requestManagedAccounts() override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestManagedAccounts();
        owner_.add(t, EntryKind::Request, std::nullopt, "reqManagedAccounts", {});
    }
    void requestCurrentTime() override {
        const std::int64_t t = JournalNowUs();
        ForwardingTwsClient::requestCurrentTime();
        owner_.add(t, EntryKind::Request, std::nullopt, "reqCurrentTime", {});
    }
    // The open-order refreshes (after every submit, and every two seconds)
    // and the socket polls change nothing and are not kept.

private:
    JournalRecorder& owner_;
};

// --- the tee on the event sink ---

class JournalRecorder::EventsTee final : public ForwardingTwsEvents {
public:
    EventsTee(JournalRecorder& owner, TwsEvents& target) : ForwardingTwsEvents(target), owner_(owner) {}

    // Kept only if forwarding changed the desk's revision. A second identical "Submitted" report
    // leaves the revision as it was, and nothing is written for it.
    void onOrderStatus(int orderId, const std::string& status, int filled, int remaining, double avgFillPrice,
                       int permId, int parentId, double lastFillPrice, int clientId,
                       const std::string& whyHeld) override {
        const Mark m = mark();
        ForwardingTwsEvents::onOrderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                                           lastFillPrice, clientId, whyHeld);
        if (!changed(m)) return;
        FieldText f;
        f.text("status", status)
            .number("filled", filled)
            .number("remaining", remaining)
            .price("avgFillPrice", avgFillPrice)
            .price("lastFillPrice", lastFillPrice)
            .number("permId", permId)
            .optionalNumber("parentId", parentId)
            .number("clientId", clientId)
            .optionalText("whyHeld", whyHeld);
        keep(m, EntryKind::Tws, orderIdOf(orderId), "orderStatus", f.take());
    }
    void onOpenOrder(int orderId, const Contract& contract, const Order& order,
                     const OrderState& orderState) override {
        const Mark m = mark();
        ForwardingTwsEvents::onOpenOrder(orderId, contract, order, orderState);
        if (!changed(m)) return;
        FieldText f;
        DescribeContract(f, contract);
        DescribeOrder(f, order);
        f.optionalText("state", orderState.status);
        keep(m, EntryKind::Tws, orderIdOf(orderId), "openOrder", f.take());
    }
    // Not gated on the revision: an execution is kept the first time its execId is seen, whatever
    // the desk did with it.
    void onExecutionDetails(int orderId, const Contract& contract, const Execution& execution) override {
        const Mark m = mark();
        ForwardingTwsEvents::onExecutionDetails(orderId, contract, execution);
        // Kept once: TWS tells every execution again after each reconnect.
        if (!execIds_.insert(execution.execId).second) return;
        // Past 100000 ids the set is reset to hold only the current id. An older execution
        // reported again after that would be kept a second time.
        if (execIds_.size() > MAX_EXEC_IDS) execIds_ = {execution.execId};
        FieldText f;
        DescribeContract(f, contract);
        DescribeExecution(f, execution);
        keep(m, EntryKind::Tws, orderIdOf(orderId), "execDetails", f.take());
    }
    // The fields are built before forwarding because the message is moved into the forwarded call,
    // and after the move its content can no longer be relied on.
    void onError(int id, int code, std::string message) override {
        const Mark m = mark();
        FieldText f;
        f.number("id", id).number("code", code).text("message", message);
        ForwardingTwsEvents::onError(id, code, std::move(message));
        if (changed(m)) keep(m, EntryKind::Tws, orderIdOf(id), "error", f.take());
    }
    // System errors, closed connections, next valid ids and managed accounts are kept every time,
    // whether or not the desk changed.
    void onSystemError(const std::string& text, int osErrorCode) override {
        const Mark m = mark();
        ForwardingTwsEvents::onSystemError(text, osErrorCode);
        FieldText f;
        f.text("text", text).number("osError", osErrorCode);
        keep(m, EntryKind::Connection, std::nullopt, "systemError", f.take());
    }
    void onConnectionClosed() override {
        const Mark m = mark();
        ForwardingTwsEvents::onConnectionClosed();
        keep(m, EntryKind::Connection, std::nullopt, "connectionClosed", {});
    }
    void onNextValidId(int orderId) override {
        const Mark m = mark();
        ForwardingTwsEvents::onNextValidId(orderId);
        FieldText f;
        f.number("orderId", orderId);
        keep(m, EntryKind::Connection, std::nullopt, "nextValidId", f.take());
    }
    void onManagedAccounts(const std::string& accountsList) override {
        const Mark m = mark();
        ForwardingTwsEvents::onManagedAccounts(accountsList);
        FieldText f;
        f.text("accounts", accountsList);
        keep(m, EntryKind::Tws, std::nullopt, "managedAccounts", f.take());
    }
    void onAccountValue(const std::string& key, const std::string& value, const std::string& currency,
                        const std::string& accountName) override {
        const Mark m = mark();
        ForwardingTwsEvents::onAccountValue(key, value, currency, accountName);
        if (!changed(m)) return;
        FieldText f;
        f.text("key", key).text("value", value).optionalText("currency", currency).text("account", accountName);
        keep(m, EntryKind::Tws, std::nullopt, "accountValue", f.take());
    }
    void onPortfolioValue(const Contract& contract, int position, double marketPrice, double marketValue,
                          double averageCost, double unrealizedPnl, double realizedPnl,
                          const std::string& accountName) override {
        const Mark m = mark();
        ForwardingTwsEvents::onPortfolioValue(contract, position, marketPrice, marketValue, averageCost,
                                              unrealizedPnl, realizedPnl, accountName);
        if (!changed(m)) return;
        FieldText f;
        DescribeContract(f, contract);
        f.number("position", position)
            .price("marketPrice", marketPrice)
            .price("marketValue", marketValue)
            .price("averageCost", averageCost)
            .price("unrealizedPnl", unrealizedPnl)
            .price("realizedPnl", realizedPnl)
            .text("account", accountName);
        keep(m, EntryKind::Tws, std::nullopt, "portfolioValue", f.take());
    }
    void onContractDetails(const ContractDetails& details) override {
        const Mark m = mark();
        ForwardingTwsEvents::onContractDetails(details);
        if (!changed(m)) return;
        FieldText f;
        DescribeContract(f, details.summary);
        keep(m, EntryKind::Tws, std::nullopt, "contractDetails", f.take());
    }
    void onCurrentTime(int time) override {
        // Ends the settling round after a reconnect, which may change the order table.
        const Mark m = mark();
        ForwardingTwsEvents::onCurrentTime(time);
        if (!changed(m)) return;
        FieldText f;
        f.number("time", time);
        keep(m, EntryKind::Tws, std::nullopt, "currentTime", f.take());
    }

private:
    // The time taken before forwarding, with the desk's revision at that moment.
    struct Mark {
        std::int64_t timeUs;
        std::uint64_t changes;
    };
    // Whether an event changed anything is the desk's to say.
    Mark mark() const { return {JournalNowUs(), owner_.desk_.Revision()}; }
    // True when handling the event moved the desk's revision past the mark.
    bool changed(const Mark& m) const { return owner_.desk_.Revision() != m.changes; }
    static constexpr std::size_t MAX_EXEC_IDS = 100000;
    std::unordered_set<std::string> execIds_;
    // Uses the mark's time, so an event's entry carries the moment it arrived, not the moment
    // forwarding finished.
    void keep(const Mark& m, EntryKind kind, std::optional<int> orderId, const char* name, std::string detail) {
        owner_.add(m.timeUs, kind, orderId, name, std::move(detail));
    }

    JournalRecorder& owner_;
};

// --- the recorder ---

JournalRecorder::JournalRecorder(Journal& journal, OrderDesk& desk)
    : journal_(journal), desk_(desk), countsReads_(!ReadJournalKeepsEveryRead(desk.GetSettings())) {
    // The handler captures this recorder; the destructor clears it so the journal cannot call back
    // into a destroyed object.
    journal_.SetResyncHandler([this] { rewriteRows(); });
    // Made before the journal starts: its bound comes from the same settings.
    journal_.SetMaxBytes(ReadJournalMaxBytes(desk.GetSettings()));
}

// Read counts still gathering go to the journal first. Then the resync handler is dropped, and
// listen(false) unregisters the recorder from every page and listener that could call back into
// it.
JournalRecorder::~JournalRecorder() {
    // The counts of the minute at hand go with the journal's last batch.
    for (JournalEntry& e : reads_.takeAll()) journal_.Add(std::move(e));
    journal_.SetResyncHandler(nullptr);
    listen(false);
}

// Does nothing when the state is already the one asked for, so a page never gets the recorder
// added twice.
void JournalRecorder::listen(bool on) {
    if (on == listening_) return;
    listening_ = on;
    // Cell changes made while not listening are never seen, so a cached row-to-id pairing could be
    // stale when listening resumes.
    lastMarked_.valid = false;  // changes go untold while nobody listens
    for (int i = 0; i < page_index::COUNT; ++i) {
        ListPage* page = desk_.PageAt(i);
        if (on) page->addListener(this);
        else page->removeListener(this);
    }
    if (on) {
        desk_.Handler().StateListeners().add(this);
        desk_.OperatorListeners().add(this);
    } else {
        desk_.Handler().StateListeners().remove(this);
        desk_.OperatorListeners().remove(this);
    }
}

// Positions start at the restored value, but never below 1. Listening is switched on last, so the
// rows inserted here are not marked dirty and written back as new changes.
void JournalRecorder::Start(const RestoredState& restored) {
    nextPosition_ = std::max<std::int64_t>(restored.nextPosition, 1);
    target_ = TargetOf(desk_.GetSettings());
    // Skips rows with no cells and ids the page already shows. Each row is appended at the end,
    // and as many cells are copied as both the page and the row have. A row with 12 stored cells
    // on a 10-column page copies cells 1 to 9 and drops the last two.
    auto fill = [](ListPage& page, const std::vector<RestoredRow>& rows) {
        for (const RestoredRow& r : rows) {
            if (r.cells.empty() || page.FindRowByData(r.orderId) >= 0) continue;
            const int row = page.InsertRow(page.RowCount(), r.cells[0]);
            page.SetRowData(row, r.orderId);
            const int count = std::min<int>(page.columnCount(), static_cast<int>(r.cells.size()));
            for (int c = 1; c < count; ++c) page.SetCellText(row, c, r.cells[static_cast<std::size_t>(c)]);
        }
    };
    fill(desk_.PendingOrders(), restored.pendingOrders);
    // Execution rows are restored by the executions page itself from their stored cells.
    for (const RestoredRow& r : restored.executions) desk_.Executions().RestoreFromCells(r.orderId, r.cells);
    // Another client's order is not this program's to settle. One of ours
    // kept as not yet transmitted may never have reached TWS (its request
    // still waited when the program ended): the settling rounds find out.
    const PendingOrdersPage& orders = desk_.PendingOrders();
    // Only rows that actually made it into the table are handed to the handler.
    for (const RestoredRow& r : restored.pendingOrders) {
        const int row = orders.FindRowByData(r.orderId);
        if (row < 0) continue;
        // An order not placed here is noted as another client's and gets none of the checks below.
        if (!r.placedHere) {
            desk_.Handler().NoteOtherClientsOrder(r.orderId);
            continue;
        }
        if (r.reportedByTws) desk_.Handler().NoteOwnOrderKnownToTws(r.orderId);
        // A row still showing not yet transmitted is noted as unconfirmed, so the settling rounds
        // decide its fate.
        if (orders.StatusAt(row) == order_status::NOT_YET_TRANSMITTED) desk_.Handler().NoteUnconfirmedOrder(r.orderId);
    }
    fillBook(restored);
    // The highest id the journal saw handed out is passed on only when there was one (above 0).
    if (restored.highestOrderId > 0) desk_.Handler().NoteOrderIdHandedOut(restored.highestOrderId);
    listen(true);
}

// Pending rows come first. Executions then add records only for ids the book still lacks, so an
// order present in both tables takes its record from the order table.
void JournalRecorder::fillBook(const RestoredState& restored) {
    // The records of the restored rows, as the tables now show them.
    OrderBook& book = desk_.Book();
    const PendingOrdersPage& orders = desk_.PendingOrders();
    const ExecutionsPage& executions = desk_.Executions();
    // A negative row means the order has no execution row; its fill fields stay as the record had
    // them.
    auto fills = [&](OrderRecord& rec, int execRow) {
        if (execRow < 0) return;
        const ExecutionRecord& fill = executions.RecordAt(execRow);
        rec.filled = fill.filled;
        rec.remaining = fill.remaining;
        rec.avgFillPrice = fill.avgPrice;
    };
    for (const RestoredRow& r : restored.pendingOrders) {
        const int row = orders.FindRowByData(r.orderId);
        if (row < 0) continue;
        // An order placed here uses the book's own key; another client's uses UNKNOWN_OTHER_CLIENT
        // with the same id.
        const OrderKey key = r.placedHere ? book.OwnKey(r.orderId) : OrderKey{UNKNOWN_OTHER_CLIENT, r.orderId};
        // A record the book already holds is left untouched.
        if (book.Find(key)) continue;
        book.Change(key, OrderOrigin::Journal, [&](OrderRecord& rec) {
            orders.ReadOrder(row, rec.contract, rec.order, orders.CellText(row, PendingOrdersPage::ColAccount));
            rec.order.orderId = r.orderId;
            rec.status = orders.StatusAt(row);
            // A Last Error without its code is error 202's (the order was cancelled).
            rec.lastError = order_rules::ReadLastError(
                orders.LastErrorAt(row), rec.status == order_status::CANCELLED ? order_status::CANCELLED_CODE : 0);
            fills(rec, executions.FindRowByData(r.orderId));
        });
    }
    // Orders the order table no longer showed: the executions table keeps their last word.
    for (const RestoredRow& r : restored.executions) {
        const int row = executions.FindRowByData(r.orderId);
        // Skipped when the execution row is gone or the book already has a record for this id.
        if (row < 0 || book.Find(r.orderId)) continue;
        book.Change(book.OwnKey(r.orderId), OrderOrigin::Journal, [&](OrderRecord& rec) {
            rec.order.orderId = r.orderId;
            rec.order.action = executions.CellText(row, ExecutionsPage::ColAction);
            rec.order.account = executions.CellText(row, ExecutionsPage::ColAccount);
            rec.contract.secType = executions.CellText(row, ExecutionsPage::ColType);
            const std::string& symbol = executions.CellText(row, ExecutionsPage::ColSymbol);
            (rec.contract.secType == "STK" ? rec.contract.symbol : rec.contract.localSymbol) = symbol;
            rec.contract.currency = executions.CellText(row, ExecutionsPage::ColCurrency);
            rec.contract.exchange = executions.CellText(row, ExecutionsPage::ColExchange);
            rec.status = executions.StatusAt(row);
            fills(rec, row);
        });
    }
}

// A null client stays null and is not wrapped; otherwise the tee takes ownership.
std::unique_ptr<TwsClient> JournalRecorder::WrapClient(std::unique_ptr<TwsClient> inner) {
    if (!inner) return inner;
    return std::make_unique<ClientTee>(*this, std::move(inner));
}

// The tee only borrows inner, which must outlive the tee that is returned.
std::unique_ptr<TwsClient> JournalRecorder::TeeOn(TwsClient& inner) { return std::make_unique<ClientTee>(*this, inner); }

// The existing tee is reused while the target stays the same. A new target replaces it, and the
// execId set goes with the old tee, so executions seen before can be kept again.
TwsEvents& JournalRecorder::EventsFor(TwsEvents& target) {
    if (!events_ || &events_->inner() != &target) events_ = std::make_unique<EventsTee>(*this, target);
    return *events_;
}

// A time of 0 means "now".
void JournalRecorder::Record(JournalEntry entry) {
    if (entry.timeUs == 0) entry.timeUs = JournalNowUs();
    journal_.Add(std::move(entry));
}

// A time of 0 or below is replaced by the current time.
void JournalRecorder::CountRead(std::int64_t timeUs, std::string_view method, std::string_view caller,
                                std::optional<int> pid) {
    reads_.add(timeUs > 0 ? timeUs : JournalNowUs(), method, caller, pid);
}

void JournalRecorder::add(std::int64_t timeUs, EntryKind kind, std::optional<int> orderId, std::string name,
                          std::string detail) {
    JournalEntry e;
    e.timeUs = timeUs;
    e.kind = kind;
    e.orderId = orderId;
    e.name = std::move(name);
    e.detail = std::move(detail);
    journal_.Add(std::move(e));
}

// Row snapshots and the read counts for minutes that have ended are added before the journal's
// EndTurn, so they belong to this turn.
void JournalRecorder::EndTurn() {
    sealRows();
    if (!reads_.empty())
        for (JournalEntry& e : reads_.takeEnded(JournalNowUs())) journal_.Add(std::move(e));
    journal_.EndTurn();
}

// Seals pending rows first, so the wait also covers row changes made this turn.
bool JournalRecorder::WaitWritten(std::chrono::milliseconds timeout) {
    sealRows();
    return journal_.WaitWritten(timeout);
}

// --- the rows ---

std::string JournalRecorder::TargetOf(const Settings& settings) {
    // Gives "host:port" from the settings, falling back to the defaults. A host "h" with port 4002
    // gives "h:4002".
    return settings.readText(settings_keys::SECTION, settings_keys::HOST, settings_keys::DEFAULT_HOST) + ":" +
           std::to_string(
               settings.readInt(settings_keys::SECTION, settings_keys::PORT, settings_keys::DEFAULT_PORT));
}

// Pages other than these two tables yield nothing, and their notifications are ignored.
std::optional<JournalTable> JournalRecorder::tableOf(const ListPage& page) const {
    if (&page == &desk_.PendingOrders()) return JournalTable::PendingOrders;
    if (&page == &desk_.Executions()) return JournalTable::Executions;
    return std::nullopt;
}

// Any value other than PendingOrders maps to the executions page.
ListPage& JournalRecorder::pageOf(JournalTable table) const {
    if (table == JournalTable::PendingOrders) return desk_.PendingOrders();
    return desk_.Executions();
}

void JournalRecorder::markRow(const ListPage& page, int row, bool inserted, bool idCell) {
    const auto table = tableOf(page);
    if (!table) return;
    // Both tables keep the id in their first cell (the row's data is set
    // only after the insertion is told). An order's update changes a score
    // of cells of one row in a row: the id read for its first is used again
    // until the rows move or the id cell itself changes.
    int orderId = 0;
    // Reuses the cached id only for a plain cell change in the same row and table as the last
    // mark.
    if (!inserted && !idCell && lastMarked_.valid && lastMarked_.table == *table && lastMarked_.row == row) {
        orderId = lastMarked_.orderId;
    } else {
        orderId = readInt(page.CellText(row, 0));
        lastMarked_ = {true, *table, row, orderId};
    }
    // Consecutive changes to the same order collapse into one entry. An insertion is always
    // appended, so its inserted flag is never lost.
    if (!inserted && !dirty_.empty() && dirty_.back().table == *table && dirty_.back().orderId == orderId) return;
    dirty_.push_back({*table, orderId, inserted});
}

// Rows below the insertion shift, so the cached row-to-id pairing no longer holds.
void JournalRecorder::rowInserted(const ListPage& page, int row) {
    lastMarked_.valid = false;
    markRow(page, row, true, true);
}

// A change to column 0 is a change to the id cell itself, which forces the id to be read again.
void JournalRecorder::cellChanged(const ListPage& page, int row, int column) {
    markRow(page, row, false, column == 0);
}

void JournalRecorder::rowAboutToBeDeleted(const ListPage& page, int row) {
    lastMarked_.valid = false;
    const auto table = tableOf(page);
    if (!table) return;
    // By now the row's data is set, so it is read directly instead of parsing the first cell.
    const int orderId = page.RowData(row);
    // Changes of this turn to a row that goes are of no more use.
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(),
                                [&](const DirtyRow& d) { return d.table == *table && d.orderId == orderId; }),
                 dirty_.end());
    // The deletion goes to the journal at once, with its own time and no position; it does not
    // wait for the turn to end.
    RowChange c;
    c.op = RowChange::Op::Delete;
    c.table = *table;
    c.orderId = orderId;
    c.timeUs = JournalNowUs();
    journal_.AddRowChange(std::move(c));
}

void JournalRecorder::rowDeleted(const ListPage&, int) {
    lastMarked_.valid = false;
}

// Any dirty entries for this table are dropped, because the clear makes them meaningless. The
// Clear change carries the current host:port target.
void JournalRecorder::rowsAboutToBeCleared(const ListPage& page) {
    lastMarked_.valid = false;
    const auto table = tableOf(page);
    if (!table) return;
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [&](const DirtyRow& d) { return d.table == *table; }),
                 dirty_.end());
    RowChange c;
    c.op = RowChange::Op::Clear;
    c.table = *table;
    c.timeUs = JournalNowUs();
    c.target = target_;
    journal_.AddRowChange(std::move(c));
}

void JournalRecorder::rowsCleared(const ListPage&) {
    lastMarked_.valid = false;
}

void JournalRecorder::sealRows() {
    // Every id the desk handed out, whether or not its request has left yet:
    // a request may wait for TWS's message limit while its id is in a
    // script's hands already.
    journal_.NoteOrderId(desk_.Handler().HighestOrderIdHandedOut());
    // The highest order id is noted even on a turn with no changed rows.
    if (dirty_.empty()) return;
    const std::int64_t now = JournalNowUs();
    const std::string& target = target_;
    std::unordered_set<std::uint64_t> done;
    // A row changed several times in the turn is written once, marked new
    // when any of its changes was its insertion.
    std::vector<RowChange> changes;
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
        const DirtyRow& d = dirty_[i];
        // Table in the high 32 bits, order id in the low 32 bits. Table 1 with id 42 gives
        // (1<<32)|42.
        const std::uint64_t key =
            (static_cast<std::uint64_t>(d.table) << 32) | static_cast<std::uint32_t>(d.orderId);
        // Only the first entry for each table and id is acted on; later ones are covered by the
        // scan below.
        if (!done.insert(key).second) continue;
        const ListPage& page = pageOf(d.table);
        const int row = page.FindRowByData(d.orderId);
        // An id the table no longer shows writes nothing.
        if (row < 0) continue;
        RowChange c;
        c.op = RowChange::Op::Upsert;
        c.table = d.table;
        c.orderId = d.orderId;
        c.timeUs = now;
        // Positions grow by one for each row written and keep increasing across turns.
        c.position = nextPosition_++;
        c.target = target;
        // Scans from the first entry onward for any insertion of the same row. With dirty =
        // [(P,7,inserted),(P,9,changed),(P,7,changed)], row 7 is written as inserted and row 9 as
        // not.
        for (std::size_t j = i; j < dirty_.size() && !c.inserted; ++j)
            c.inserted = dirty_[j].inserted && dirty_[j].table == d.table && dirty_[j].orderId == d.orderId;
        c.cells.reserve(static_cast<std::size_t>(page.columnCount()));
        // The cells are read now, so the snapshot shows the row as it stands at the end of the
        // turn, not as it was at each change.
        for (int col = 0; col < page.columnCount(); ++col) c.cells.push_back(page.CellText(row, col));
        changes.push_back(std::move(c));
    }
    dirty_.clear();
    for (RowChange& c : changes) journal_.AddRowChange(std::move(c));
}

// Runs when the journal asks for a resync. Pending marks are dropped because the full rewrite
// covers them. Each table gets a Clear, then all of its rows are marked as inserted and written
// with fresh positions.
void JournalRecorder::rewriteRows() {
    dirty_.clear();
    for (JournalTable table : {JournalTable::PendingOrders, JournalTable::Executions}) {
        RowChange clear;
        clear.op = RowChange::Op::Clear;
        clear.table = table;
        clear.timeUs = JournalNowUs();
        clear.target = target_;
        journal_.AddRowChange(std::move(clear));
        const ListPage& page = pageOf(table);
        for (int row = 0; row < page.RowCount(); ++row) dirty_.push_back({table, page.RowData(row), true});
    }
    sealRows();
}

// --- connection and operator ---

void JournalRecorder::connectionStateChanged(Connection previous, Connection current) {
    // The target is refreshed on every state change, so later Clear and Upsert changes carry the
    // host and port currently in the settings.
    target_ = TargetOf(desk_.GetSettings());
    FieldText f;
    // Both states are stored as their numeric enum values, and the entry is named after the new
    // state.
    f.number("from", static_cast<int>(previous)).number("to", static_cast<int>(current));
    add(JournalNowUs(), EntryKind::Connection, std::nullopt, stateName(current), f.take());
}

void JournalRecorder::autoCancelChanged(bool on) {
    FieldText f;
    f.flag("on", on);
    // The switch is recorded under its full label, with on telling the new setting.
    add(JournalNowUs(), EntryKind::Operator, std::nullopt, "Automatically cancel orders with errors", f.take());
}

// The command is the entry's name, and its detail is stored as given.
void JournalRecorder::operatorCommand(const std::string& command, const std::string& detail) {
    add(JournalNowUs(), EntryKind::Operator, std::nullopt, command, detail);
}

}  // namespace ordrelay
