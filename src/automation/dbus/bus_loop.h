// Runs an sd-bus connection on the Qt event loop of the calling thread: it
// reads and dispatches while the socket is readable, writes while the
// library has output queued, and wakes for the library's own timeouts. A
// call is read, run and answered in one turn of the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;
struct sd_bus;

namespace ordrelay {

class BusLoop {
public:
    // `bus` is not owned. `lost` is called with the negative errno when the
    // connection fails; the loop is quiet from then on.
    BusLoop(sd_bus* bus, std::function<void(int)> lost);
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Runs the connection until it has nothing more to do, then re-arms the
    // notifiers and the timer for what it waits on next.
    void pump();
    void rearm();
    // Something was queued for sending outside the loop's own turn (a call or
    // a signal of the program's): wake for writing. A pump under way does
    // that itself when it ends.
    void outputQueued();
    // Stops waking for the connection, which is about to close. Safe inside
    // the notifiers' own signals.
    void detach();

private:
    sd_bus* bus_;
    std::function<void(int)> lost_;
    bool pumping_ = false;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    std::unique_ptr<QTimer> timer_;
    std::uint64_t armedDeadline_ = 0;
};

}  // namespace ordrelay
