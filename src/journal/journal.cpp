/*
 * Records journal entries and row changes in an SQLite store through three threads. The program's
 * thread gathers work in `collecting_` without a lock, and `EndTurn` moves it under `mutex_` into
 * `handed_`. The writer thread (`run`) takes `handed_` as one batch, commits it with the lock
 * released, and in idle time removes entries past the retention cutoff and whole old days while
 * the file is over its size bound. A checkpoint thread uses its own connection. Failed writes put
 * the batch back and retry at `retryInterval`; overflow drops it and asks the program to resync
 * its rows. Lines meant for the log are queued in `logLines_` and written out by the program's
 * thread. `Start` must come first: until it succeeds, every other call does nothing.
 */
#include "journal/journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "desk/wall_clock.h"

namespace ordrelay {

namespace {

template <typename T>
void appendMoved(std::vector<T>& to, std::vector<T>& from) {
    // Swapping into an empty target avoids moving each element. In both cases `from` ends up
    // empty, which callers rely on.
    if (to.empty()) {
        to.swap(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

// The folder of the journal, created private to the user where it is new.
void makeFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return;
    // Parents get default permissions; only the journal's own folder is made 0700, and an existing
    // folder is left as it is.
    std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
}

constexpr std::int64_t US_PER_DAY = 86400LL * 1000000LL;

}  // namespace

std::int64_t JournalNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               wall_clock::Now().time_since_epoch())
        .count();
}

std::int64_t LocalMidnightUs(std::int64_t timeUs) {
    const std::time_t seconds = static_cast<std::time_t>(timeUs / 1000000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // -1 lets `mktime` choose whether daylight saving applies at that midnight.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000;
}

Journal::Journal(Options options, LogSink log) : options_(std::move(options)), log_(std::move(log)) {}

Journal::~Journal() {
    if (!started_) return;
    // Hands over whatever the last turn collected, so the writer's final pass commits it.
    EndTurn();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // `stop_` is set under the lock so both threads see it before they wait again; the writer
        // does one last pass and then exits.
        stop_ = true;
    }
    wake_.notify_all();
    checkpointWake_.notify_all();
    writer_.join();
    checkpointer_.join();
}

bool Journal::Start(std::int64_t restoreSinceUs, const std::string& target, RestoredState& restored) {
    restored = RestoredState();
    // `restored` is reset before this check, so a second call also returns with nothing restored.
    if (started_) return false;
    makeFolder(options_.path);
    JournalStore::OpenOutcome outcome = store_.openForWriting(options_.path, options_.openBusyTimeoutMs);
    SqliteResult restoreResult;
    if (outcome.status == JournalStore::OpenStatus::Ok) {
        restoreResult = store_.restore(restoreSinceUs, target, restored);
        // Damage found while reading back is handled like damage found on opening; half-read state
        // is discarded.
        if (JournalStore::isCorruption(restoreResult)) {
            outcome = {JournalStore::OpenStatus::Corrupt, restoreResult};
            restored = RestoredState();
        }
    }
    if (outcome.status == JournalStore::OpenStatus::Corrupt) {
        handleCorruption(outcome.sqlite);
        // When a fresh file could be opened after the damaged one was moved aside, the outcome is
        // reset to the default.
        outcome = store_.isOpen() ? JournalStore::OpenOutcome{} : outcome;
    }
    if (outcome.status == JournalStore::OpenStatus::Newer) {
        log_("Journal: " + options_.path + " was written by a newer version of Ordrelay; no journal is kept", true);
        // `started_` stays false, so the threads are not started and every later call is a no-op.
        store_.close();
        return false;
    }
    bool usable = store_.isOpen();
    if (!usable) {
        // The threads still start: the writer keeps retrying to open the file, and once it
        // succeeds a resync re-adds the rows.
        noteTrouble(Trouble::Unwritable, outcome.sqlite);
        troubled_ = true;
        resyncWanted_ = true;
    } else if (!restoreResult.ok()) {
        log_("Journal: cannot read the tables back from " + options_.path + " (" + restoreResult.message + ")", true);
    }
    // The lines the opening produced, now, while nothing else runs.
    for (auto& [text, highlight] : logLines_) log_(text, highlight);
    logLines_.clear();

    if (usable) store_.setBusyTimeout(options_.writeBusyTimeoutMs);
    // For example, `daysKept` 7 puts the cutoff at now minus 7 × 86,400,000,000 µs; with 0 or less
    // the cutoff stays unset and no entries expire.
    if (options_.daysKept > 0) retentionCutoffUs_ = JournalNowUs() - options_.daysKept * US_PER_DAY;
    rowsCutoffUs_ = restoreSinceUs;
    // The rows brought back stay stored, whatever their day, until the orders finish.
    rowsKept_.clear();
    for (const RestoredRow& row : restored.pendingOrders) rowsKept_.push_back(row.orderId);
    started_ = true;
    writer_ = std::thread([this] { run(); });
    checkpointer_ = std::thread([this] { checkpoints(); });
    return usable;
}

// --- the program's thread ---

void Journal::Add(JournalEntry entry) {
    // Called only on the program's thread; `collecting_` is never touched by the writer, so no
    // lock is taken.
    if (started_) collecting_.entries.push_back(std::move(entry));
}

void Journal::AddRowChange(RowChange change) {
    if (started_) collecting_.rows.push_back(std::move(change));
}

void Journal::NoteOrderId(int orderId) { highestNoted_ = std::max(highestNoted_, orderId); }

void Journal::EndTurn() {
    if (!started_) return;
    std::vector<std::pair<std::string, bool>> lines;
    bool resync = false;
    for (int round = 0; round < 2; ++round) {
        // The highest order id is handed over only when it has grown since the last hand-over.
        bool handOver = !collecting_.entries.empty() || !collecting_.rows.empty() || highestNoted_ > highestSent_;
        // Fast path: with nothing to hand over and no attention flag, the lock is never taken.
        if (!handOver && round == 0 && !attention_.load(std::memory_order_acquire)) return;
        bool wakeWriter = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (handOver) {
                appendMoved(handed_.entries, collecting_.entries);
                appendMoved(handed_.rows, collecting_.rows);
                highestHanded_ = std::max(highestHanded_, highestNoted_);
                highestSent_ = highestNoted_;
                ++handedSeq_;
                // A busy writer looks for more when its commit is done.
                wakeWriter = writerWaiting_;
            }
            if (round == 0) {
                lines.swap(logLines_);
                // A resync is not run while the file is failing, because its rows would only pile
                // up; it stays wanted until writing works again.
                resync = resyncWanted_ && !troubled_;
                if (resync) resyncWanted_ = false;
                // The flag stays raised only while a resync is still pending.
                attention_.store(resyncWanted_, std::memory_order_release);
            }
        }
        if (wakeWriter) wake_.notify_one();
        if (round == 0) {
            // Log lines are written outside the lock, so the log sink never blocks the writer.
            for (auto& [text, highlight] : lines) log_(text, highlight);
            if (!resync || !resync_) break;
            resync_();  // adds the rows again; handed over in the second round
        }
    }
}

bool Journal::WaitWritten(std::chrono::milliseconds timeout) {
    if (!started_) return false;
    EndTurn();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for everything handed over up to this call, including what `EndTurn` just moved.
    const std::uint64_t target = handedSeq_;
    if (committedSeq_ >= target) return true;
    // While the file cannot be written, and after a wait that timed out
    // until the writer has caught up, nobody waits: one slow spell of the
    // disk costs one timeout, not one per call.
    if (troubled_ || committedSeq_ < lateSeq_) return false;
    // Tells the writer to skip its group delay and commit now.
    waitedFor_ = true;
    wake_.notify_one();
    if (written_.wait_for(lock, timeout, [&] { return committedSeq_ >= target || troubled_; }))
        return committedSeq_ >= target;
    // After a timeout, later calls return at once until `committedSeq_` reaches this sequence.
    lateSeq_ = target;
    return false;
}

std::uint64_t Journal::committedEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return committedEntries_;
}

// --- the writer thread ---

void Journal::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextTry = std::chrono::steady_clock::now();
    for (;;) {
        // Idle work is a retention sweep still to finish, or an oversized day still being removed.
        const bool idleWork = (!retentionDone_ || boundDayEndUs_) && !troubled_;
        const bool waiting = !handed_.entries.empty() || !handed_.rows.empty() || highestHanded_ > highestCommitted_;
        if (!stop_ && !waiting && !idleWork) {
            writerWaiting_ = true;
            wake_.wait(lock);
            writerWaiting_ = false;
            continue;
        }
        if (troubled_ && !stop_) {
            // Try again at most once per interval, whatever arrives meanwhile.
            if (wake_.wait_until(lock, nextTry, [&] { return stop_; })) continue;
        } else if (waiting && !stop_ && !waitedFor_ && options_.groupDelay.count() > 0) {
            // One transaction for the next turns too, unless someone waits.
            wake_.wait_for(lock, options_.groupDelay, [&] { return waitedFor_ || stop_; });
        }
        waitedFor_ = false;
        Batch batch;
        batch.entries.swap(handed_.entries);
        batch.rows.swap(handed_.rows);
        // Taken under the lock with the batch, so sequence, mark and batch match what is
        // committed.
        const int highest = highestHanded_;
        const std::uint64_t seq = handedSeq_;
        const bool stopping = stop_;
        const bool hasWork = !batch.entries.empty() || !batch.rows.empty() || highest > highestCommitted_;
        lock.unlock();

        bool ok = true;
        // The mark is written when it rose, not with every batch.
        if (hasWork) ok = ensureOpen() && commit(batch, highest > highestCommitted_ ? highest : 0);
        else if (!store_.isOpen()) ok = ensureOpen();  // nothing to write, but the file must be there
        const bool more = ok && !stopping && !retentionDone_ && store_.isOpen() && removeOldChunk();
        // Retention counts as done only on an open file, so a sweep skipped for lack of a file is
        // tried later.
        if (ok && !more) retentionDone_ = retentionDone_ || store_.isOpen();
        // Size bounding starts only after the retention sweep has finished.
        if (ok && !more && !stopping && retentionDone_ && store_.isOpen()) keepBound();

        lock.lock();
        if (ok) {
            if (hasWork) {
                committedSeq_ = std::max(committedSeq_, seq);
                committedEntries_ += batch.entries.size() + batch.rows.size();
                highestCommitted_ = std::max(highestCommitted_, highest);
            }
            if (troubled_) {
                troubled_ = false;
                std::string line = "Journal: writing again";
                // Only dropped entries are counted; dropped row changes are replaced by the
                // resync.
                if (droppedEntries_ > 0) line += "; " + std::to_string(droppedEntries_) + " entries could not be kept";
                logLines_.emplace_back(line, false);
                droppedEntries_ = 0;
                trouble_ = Trouble::None;
                attention_.store(true, std::memory_order_release);
            }
        } else {
            // Keep what failed, ahead of what came since, within bounds.
            appendMoved(batch.entries, handed_.entries);
            appendMoved(batch.rows, handed_.rows);
            handed_.entries.swap(batch.entries);
            handed_.rows.swap(batch.rows);
            // For example, with `maxWaiting` 1000, 600 failed plus 500 new items give 1100, so all
            // of them are dropped.
            if (handed_.entries.size() + handed_.rows.size() > options_.maxWaiting) {
                droppedEntries_ += handed_.entries.size();
                handed_.entries.clear();
                handed_.rows.clear();
                resyncWanted_ = true;  // the stored rows missed changes
            }
            if (!logLines_.empty()) attention_.store(true, std::memory_order_release);
            troubled_ = true;
            nextTry = std::chrono::steady_clock::now() + options_.retryInterval;
        }
        // Also wakes waiters on failure, since `troubled_` ends their wait.
        written_.notify_all();
        if (stopping) break;
    }
}

bool Journal::ensureOpen() {
    if (store_.isOpen()) return true;
    JournalStore::OpenOutcome outcome = store_.openForWriting(options_.path, options_.writeBusyTimeoutMs);
    if (outcome.status == JournalStore::OpenStatus::Corrupt) handleCorruption(outcome.sqlite);
    if (!store_.isOpen()) {
        noteTrouble(Trouble::Unwritable, outcome.sqlite);
        return false;
    }
    // Zeroing the mark makes the next commit write the highest order id into the new file.
    highestCommitted_ = 0;  // a new file has no mark yet
    std::lock_guard<std::mutex> lock(mutex_);
    resyncWanted_ = true;
    // The new generation tells the checkpoint thread to open its own connection again.
    ++fileGeneration_;
    attention_.store(true, std::memory_order_release);
    return true;
}

bool Journal::commit(Batch& batch, int highest) {
    SqliteResult r = store_.append(batch.entries, batch.rows, highest);
    if (JournalStore::isCorruption(r)) {
        handleCorruption(r);
        // Retried once, on the fresh file, when the damaged one could be replaced.
        if (store_.isOpen()) r = store_.append(batch.entries, batch.rows, highest);
    }
    if (r.ok()) return true;
    switch (r.primary()) {
        // A full or locked file keeps its connection open; any other error closes it.
        case SQLITE_FULL: noteTrouble(Trouble::Full, r); break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: noteTrouble(Trouble::Locked, r); break;
        default:
            noteTrouble(Trouble::Unwritable, r);
            store_.close();  // opened again on the next try (the file may have been replaced)
            break;
    }
    return false;
}

void Journal::noteTrouble(Trouble trouble, const SqliteResult& result) {
    // `trouble_` returns to None only when a write succeeds.
    if (trouble_ != Trouble::None) return;  // one line per spell of trouble
    trouble_ = trouble;
    std::string line = "Journal: ";
    switch (trouble) {
        case Trouble::Full: line += "the disk is full, entries are not being kept (" + options_.path + ")"; break;
        case Trouble::Locked:
            line += options_.path + " is locked by another program, entries are not being kept";
            break;
        default:
            line += "cannot write " + options_.path + " (" +
                    (result.message.empty() ? std::string("unknown error") : result.message) +
                    "), entries are not being kept";
            break;
    }
    postLog(line + "; trading goes on", true);
}

// Takes `mutex_`, so it must not be called while that lock is held.
void Journal::postLog(std::string text, bool highlight) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLines_.emplace_back(std::move(text), highlight);
    attention_.store(true, std::memory_order_release);
}

void Journal::handleCorruption(const SqliteResult& result) {
    store_.close();
    std::string error;
    const std::string aside = JournalStore::moveAside(options_.path, &error);
    if (aside.empty()) {
        postLog("Journal: " + options_.path + " is damaged (" + result.message + ") and cannot be moved aside (" +
                    error + "); entries are not being kept",
                true);
        return;
    }
    const JournalStore::OpenOutcome outcome = store_.openForWriting(options_.path, options_.writeBusyTimeoutMs);
    if (outcome.status != JournalStore::OpenStatus::Ok) {
        postLog("Journal: " + options_.path + " was damaged (" + result.message + "), moved aside as " + aside +
                    "; a new journal cannot be begun (" + outcome.sqlite.message + ")",
                true);
        return;
    }
    postLog("Journal: " + options_.path + " was damaged (" + result.message + "); moved aside as " + aside +
                ", a new journal begun",
            true);
    // As in `ensureOpen`: the new file gets a fresh mark, a resync and a new generation.
    highestCommitted_ = 0;  // a new file has no mark yet
    std::lock_guard<std::mutex> lock(mutex_);
    resyncWanted_ = true;
    ++fileGeneration_;
}

void Journal::checkpoints() {
    JournalStore store;
    std::uint64_t done = 0;
    std::uint64_t generation = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        checkpointWake_.wait_for(lock, options_.checkpointInterval, [&] { return stop_; });
        // Skips a round in which nothing new was committed.
        if (stop_ || committedSeq_ == done) continue;
        done = committedSeq_;
        // A new file (the damaged one moved aside): its own connection anew.
        if (generation != fileGeneration_) store.close();
        generation = fileGeneration_;
        lock.unlock();
        // A failure here costs only a longer log; the writer says what is wrong with the file.
        if (!store.checkpoint(options_.path, options_.writeBusyTimeoutMs).ok()) store.close();
        lock.lock();
    }
}

bool Journal::startBoundDay() {
    const auto now = std::chrono::steady_clock::now();
    // The file size is checked at most once per `sizeCheckInterval`.
    if (now < nextSizeCheck_) return false;
    nextSizeCheck_ = now + options_.sizeCheckInterval;
    const std::int64_t used = store_.usedBytes();
    if (used < 0 || used <= options_.maxBytes) {
        // Clearing this lets the "today alone" message appear again if the bound is exceeded
        // later.
        boundReachedToday_ = false;
        return false;
    }
    const std::int64_t today = LocalMidnightUs(JournalNowUs());
    const std::optional<std::int64_t> oldest = store_.oldestRemovableTime();
    if (!oldest || *oldest >= today) {
        // Today's entries are never removed, however large the day.
        if (!boundReachedToday_)
            postLog("Journal: " + options_.path + " is over its bound of " +
                        std::to_string(options_.maxBytes / (1024 * 1024)) +
                        " MB with today's entries alone; they are kept",
                    true);
        boundReachedToday_ = true;
        return false;
    }
    boundDayStartUs_ = LocalMidnightUs(*oldest);
    // The next midnight, whatever the length of the day (a change of clocks).
    boundDayEndUs_ = LocalMidnightUs(boundDayStartUs_ + 36LL * 3600 * 1000000);
    boundRemoved_ = 0;
    return true;
}

bool Journal::keepBound() {
    if (options_.maxBytes <= 0) return false;
    if (!boundDayEndUs_ && !startBoundDay()) return false;
    int removed = 0;
    const SqliteResult r = store_.removeEntriesBefore(*boundDayEndUs_, options_.removeChunk, removed);
    boundRemoved_ += static_cast<std::uint64_t>(removed);
    // A full chunk means the day may hold more; a short one means it is finished.
    if (r.ok() && removed >= options_.removeChunk) return true;  // more of the day next round
    boundDayEndUs_.reset();
    if (!r.ok()) return false;  // tried again at the next look
    char day[16] = "";
    const std::time_t t = static_cast<std::time_t>(boundDayStartUs_ / 1000000);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    postLog("Journal: " + options_.path + " is over its bound of " + std::to_string(options_.maxBytes / (1024 * 1024)) +
                " MB; the oldest day's entries (" + day + ", " + std::to_string(boundRemoved_) + ") were removed",
            false);
    // Still over? The next day, at once.
    nextSizeCheck_ = std::chrono::steady_clock::time_point{};
    return startBoundDay();
}

bool Journal::removeOldChunk() {
    // Row pruning runs once per start: rows older than the restore point go, except those of the
    // still-pending orders kept in `rowsKept_`.
    if (!rowsSwept_) {
        rowsSwept_ = true;
        store_.removeRowsBefore(rowsCutoffUs_, rowsKept_);
    }
    if (retentionCutoffUs_ <= 0) return false;
    int removed = 0;
    const SqliteResult r = store_.removeEntriesBefore(retentionCutoffUs_, options_.removeChunk, removed);
    // True only when a full chunk was removed, so the caller comes back for more.
    return r.ok() && removed >= options_.removeChunk;
}

}  // namespace ordrelay
