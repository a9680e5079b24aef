/*
 * FirmwareTransfer.h - the steps of a firmware update that run against a
 * connected module: check a BIRD file against the device, move the loader
 * into it and start it, and move the firmware and reboot the device. The
 * update flow (Updater::Update_Firmware) and the recovery flow share them.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "api/Link.h"
#include "common/UpdaterDisplay.h"
#include "firmware/BirdFile.h"

/* Sends of one firmware block before the transfer gives up. */
constexpr int BLOCK_RETRIES = 5;
/* Enumerations while looking for a device that restarted into its loader. */
constexpr int CONNECT_ATTEMPTS = 15;
constexpr uint32_t CONNECT_PAUSE_MS = 1000;

/* Up to CONNECT_ATTEMPTS tries of connectOnce, CONNECT_PAUSE_MS apart, the
 * module disconnected after each failure; renewUsb: the libusb context is
 * renewed before every third, for a device that came up since it was made.
 * The last try's error when none connected. */
aErr _connect_retrying(Tarnwell::Quillcore::Module& module, bool renewUsb,
                       const std::function<aErr()>& connectOnce);

/* True when the file fits the connected device: its serial number and model. */
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file,
                        Tarnwell::Quillcore::Module& module, uint32_t serial);

/* Moves the loader blocks into the device and starts the loader; 0 on
 * success. A block that does not arrive whole ends the transfer: a loader
 * with a block missing is never started. */
aErr _transfer_loader(UpdaterDisplayInterface& display, Tarnwell::Quillcore::Module& module,
                      const BirdFile& file);

/* Moves the firmware blocks into the device (each tried up to BLOCK_RETRIES
 * times) and reboots it; 0 on success. */
aErr _transfer_firmware(UpdaterDisplayInterface& display, Tarnwell::Quillcore::Module& module,
                        const BirdFile& file, bool indirect, bool ueiBytesLoad);
