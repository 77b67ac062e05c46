// Turns what happens at the desk into the journal. Requests pass through a
// tee on the client (kept as they leave for TWS; the ids the desk hands out
// are read off the desk at the end of each turn); TWS's messages through a tee on the event sink, kept
// when they changed a table (executions and connection events always); the
// connection state and the operator's commands come through the desk's
// listeners; and the rows of the order and executions tables are kept as
// they change, the way the views follow the pages, so a restart can put
// them back. Runs on the program's thread; the journal writes elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/desk_state_listener.h"
#include "desk/list_page_listener.h"
#include "desk/operator_listener.h"
#include "journal/journal.h"
#include "journal/read_counts.h"
#include "protocol/tws_client.h"
#include "protocol/tws_events.h"

namespace ordrelay {

class OrderDesk;
class ListPage;
class Settings;

class JournalRecorder final : private ListPageListener, private DeskStateListener, private OperatorListener {
public:
    JournalRecorder(Journal& journal, OrderDesk& desk);
    ~JournalRecorder() override;
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;

    // The TWS the rows belong to, "host:port" as the settings name it; a
    // start brings back only the rows of the TWS it will connect to.
    static std::string TargetOf(const Settings& settings);

    // Before the first connection: puts the kept rows back into the order and
    // executions tables, makes sure no id handed out before is handed out
    // again, and starts listening to the desk.
    void Start(const RestoredState& restored);

    // The client the requests go through on their way to TWS: `inner`, with
    // a tee. Owning, or over a client it does not own (the socket client
    // behind the pacer, so a request is kept when it really leaves).
    std::unique_ptr<TwsClient> WrapClient(std::unique_ptr<TwsClient> inner);
    std::unique_ptr<TwsClient> TeeOn(TwsClient& inner);
    // The sink for TWS's events: hands each to `target` first (the desk's
    // handler), then keeps it. One sink per recorder.
    TwsEvents& EventsFor(TwsEvents& target);

    // Keeps an entry made elsewhere (an automation call), stamped now when it has no time.
    void Record(JournalEntry entry);
    // Whether a read-only call is counted (CountRead) rather than kept as
    // an entry of its own: unless the settings ask for every read
    // ("JournalReads=1"), read once when the recorder is made.
    bool CountsReads() const { return countsReads_; }
    // A read-only call that succeeded: counted per caller, method and
    // minute; the count is kept as one `reads` entry at the first end of a
    // turn after its minute (and on the way out).
    void CountRead(std::int64_t timeUs, std::string_view method, std::string_view caller, std::optional<int> pid);
    // The end of a turn of the event loop: the changed rows are written down
    // and everything goes to the writer.
    void EndTurn();
    // EndTurn, then waits (at most `timeout`) until it is all on disk; see Journal::WaitWritten.
    bool WaitWritten(std::chrono::milliseconds timeout);

private:
    class ClientTee;
    class EventsTee;
    friend class ClientTee;
    friend class EventsTee;

    // ListPageListener: the two kept tables mark their changed rows.
    void rowInserted(const ListPage& page, int row) override;
    void rowAboutToBeDeleted(const ListPage& page, int row) override;
    void rowDeleted(const ListPage& page, int row) override;
    void rowsAboutToBeCleared(const ListPage& page) override;
    void rowsCleared(const ListPage& page) override;
    void cellChanged(const ListPage& page, int row, int column) override;
    // DeskStateListener
    void connectionStateChanged(Connection previous, Connection current) override;
    void autoCancelChanged(bool on) override;
    // OperatorListener
    void operatorCommand(const std::string& command, const std::string& detail) override;

    void add(std::int64_t timeUs, EntryKind kind, std::optional<int> orderId, std::string name,
             std::string detail);
    std::optional<JournalTable> tableOf(const ListPage& page) const;
    ListPage& pageOf(JournalTable table) const;
    // `idCell`: the change is of the first cell, which holds the order id.
    void markRow(const ListPage& page, int row, bool inserted, bool idCell);
    void sealRows();
    // Every current row again, after the stored rows were lost.
    void rewriteRows();
    void listen(bool on);
    // The order book gets a record of every restored row (Start).
    void fillBook(const RestoredState& restored);

    struct DirtyRow {
        JournalTable table;
        int orderId;
        bool inserted;
    };

    Journal& journal_;
    OrderDesk& desk_;
    bool listening_ = false;
    std::vector<DirtyRow> dirty_;
    // The row markRow read an id from last, while no row was inserted or
    // deleted and its first cell did not change.
    struct MarkedRow {
        bool valid = false;
        JournalTable table = JournalTable::PendingOrders;
        int row = -1;
        int orderId = 0;
    };
    MarkedRow lastMarked_;
    std::int64_t nextPosition_ = 1;
    // TargetOf the settings, read again at every change of the connection
    // (when the program reads them to connect), not at every turn: reading
    // the settings reads their file.
    std::string target_;
    std::unique_ptr<EventsTee> events_;
    bool countsReads_ = true;
    ReadCounts reads_;
};

}  // namespace ordrelay
