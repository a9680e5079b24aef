/*
 * Runs a device's bus departures and returns on a worker thread. restart() queues timed leave and
 * back events under lock_, and run() waits on wake_ until the earliest is due, then calls the
 * matching callback with the lock released. busy_ covers the time from taking an event off the
 * queue until its callback returns, so idle() stays false during that time.
 */
#include "tools/emulator/BusRestarter.h"

#include <algorithm>
#include <chrono>

namespace emulator {

namespace {

int64_t sNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// thread_ is the last member, so the callbacks, the lock and the queue already exist when run()
// starts on the new thread.
BusRestarter::BusRestarter(std::function<void()> leave, std::function<void()> back)
    : leave_(std::move(leave)), back_(std::move(back)), thread_([this] { run(); }) {}

// run() checks stopping_ before each event, so events still queued are dropped rather than carried
// out.
BusRestarter::~BusRestarter() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BusRestarter::restart(uint32_t awayMs, bool comeBack) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        int64_t now = sNowMs();
        events_.push_back({now, true});
        if (comeBack) events_.push_back({now + awayMs, false});
        // The sort is stable, so with awayMs 0 the leave stays ahead of its return, and events due
        // at the same time keep the order they were queued in.
        std::stable_sort(events_.begin(), events_.end(),
                         [](const Event& a, const Event& b) { return a.dueMs < b.dueMs; });
    }
    wake_.notify_all();
}

UpgradeEntity::RestartHandler BusRestarter::handler() {
    return [this](uint32_t awayMs, bool comeBack) { restart(awayMs, comeBack); };
}

bool BusRestarter::idle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.empty() && !busy_;
}

// Each wait ends in continue so the loop looks again at the queue front: a restart() may have
// queued an earlier event, or the wake may be spurious.
void BusRestarter::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (events_.empty()) {
            wake_.wait(guard);
            continue;
        }
        int64_t wait = events_.front().dueMs - sNowMs();
        if (wait > 0) {
            wake_.wait_for(guard, std::chrono::milliseconds(wait));
            continue;
        }
        Event event = events_.front();
        events_.erase(events_.begin());
        busy_ = true;
        // The callback runs unlocked so restart() and idle() do not block on it; it may itself
        // drive the transport for a long time.
        guard.unlock();
        (event.leave ? leave_ : back_)();
        guard.lock();
        busy_ = false;
    }
}

// Both callbacks hold transport by reference, so the transport has to outlive the returned
// restarter.
std::unique_ptr<BusRestarter> TcpRestarts(TcpTransport& transport) {
    return std::make_unique<BusRestarter>([&transport] { transport.setOffline(true); },
                                          [&transport] { transport.setOffline(false); });
}

}  // namespace emulator
