// The listeners of one source (a page, the desk state), told in the order
// they were added. A listener may add or remove listeners, itself included,
// while it is being told: one removed is not told again, not even later in
// the same round; one added waits for the next change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ordrelay {

template <typename Listener>
class ListenerList {
public:
    // Not owned; remove one before it dies. Adding one twice keeps one entry.
    void add(Listener* listener) {
        if (listener && std::find(items_.begin(), items_.end(), listener) == items_.end())
            items_.push_back(listener);
    }

    void remove(Listener* listener) {
        if (!listener) return;
        auto it = std::find(items_.begin(), items_.end(), listener);
        if (it == items_.end()) return;
        if (depth_ > 0) {
            // Marked now, swept when the outermost round ends: the round's
            // indices stay valid.
            *it = nullptr;
            swept_ = true;
        } else {
            items_.erase(it);
        }
    }

    bool empty() const {
        return std::none_of(items_.begin(), items_.end(), [](Listener* l) { return l != nullptr; });
    }

    template <typename Tell>
    void notify(Tell&& tell) {
        Round round(*this);
        const std::size_t count = items_.size();  // listeners added meanwhile wait
        for (std::size_t i = 0; i < count; ++i) {
            if (Listener* l = items_[i]) tell(*l);
        }
    }

private:
    struct Round {
        explicit Round(ListenerList& list) : list_(list) { ++list_.depth_; }
        ~Round() {
            if (--list_.depth_ == 0 && list_.swept_) {
                list_.items_.erase(std::remove(list_.items_.begin(), list_.items_.end(), nullptr),
                                   list_.items_.end());
                list_.swept_ = false;
            }
        }
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;
        ListenerList& list_;
    };

    std::vector<Listener*> items_;
    int depth_ = 0;
    bool swept_ = false;
};

}  // namespace ordrelay
