/*
 * aUpgrade.h - the sub-commands of a device's upgrade command (cmdUPGRADE,
 * 0x5F): the byte after the command byte in a request, and the second byte
 * of the reply that answers it (PREPARE, SUM and WRITE are answered by a
 * STATUS reply). DATA_UEI is not a sub-command but the option of the
 * upgrade entity that takes a chunk as one UEI byte run.
 */
#pragma once

#include <cstdint>

enum aUpgradeCommand : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};
