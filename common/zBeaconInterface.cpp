#include "common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/aDebug.h"

namespace {

struct BeaconSetting {
    std::timed_mutex _interfaceLock;
    std::atomic<std::thread::id> owner{};
    std::mutex textLock;  // each single read or write of the texts, never held long
    std::string _backupInterface;
};

BeaconSetting& sSetting() {
    static BeaconSetting setting;
    return setting;
}

bool sHeldHere() { return sSetting().owner.load() == std::this_thread::get_id(); }

bool sLock() {
    BeaconSetting& s = sSetting();
    if (sHeldHere()) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: this thread holds the lock already\n");
        return false;
    }
    if (!s._interfaceLock.try_lock_for(std::chrono::milliseconds(zBEACON_LOCK_WAIT_MS))) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: lock not obtained in %d ms\n", zBEACON_LOCK_WAIT_MS);
        return false;
    }
    s.owner = std::this_thread::get_id();
    aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: locked\n");
    return true;
}

bool sUnlock() {
    BeaconSetting& s = sSetting();
    if (!sHeldHere()) {
        aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: unlock without the lock\n");
        return false;
    }
    s.owner = std::thread::id();
    s._interfaceLock.unlock();
    aDEBUG_PRINTF(aDEBUG_BEACON, "zBeaconInterface: unlocked\n");
    return true;
}

/* CZMQ frees its old text when a new one is set: reads and writes happen under textLock. */
std::string sCurrentLocked() {
    const char* text = zsys_interface();
    return text ? text : "";
}

void sSet(const char* text) {
    std::lock_guard<std::mutex> guard(sSetting().textLock);
    zsys_set_interface(text);
}

}  // namespace

bool zBeaconInterface_isValid(const char* text) {
    in_addr address;
    return text && (text[0] == '\0' || strcmp(text, "*") == 0 || inet_pton(AF_INET, text, &address) == 1);
}

bool zBeaconInterface_setAndLock(const char* text) {
    if (!zBeaconInterface_isValid(text) || !sLock()) return false;
    sSet(text);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!zBeaconInterface_isValid(text) || !sLock()) return false;
    BeaconSetting& s = sSetting();
    {
        std::lock_guard<std::mutex> guard(s.textLock);
        if (s._backupInterface.capacity() < zBEACON_BACKUP_CAPACITY) {
            s._backupInterface.reserve(zBEACON_BACKUP_CAPACITY);
        }
        s._backupInterface = sCurrentLocked();
    }
    sSet(text);
    return true;
}

bool zBeaconInterface_unlock() { return sUnlock(); }

bool zBeaconInterface_restoreAndUnlock() {
    if (sHeldHere()) sSet(zBeaconInterface_getBackup().c_str());
    return sUnlock();
}

std::string zBeaconInterface_get() {
    std::lock_guard<std::mutex> guard(sSetting().textLock);
    return sCurrentLocked();
}

std::string zBeaconInterface_getBackup() {
    std::lock_guard<std::mutex> guard(sSetting().textLock);
    return sSetting()._backupInterface;
}

std::optional<std::string> zBeaconInterface_getAndLock() {
    if (!sLock()) return std::nullopt;
    return zBeaconInterface_get();
}

std::optional<std::string> zBeaconInterface_getBackupAndLock() {
    if (!sLock()) return std::nullopt;
    return zBeaconInterface_getBackup();
}
