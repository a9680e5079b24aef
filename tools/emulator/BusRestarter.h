/*
 * BusRestarter.h - takes an emulated device off its bus and brings it back,
 * as a device does when its loader or new firmware starts. A handler asks
 * under the model's lock; the transport is driven here, on a thread of its
 * own, outside every lock of the model. The destructor drops what is still
 * pending and joins the thread.
 *
 *     BusRestarter restarts([&] { usb.unplug(); }, [&] { usb.plug(error); });
 *     model.upgrade().setRestartHandler(restarts.handler());
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/emulator/TcpTransport.h"
#include "tools/emulator/UpgradeEntity.h"

namespace emulator {

class BusRestarter {
public:
    BusRestarter(std::function<void()> leave, std::function<void()> back);
    ~BusRestarter();
    BusRestarter(const BusRestarter&) = delete;
    BusRestarter& operator=(const BusRestarter&) = delete;

    /* Leaves now; comes back awayMs later unless comeBack is false. Never waits. */
    void restart(uint32_t awayMs, bool comeBack);
    /* For UpgradeEntity::setRestartHandler; valid while this object lives. */
    UpgradeEntity::RestartHandler handler();
    /* Nothing is pending (the device is where it will stay). */
    bool idle() const;

private:
    struct Event {
        int64_t dueMs;
        bool leave;
    };

    void run();

    std::function<void()> leave_, back_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Event> events_;  // in order of due time
    bool busy_ = false;          // an event is being carried out
    bool stopping_ = false;
    std::thread thread_;
};

/* Restarts of a device on TCP: the connection drops, and new ones are
 * refused until the device is back on the same port. */
std::unique_ptr<BusRestarter> TcpRestarts(TcpTransport& transport);

}  // namespace emulator
