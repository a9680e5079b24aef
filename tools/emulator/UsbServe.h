/*
 * UsbServe.h - a command run beside emulated USB devices: with
 * $UMOCKDEV_DIR naming this process's testbed and the umockdev preload in
 * LD_PRELOAD, so that the real libusb in it finds them; ASan builds are told
 * to accept the preload ahead of their runtime.
 */
#pragma once

namespace emulator {

/* Runs the command (a null-terminated argument vector) with this process's
 * testbed in its environment and the umockdev preload loaded, unblocking
 * the signals for it; its exit status (127 when it cannot be started). */
int RunUnderTestbed(char** command);

}  // namespace emulator
