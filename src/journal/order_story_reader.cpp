/*
 * Turns the journal command's printed output for one order into lines, and serves such reads on
 * one worker thread. ReadOrderStory runs RunJournalCommand into a memory stream and splits what it
 * wrote; OrderStoryReader queues (order id, answer) pairs under a mutex, the worker takes them
 * oldest first and answers each outside the lock, and stopping leaves queued requests unanswered.
 */
#include "journal/order_story_reader.h"

#include <cstdio>
#include <cstdlib>

#include "journal/journal_reader.h"

namespace ordrelay {

std::vector<std::string> ReadOrderStory(const std::string& journalPath, int orderId, std::size_t maxLines) {
    std::vector<std::string> lines;
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    if (!out) return lines;
    JournalCommand command;
    command.orderId = orderId;
    command.path = journalPath;
    // Its complaints (no journal yet) are an empty story here.
    std::FILE* err = std::fopen("/dev/null", "w");
    // When /dev/null cannot be opened, complaints go into the same stream and become lines of the
    // story.
    RunJournalCommand(command, out, err ? err : out);
    if (err) std::fclose(err);
    std::fclose(out);
    // The buffer and size are final only after fclose(out); a null buffer yields an empty string.
    const std::string all(text ? text : "", size);
    std::free(text);
    for (std::size_t at = 0; at < all.size() && lines.size() < maxLines;) {
        auto nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        // Empty lines are skipped and a last line without a newline is kept: "a\n\nb" gives "a"
        // and "b".
        if (nl > at) lines.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

OrderStoryReader::OrderStoryReader(std::string journalPath) : path_(std::move(journalPath)) {
    thread_ = std::thread([this] { run(); });
}

OrderStoryReader::~OrderStoryReader() {
    std::deque<std::pair<int, Answer>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued requests leave the queue under the lock and are destroyed when the destructor
        // ends, their answers never called.
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    thread_.join();
}

void OrderStoryReader::read(int orderId, Answer answer) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && waiting_.size() < MAX_WAITING) {
            waiting_.emplace_back(orderId, std::move(answer));
            wake_.notify_one();
            return;
        }
    }
    // A refused request is answered here, on the caller's thread, whether the reader is stopping
    // or the queue is full.
    answer(Story{true, {}});
}

void OrderStoryReader::run() {
    for (;;) {
        std::pair<int, Answer> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The answer runs without the lock held, so it may call read again without deadlock.
        next.second(Story{false, ReadOrderStory(path_, next.first, MAX_LINES)});
    }
}

}  // namespace ordrelay
