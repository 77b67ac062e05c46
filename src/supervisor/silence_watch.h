// Notices a TWS that keeps the socket open but has stopped answering. The
// protocol has no heartbeat, so after a quiet spell the watch asks for
// something TWS always answers (the current time); when nothing at all
// arrives within a grace period after that question, TWS is taken as gone.
// Pure timekeeping: the caller feeds it times and acts on its verdicts.
#pragma once

#include <chrono>
#include <optional>

namespace ordrelay {

class SilenceWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::milliseconds;

    // Quiet this long: ask. Nothing this long after the question: give up.
    static constexpr Duration QUIET{3000};
    static constexpr Duration ANSWER{5000};

    enum class Verdict { Fine, Ask, NotAnswering };

    // A connection is up (the handshake is done); it counts as heard now.
    void Start(TimePoint now);
    void Stop();
    bool Active() const { return active_; }
    // Bytes arrived from TWS.
    void Heard(TimePoint now) { lastHeard_ = now; }

    // What to do at `now`. Ask: send the question now (the watch notes it).
    // NotAnswering: give the connection up; the watch stops.
    Verdict Check(TimePoint now);
    // When Check next has something to decide (meaningful while Active).
    TimePoint NextCheck() const;

private:
    bool waitingForAnswer() const { return askedAt_ && lastHeard_ <= *askedAt_; }

    bool active_ = false;
    TimePoint lastHeard_{};
    std::optional<TimePoint> askedAt_;
};

}  // namespace ordrelay
