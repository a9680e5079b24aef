/*
 * zBeaconInterface.h - the network interface of CZMQ's beacon actors: one
 * setting for the whole process, read by each actor as it starts. Whoever
 * sets it holds one lock until its actor has been created (or, for a search,
 * until the previous setting is back), so that no actor starts on an
 * interface that was meant for another.
 *
 * A valid text is a dotted-quad IPv4 address, "" (CZMQ's default) or "*"
 * (every interface); anything else is refused without taking the lock. The
 * lock is released by the thread that took it; a thread that already holds
 * it is refused, and the wait for it is bounded.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t zBEACON_BACKUP_CAPACITY = 100;
constexpr int zBEACON_LOCK_WAIT_MS = 10000;

bool zBeaconInterface_isValid(const char* text);

/* False for an invalid text or a lock not obtained in time. */
bool zBeaconInterface_setAndLock(const char* text);
/* Keeps the current setting for zBeaconInterface_restoreAndUnlock. */
bool zBeaconInterface_backupSetAndLock(const char* text);
/* False when the calling thread does not hold the lock; nothing changes then. */
bool zBeaconInterface_unlock();
bool zBeaconInterface_restoreAndUnlock();

std::string zBeaconInterface_get();
std::string zBeaconInterface_getBackup();
/* Nothing when the lock was not obtained. */
std::optional<std::string> zBeaconInterface_getAndLock();
std::optional<std::string> zBeaconInterface_getBackupAndLock();
