/*
 * Lets threads take turns changing CZMQ's process-wide interface setting. A caller takes a lock, a
 * flag with its owning thread, which it keeps across calls. While holding it, the caller sets or
 * reads the interface, with or without a backup. The same thread then unlocks, either leaving the
 * value or restoring the backup. The guard mutex is held only within each call, so another
 * thread's sLock waits on the condition variable, for up to zBEACON_LOCK_WAIT_MS, rather than on a
 * held mutex.
 */
#include "common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/aDebug.h"

namespace {

/* The lock is a flag with its owner rather than a mutex held across calls,
 * so that a release by the wrong thread is refused instead of undefined. */
struct BeaconSetting {
    std::mutex guard;  // the fields below and CZMQ's text, each time briefly
    std::condition_variable released;
    bool _interfaceLock = false;
    // A default-constructed id means no thread holds the lock.
    std::thread::id owner;
    std::string _backupInterface;
};

// One setting for the whole process, created on first use.
BeaconSetting& sSetting() {
    static BeaconSetting setting;
    return setting;
}

bool sLock() {
    BeaconSetting& s = sSetting();
    std::unique_lock<std::mutex> guard(s.guard);
    // A second lock from the holding thread is refused at once; waiting would only run out the
    // time-out, since nothing else would release it.
    if (s._interfaceLock && s.owner == std::this_thread::get_id()) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: this thread holds the lock already\n");
        return false;
    }
    // Woken by notify_all in sUnlock; the predicate is checked again under the guard, and a
    // time-out gives false with the lock untouched.
    if (!s.released.wait_for(guard, std::chrono::milliseconds(zBEACON_LOCK_WAIT_MS),
                             [&] { return !s._interfaceLock; })) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: lock not obtained in %d ms\n", zBEACON_LOCK_WAIT_MS);
        return false;
    }
    s._interfaceLock = true;
    s.owner = std::this_thread::get_id();
    aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: locked\n");
    return true;
}

/* Sets the backup back first when asked; false without the lock. */
bool sUnlock(bool restore) {
    BeaconSetting& s = sSetting();
    std::lock_guard<std::mutex> guard(s.guard);
    // Only the thread that locked may unlock, so a stray call cannot free another thread's lock.
    if (!s._interfaceLock || s.owner != std::this_thread::get_id()) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: unlock without the lock\n");
        return false;
    }
    if (restore) zsys_set_interface(s._backupInterface.c_str());
    s._interfaceLock = false;
    s.owner = std::thread::id();
    s.released.notify_all();
    aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: unlocked\n");
    return true;
}

/* CZMQ frees its old text when a new one is set: reads and writes happen under the guard. */
std::string sCurrentLocked() {
    // The text is copied into a std::string while the guard is held, before a later set can free
    // it; null becomes an empty string.
    const char* text = zsys_interface();
    return text ? text : "";
}

void sSet(const char* text, bool backup) {
    BeaconSetting& s = sSetting();
    std::lock_guard<std::mutex> guard(s.guard);
    if (backup) {
        // The capacity is reserved once and kept by later assignments.
        if (s._backupInterface.capacity() < zBEACON_BACKUP_CAPACITY) {
            s._backupInterface.reserve(zBEACON_BACKUP_CAPACITY);
        }
        // The backup is read under the same guard as the new setting, so no other set can slip in
        // between the two.
        s._backupInterface = sCurrentLocked();
    }
    zsys_set_interface(text);
}

}  // namespace

bool zBeaconInterface_isValid(const char* text) {
    in_addr address;
    // Accepts an empty text, "*", or a dotted IPv4 address that inet_pton parses.
    return text && (text[0] == '\0' || strcmp(text, "*") == 0 || inet_pton(AF_INET, text, &address) == 1);
}

bool zBeaconInterface_setAndLock(const char* text) {
    // Invalid text is refused before the lock is taken, so a refused call leaves no lock held.
    if (!zBeaconInterface_isValid(text) || !sLock()) return false;
    sSet(text, false);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!zBeaconInterface_isValid(text) || !sLock()) return false;
    sSet(text, true);
    return true;
}

bool zBeaconInterface_unlock() { return sUnlock(false); }

bool zBeaconInterface_restoreAndUnlock() { return sUnlock(true); }

std::string zBeaconInterface_get() {
    std::lock_guard<std::mutex> guard(sSetting().guard);
    return sCurrentLocked();
}

std::string zBeaconInterface_getBackup() {
    std::lock_guard<std::mutex> guard(sSetting().guard);
    return sSetting()._backupInterface;
}

std::optional<std::string> zBeaconInterface_getAndLock() {
    // On success the lock stays held, and the caller must later call one of the unlock functions
    // from this same thread.
    if (!sLock()) return std::nullopt;
    return zBeaconInterface_get();
}

std::optional<std::string> zBeaconInterface_getBackupAndLock() {
    if (!sLock()) return std::nullopt;
    return zBeaconInterface_getBackup();
}
