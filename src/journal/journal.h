// The journal as the running program uses it: entries and row changes are
// collected on the program's thread without touching the disk and handed,
// once per turn of the event loop, to a writer thread that appends each
// batch in one transaction. A full disk, a file that cannot be written or is
// locked costs one highlighted log line and the entries of that time, never
// a stalled program; a damaged file is moved aside and a new one begun. Past
// its size bound the writer removes the oldest days, never today's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_entry.h"
#include "journal/journal_store.h"

namespace ordrelay {

// Microseconds since 1970-01-01 UTC, now.
std::int64_t JournalNowUs();
// The local midnight that began the day of `timeUs`.
std::int64_t LocalMidnightUs(std::int64_t timeUs);

class Journal {
public:
    struct Options {
        std::string path;
        int daysKept = 30;  // entries older than this are removed at start; 0 keeps everything
        int openBusyTimeoutMs = 500;    // at start, before trading begins
        int writeBusyTimeoutMs = 2000;  // on the writer thread
        // Entries waiting while the file cannot be written; past this they are dropped.
        std::size_t maxWaiting = 200000;
        std::chrono::milliseconds retryInterval{1000};
        std::chrono::milliseconds checkpointInterval{1000};
        // A batch that nobody waits for is held this long, so that the
        // entries of the turns that follow join its transaction. A wait for
        // it (an order id handed out) ends the hold at once.
        std::chrono::milliseconds groupDelay{25};
        int removeChunk = 5000;  // entries removed per transaction by the retention sweep and the bound
        // The size bound: past it the oldest days before today go, one at a
        // time (entries only, never those of a kind kept as state). 0: none.
        std::int64_t maxBytes = 2048LL * 1024 * 1024;
        // How often the writer looks at the size, at most (after a commit).
        std::chrono::milliseconds sizeCheckInterval{10000};
    };
    // Lines for the message log; always called on the program's thread.
    using LogSink = std::function<void(const std::string& text, bool highlight)>;

    Journal(Options options, LogSink log);
    // Writes what is still waiting, then stops the writer.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens the journal (a damaged one is moved aside and a new one begun),
    // fills `restored` with the rows of `target` (the TWS, "host:port") last
    // changed since `restoreSinceUs`, those of earlier days of this program's
    // orders still pending, and the order-id high-water mark, and
    // starts the writer, which first removes what is older than the days
    // kept. False when the journal cannot be used now (said in the log); the
    // writer then keeps trying.
    bool Start(std::int64_t restoreSinceUs, const std::string& target, RestoredState& restored);

    // --- the program's thread ---
    void Add(JournalEntry entry);
    void AddRowChange(RowChange change);
    // An order id handed out; the high-water mark rises with the next batch.
    void NoteOrderId(int orderId);
    // Hands what was collected to the writer and says in the log what the
    // writer reported. Called at the end of every turn of the event loop.
    void EndTurn();
    // EndTurn, then waits until the writer has committed everything handed
    // over, at most `timeout`. False on timeout, and at once while the
    // journal cannot be written or has not yet caught up with a wait that
    // timed out.
    bool WaitWritten(std::chrono::milliseconds timeout);
    // The size bound (Options::maxBytes); before Start.
    void SetMaxBytes(std::int64_t maxBytes) {
        if (!started_) options_.maxBytes = maxBytes;
    }
    // Called at EndTurn after the stored rows were lost (a new journal, or
    // changes dropped while the file could not be written): the owner then
    // adds every current row again (a Clear, then one Upsert per row).
    void SetResyncHandler(std::function<void()> handler) { resync_ = std::move(handler); }

    const std::string& path() const { return options_.path; }
    // Entries and row changes committed so far (for tests and benchmarks).
    std::uint64_t committedEntries() const;

private:
    struct Batch {
        std::vector<JournalEntry> entries;
        std::vector<RowChange> rows;
    };
    enum class Trouble { None, Full, Locked, Unwritable };

    void run();
    // Writer thread: tries to (re)open the file; true when it is open.
    bool ensureOpen();
    // Writer thread: commits `batch`; on failure keeps it for the next try.
    bool commit(Batch& batch, int highest);
    void noteTrouble(Trouble trouble, const SqliteResult& result);
    void postLog(std::string text, bool highlight);
    void handleCorruption(const SqliteResult& result);
    // The writer's retention sweep: one chunk; false when nothing is left.
    bool removeOldChunk();
    // The writer's size bound: looks at the size when it is time to, and
    // removes one chunk of the oldest day while it is over. True while a
    // day is being removed.
    bool keepBound();
    // Looks at the size when it is time to; true when a day is to go.
    bool startBoundDay();
    // The checkpoint thread: the log into the database file, once a while.
    void checkpoints();

    Options options_;
    LogSink log_;
    std::function<void()> resync_;

    // The program's thread only.
    Batch collecting_;
    int highestNoted_ = 0;
    int highestSent_ = 0;

    // Shared with the writer.
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work or stop
    std::condition_variable written_;  // waiters: a commit or trouble
    Batch handed_;
    int highestHanded_ = 0;  // only grows
    std::uint64_t handedSeq_ = 0;
    std::uint64_t committedSeq_ = 0;
    std::uint64_t lateSeq_ = 0;  // the batch a wait gave up on
    std::uint64_t committedEntries_ = 0;
    bool troubled_ = false;
    bool stop_ = false;
    bool writerWaiting_ = false;
    bool waitedFor_ = false;  // WaitWritten wants what is handed over now
    std::uint64_t fileGeneration_ = 0;  // counts the files opened for writing
    bool resyncWanted_ = false;
    std::vector<std::pair<std::string, bool>> logLines_;
    // Set with logLines_ or resyncWanted_, so an idle EndTurn takes no lock.
    std::atomic<bool> attention_{false};

    // The writer thread only (and Start, before it runs).
    JournalStore store_;
    bool retentionDone_ = false;
    bool rowsSwept_ = false;
    std::int64_t retentionCutoffUs_ = 0;
    std::int64_t rowsCutoffUs_ = 0;
    std::vector<int> rowsKept_;  // the order rows the start brought back
    Trouble trouble_ = Trouble::None;
    int highestCommitted_ = 0;  // in the file open now
    std::chrono::steady_clock::time_point nextSizeCheck_{};
    std::optional<std::int64_t> boundDayEndUs_;  // the day being removed, while one is
    std::int64_t boundDayStartUs_ = 0;
    std::uint64_t boundRemoved_ = 0;             // entries of that day removed so far
    bool boundReachedToday_ = false;             // said once: today alone is over the bound
    std::uint64_t droppedEntries_ = 0;
    bool started_ = false;
    std::thread writer_;
    std::thread checkpointer_;
    std::condition_variable checkpointWake_;  // the checkpointer: stop
};

}  // namespace ordrelay
