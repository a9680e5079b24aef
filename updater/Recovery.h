/*
 * Recovery.h - the steps of recovery through a processor's boot ROM that
 * Updater::Get_Fingerprint and Updater::Recover_Firmware are made of: the
 * chip's fingerprint from an LPC17xx ISP boot ROM, or from the recovery
 * loader written into an i.MX RT1050 through its serial download protocol;
 * the LPC flash programmed through ISP; the i.MX firmware moved through the
 * running recovery loader with the upgrade protocol.
 *
 * A port is a serial device path, or "USB" for the i.MX boot ROM on USB HID.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/UpdaterDisplay.h"
#include "common/aDefs.h"
#include "firmware/BirdFile.h"
#include "updater/Fingerprint.h"

class Updater;

/* Recovery chip kinds, as Get_Fingerprint records them. */
constexpr uint8_t CHIP_KIND_IMX = 1;
constexpr uint8_t CHIP_KIND_LPC = 2;

/* The port name of the i.MX boot ROM on USB HID. */
constexpr char RECOVERY_USB_PORT[] = "USB";
/* The baud rate recovery uses when none is given. */
constexpr uint32_t RECOVERY_BAUD = 115200;
/* System entity option holding the chip's unique identifier (sub-indexes 0 to 3). */
constexpr uint8_t systemUniqueIdentifier = 39;

/* Why the port cannot be used, empty when it can: an empty name, a path
 * that does not open, or one that is not a terminal. Opening never waits. */
std::string _serial_port_problem(const std::string& port);

/* The four words of the LPC17xx ISP "N" command; false when no LPC boot ROM
 * answers on the port. */
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint);

/* Starts the recovery loader of the device's image (the default recovery
 * image for serial 0) through the i.MX boot ROM on the port and reads the
 * chip's unique identifier from it; reset restarts the device afterwards. */
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& firmwareFile, Fingerprint& fingerprint,
                          bool reset);

/* Writes the file's loader blocks through the i.MX boot ROM and jumps to
 * the loader: 0; aErrNotReady when the boot ROM's transport does not open;
 * aErrConnection when a block or the jump did not go through. */
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                               const std::string& port);

/* Erases the LPC17xx flash and writes the file's firmware blocks (already
 * descrambled) through ISP, then restarts the chip. A file whose blocks the
 * chip cannot take is refused before anything is erased. */
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                           uint32_t baud);

/* Moves the firmware into the running i.MX recovery loader on USB (serial
 * 0xDEADDEAD or the device's) with the upgrade protocol. */
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file, uint32_t serial,
                           bool ueiBytesLoad);
