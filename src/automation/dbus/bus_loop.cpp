#include "automation/dbus/bus_loop.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace ordrelay {

namespace {

std::uint64_t monotonicUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

BusLoop::BusLoop(sd_bus* bus, std::function<void(int)> lost) : bus_(bus), lost_(std::move(lost)) {
    const int fd = sd_bus_get_fd(bus_);
    readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] { pump(); });
    writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writable_->setEnabled(false);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, [this] { pump(); });
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { pump(); });
}

BusLoop::~BusLoop() = default;

void BusLoop::detach() {
    // Only quieted here: this may run inside their own signals.
    readable_->setEnabled(false);
    writable_->setEnabled(false);
    timer_->stop();
    armedDeadline_ = 0;
    bus_ = nullptr;
}

void BusLoop::pump() {
    if (!bus_) return;
    if (pumping_) {
        // A nested event loop inside a call: the outer pump reads on when the
        // call returns. Until then the socket must not wake this loop again.
        readable_->setEnabled(false);
        writable_->setEnabled(false);
        return;
    }
    pumping_ = true;
    // A bounded batch per turn, so a flood of calls cannot starve the window;
    // what is left wakes the next turn (the socket stays readable, or the
    // library's queue makes its timeout "now").
    int r = 1;
    for (int batch = 0; batch < 64 && r > 0 && bus_; ++batch) r = sd_bus_process(bus_, nullptr);
    pumping_ = false;
    if (!bus_) return;
    if (r < 0) {
        lost_(r);
        return;
    }
    rearm();
}

void BusLoop::outputQueued() {
    if (!pumping_) rearm();
}

void BusLoop::rearm() {
    if (!bus_) return;
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        lost_(events);
        return;
    }
    readable_->setEnabled(true);
    writable_->setEnabled((events & POLLOUT) != 0);

    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadline) < 0) deadline = UINT64_MAX;
    if (deadline == UINT64_MAX) {
        timer_->stop();
        return;
    }
    if (deadline == armedDeadline_ && timer_->isActive()) return;
    armedDeadline_ = deadline;
    const std::uint64_t now = monotonicUsec();
    const std::uint64_t ms = deadline > now ? (deadline - now + 999) / 1000 : 0;
    timer_->start(static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX)));
}

}  // namespace ordrelay
