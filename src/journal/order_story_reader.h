// The story of one order as the journal on disk holds it (what `ordrelay
// journal --order N` prints), read on a thread of its own with its own
// read-only connection: a slow disk or a long story never holds up the
// program's thread, and the writer goes on meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordrelay {

// The journal's lines of one order, oldest first; at most `maxLines`.
std::vector<std::string> ReadOrderStory(const std::string& journalPath, int orderId, std::size_t maxLines);

class OrderStoryReader {
public:
    struct Story {
        bool busy = false;  // too many reads waiting: nothing was read
        std::vector<std::string> lines;
    };
    using Answer = std::function<void(Story)>;

    static constexpr std::size_t MAX_WAITING = 16;
    static constexpr std::size_t MAX_LINES = 2000;

    explicit OrderStoryReader(std::string journalPath);
    // Answers nothing more; waits for the read under way.
    ~OrderStoryReader();
    OrderStoryReader(const OrderStoryReader&) = delete;
    OrderStoryReader& operator=(const OrderStoryReader&) = delete;

    // Any thread. `answer` is called once, on the reader's thread; at once,
    // on the caller's, with `busy` when MAX_WAITING reads wait already.
    void read(int orderId, Answer answer);

private:
    void run();

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<int, Answer>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ordrelay
