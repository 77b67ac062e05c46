// The journal's two costs: how many entries per second it keeps up with,
// sustained, and how long a start takes with a journal of 1,000,000 entries.
//
// Appends: the program's thread adds what one PlaceOrder leaves (the call,
// the request, TWS's open order and status, two rows) and ends the turn, over
// and over; the writer thread commits batch after batch. Figures: entries
// per second until the last is on disk, and the program thread's own cost
// per entry beside a baseline that builds the same entries into a vector.
//
// Waited: what a PlaceOrder's reply waits for, the call's own entries (the
// call and its request, two rows, the id) handed over and committed, one
// order after another, beside a baseline of one 4 KiB pwrite(2) to a file
// in the same folder (the least an append to a file on that disk costs).
//
// Start: Journal::Start (open, read today's rows back, start the writer) on
// a journal of N entries beside the same on an empty journal.
//
//   journal_bench [--orders N] [--entries N]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_store.h"

namespace {

using namespace ordrelay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: the program thread's own cost, whatever
// else the machine runs.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

JournalEntry entry(EntryKind kind, int orderId, const char* name, std::string detail) {
    JournalEntry e;
    e.timeUs = JournalNowUs();
    e.kind = kind;
    e.orderId = orderId;
    e.name = name;
    e.detail = std::move(detail);
    return e;
}

// What one PlaceOrder leaves in the journal: four entries and two rows.
void onePlaceOrder(int id, std::vector<JournalEntry>& entries, std::vector<RowChange>& rows) {
    const std::string ids = std::to_string(id);
    JournalEntry call = entry(EntryKind::Call, id, "PlaceOrder",
                              "Ticker=IBM Action=BUY Quantity=100 Type=LMT LimitPrice=95.5 StopPrice=0 "
                              "TimeInForce=DAY TransmitFlag=true");
    call.outcome = ids;
    call.caller = ":1.42";
    call.pid = 4242;
    entries.push_back(std::move(call));
    const std::string order =
        "symbol=IBM secType=STK exchange=SMART currency=USD action=BUY totalQuantity=100 orderType=LMT "
        "lmtPrice=95.5 auxPrice=0 tif=DAY account=DU1234567 transmit=true";
    entries.push_back(entry(EntryKind::Request, id, "placeOrder", order));
    entries.push_back(entry(EntryKind::Tws, id, "openOrder", order + " state=Submitted"));
    entries.push_back(entry(EntryKind::Tws, id, "orderStatus",
                            "status=Submitted filled=0 remaining=100 avgFillPrice=0 lastFillPrice=0 permId=1 "
                            "clientId=0"));
    for (JournalTable table : {JournalTable::PendingOrders, JournalTable::Executions}) {
        RowChange r;
        r.table = table;
        r.orderId = id;
        r.timeUs = JournalNowUs();
        r.position = id;
        r.inserted = true;
        r.cells = {ids, "BUY", "Submitted", "LMT", "IBM", "100", "95.5", "0", "SMART", "DAY", "STK", "", "", "", "",
                   "", "", "", "", "DU1234567"};
        rows.push_back(std::move(r));
    }
}

struct Folder {
    std::filesystem::path path;
    Folder() {
        char pattern[] = "/tmp/ordrelay-journal-bench-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Journal::Options optionsFor(const std::filesystem::path& file) {
    Journal::Options o;
    o.path = file.string();
    o.daysKept = 0;  // the start is timed without the retention sweep's deletions
    return o;
}

void quiet(const std::string&, bool) {}

void appends(int orders) {
    Folder dir;
    // Baseline: the same entries built into vectors, nothing else.
    double c0 = threadSeconds();
    std::size_t built = 0;
    for (int i = 0; i < orders; ++i) {
        std::vector<JournalEntry> e;
        std::vector<RowChange> r;
        onePlaceOrder(1000 + i, e, r);
        built += e.size() + r.size();
    }
    const double baseline = threadSeconds() - c0;

    Journal journal(optionsFor(dir.path / "journal.sqlite3"), quiet);
    RestoredState restored;
    if (!journal.Start(0, "", restored)) {
        std::fprintf(stderr, "journal_bench: cannot open a journal in %s\n", dir.path.c_str());
        std::exit(1);
    }
    const auto t0 = Clock::now();
    c0 = threadSeconds();
    for (int i = 0; i < orders; ++i) {
        std::vector<JournalEntry> e;
        std::vector<RowChange> r;
        onePlaceOrder(1000 + i, e, r);
        for (auto& x : e) journal.Add(std::move(x));
        for (auto& x : r) journal.AddRowChange(std::move(x));
        journal.NoteOrderId(1000 + i);
        journal.EndTurn();
    }
    const double produced = threadSeconds() - c0;
    while (!journal.WaitWritten(60s)) {
    }
    const double total = secondsSince(t0);
    const double perEntryNs = produced / static_cast<double>(built) * 1e9;
    const double baselineNs = baseline / static_cast<double>(built) * 1e9;
    std::printf("journal_bench: appends, %d PlaceOrders (%zu entries and rows), one turn each\n", orders, built);
    std::printf("  %-52s %10.0f per second\n", "sustained, until the last is on disk", built / total);
    std::printf("  %-52s %10.0f ns\n", "program thread CPU per entry: build, Add, EndTurn", perEntryNs);
    std::printf("  %-52s %10.0f ns\n", "baseline: CPU to build the entry into a vector", baselineNs);
    std::printf("  %-52s %10.2f\n", "ratio program thread / baseline", perEntryNs / baselineNs);
}

void waited(int orders) {
    Folder dir;
    Journal journal(optionsFor(dir.path / "journal.sqlite3"), quiet);
    RestoredState restored;
    if (!journal.Start(0, "", restored)) {
        std::fprintf(stderr, "journal_bench: cannot open a journal in %s\n", dir.path.c_str());
        std::exit(1);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> waits;
    for (int i = 0; i < orders; ++i) {
        std::vector<JournalEntry> e;
        std::vector<RowChange> r;
        onePlaceOrder(1000 + i, e, r);
        e.resize(2);  // TWS's answers come later, in turns nobody waits for
        const auto t0 = Clock::now();
        for (auto& x : e) journal.Add(std::move(x));
        for (auto& x : r) journal.AddRowChange(std::move(x));
        journal.NoteOrderId(1000 + i);
        journal.WaitWritten(1s);
        waits.push_back(secondsSince(t0) * 1e6);
    }
    const std::string file = (dir.path / "baseline").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<double> writes;
    const std::string page(4096, 'x');
    for (int i = 0; fd >= 0 && i < orders; ++i) {
        const auto t0 = Clock::now();
        if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 256) * 4096) < 0) break;
        writes.push_back(secondsSince(t0) * 1e6);
    }
    if (fd >= 0) ::close(fd);
    const double w = median(waits), b = median(writes);
    std::printf("journal_bench: waited, %d PlaceOrders one after another, each waiting for its id on disk\n", orders);
    std::printf("  %-52s %10.1f us\n", "hand over and commit, median", w);
    std::printf("  %-52s %10.1f us\n", "baseline: one 4 KiB pwrite, median", b);
    std::printf("  %-52s %10.2f\n", "ratio", b > 0 ? w / b : 0.0);
}

double timeStart(const std::filesystem::path& file, std::size_t& rows) {
    const auto t0 = Clock::now();
    Journal journal(optionsFor(file), quiet);
    RestoredState restored;
    journal.Start(LocalMidnightUs(JournalNowUs()), "", restored);
    const double seconds = secondsSince(t0);
    rows = restored.pendingOrders.size() + restored.executions.size();
    return seconds;
}

double medianStart(const std::filesystem::path& file, std::size_t& rows) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) t.push_back(timeStart(file, rows));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void startUp(int entries) {
    Folder dir;
    const auto big = dir.path / "big.sqlite3";
    const auto empty = dir.path / "empty.sqlite3";
    {
        JournalStore store;
        JournalStore emptyStore;
        if (store.openForWriting(big.string(), 1000).status != JournalStore::OpenStatus::Ok ||
            emptyStore.openForWriting(empty.string(), 1000).status != JournalStore::OpenStatus::Ok) {
            std::fprintf(stderr, "journal_bench: cannot make %s\n", big.c_str());
            std::exit(1);
        }
        // Spread over the last 29 days; the orders of today leave 200 rows.
        const std::int64_t now = JournalNowUs();
        const std::int64_t span = 29LL * 86400 * 1000000;
        const int perOrder = 4;
        const int orders = entries / perOrder;
        std::vector<JournalEntry> e;
        std::vector<RowChange> r;
        for (int i = 0; i < orders; ++i) {
            onePlaceOrder(1000 + i, e, r);
            for (std::size_t k = e.size() - perOrder; k < e.size(); ++k)
                e[k].timeUs = now - span + span / orders * i;
            const bool today = i >= orders - 100;
            if (!today) r.clear();
            if (e.size() >= 20000 || i + 1 == orders) {
                store.append(e, r, 1000 + i);
                e.clear();
                r.clear();
            }
        }
    }
    std::size_t rows = 0, noRows = 0;
    const double bigStart = medianStart(big, rows);
    const double emptyStart = medianStart(empty, noRows);
    std::printf("journal_bench: start, journal of %d entries (%.0f MB), %zu rows of today\n", entries,
                std::filesystem::file_size(big) / 1e6, rows);
    std::printf("  %-52s %10.2f ms\n", "Journal::Start with that journal (median of 5)", bigStart * 1e3);
    std::printf("  %-52s %10.2f ms\n", "baseline: the same with an empty journal", emptyStart * 1e3);
    std::printf("  %-52s %10.2f\n", "ratio", bigStart / emptyStart);
}

}  // namespace

int main(int argc, char** argv) {
    int orders = 50000;
    int entries = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--orders") == 0) orders = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::max(4, std::atoi(argv[i + 1]));
    }
    appends(orders);
    waited(std::min(orders, 5000));
    startUp(entries);
    return 0;
}
