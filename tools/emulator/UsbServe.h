/*
 * UsbServe.h - the emulator program's command: run under the program while
 * its devices are served. With emulated USB devices the command gets
 * $UMOCKDEV_DIR (set in this process by the testbed) and the umockdev
 * preload in LD_PRELOAD, so the real libusb in it finds them; ASan builds
 * are told to accept the preload ahead of their runtime.
 */
#pragma once

namespace emulator {

/* command: a null-terminated argument vector. Returns the exit status for
 * the program: the command's, 127 when it cannot be run, 128 + signal. */
int RunCommand(char** command, bool withTestbed);

}  // namespace emulator
