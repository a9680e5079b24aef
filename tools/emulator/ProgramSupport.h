/*
 * ProgramSupport.h - what the emulator programs share: stop signals taken
 * by one waiting thread, and a command run beside the emulation whose exit
 * status becomes the program's.
 */
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace emulator {

/* Blocks SIGINT and SIGTERM in this thread and the threads it makes from
 * now on, so that only WaitForStopSignal takes them; call it first. */
sigset_t BlockStopSignals();
void WaitForStopSignal(const sigset_t& signals);

/* Runs the command (a null-terminated argument vector) with the signals
 * unblocked, in this environment or the given one, and waits for it: its
 * exit status, 128 + the signal that ended it, or 127 when it cannot start. */
int RunCommand(char** command, const std::vector<std::string>* environment = nullptr);

}  // namespace emulator
