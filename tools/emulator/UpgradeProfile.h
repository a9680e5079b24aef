/*
 * UpgradeProfile.h - how an emulated device takes a firmware update: its
 * loader's answers and restarts, and the faults it is made to show.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

enum class UpgradeStep : uint8_t { Init, Prepare, Data, DataUei, Sum, Write, Load, Reboot, Count };

enum class UpgradeFault : uint8_t {
    NoReply,   // carried out, but the answer is lost
    Refuse,    // INIT: a 5-byte answer; PREPARE, SUM, WRITE, LOAD: status 1; DATA: 0 accepted;
               // DATA_UEI: an error answer; REBOOT: not carried out. Nothing changes.
    WrongSum,  // SUM: the answered sum is one too high
    DropLink,  // the request is lost as the device leaves the bus; it comes back after a while
    Vanish,    // carried out unanswered, then the device leaves the bus for good
    Ignore,    // not carried out and not answered
    Late,      // carried out, answered after the host stopped waiting: the device is busy that long
};

/* The nth request of the step (1: the first) and count - 1 after it meet the fault. */
struct UpgradeFaultPlan {
    UpgradeStep step = UpgradeStep::Init;
    unsigned nth = 1;
    UpgradeFault fault = UpgradeFault::NoReply;
    unsigned count = 1;
};

struct UpgradeProfile {
    uint32_t loadBase = 0x20000000;        // INIT's answer; loader blocks lie at or above it
    uint16_t blockSize = 4096;             // what PREPARE announces (0 too, for tests)
    bool ueiData = true;                   // takes chunks as option 10 byte runs
    bool reenumerateOnLoad = false;        // LOAD: leaves the bus unanswered and comes back
    uint32_t loadAwayMs = 300;             // how long a re-enumerating LOAD keeps it away
    uint32_t rebootAwayMs = 300;           // how long REBOOT keeps it away
    uint32_t replyDelayMs = 0;             // a slow device: every answer leaves this much later
    std::vector<UpgradeFaultPlan> faults;  // counted from the device's start
};

/* "STEP:N:KIND[:COUNT]": STEP init, prepare, data, data-uei, sum, write, load
 * or reboot; KIND no-reply, refuse, wrong-sum, drop-link, vanish, ignore or
 * late. False for anything else. */
bool ParseUpgradeFault(const std::string& text, UpgradeFaultPlan& plan);

}  // namespace emulator
