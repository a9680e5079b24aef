/*
 * aLogger.h - a thread that calls a record writer over and over while it
 * runs, to drain records (such as a link's packet debug log) into a file
 * opened for appending, unbuffered. The writer sets the pace: it returns
 * aErrNone when it wrote a record and anything else when none was waiting,
 * after a short pause of its own.
 *
 * On its way out the thread writes what is still waiting, for up to
 * aLOGGER_DRAIN_MS, so that a disable loses nothing recorded before it.
 * The logger owns its thread and joins it on disable and destroy.
 */
#pragma once

#include <cstdint>

#include "common/aDefs.h"
#include "common/aFile.h"

constexpr uint16_t aLOGGER_CHECK = 0xDEED;
constexpr uint32_t aLOGGER_DRAIN_MS = 1000;

typedef struct aLoggerRecord* aLoggerRef;
typedef aErr (*aLoggerWriteProc)(aFileRef file, uint32_t argument);

/* A stopped logger; none without memory or when the file cannot be opened for appending. */
aLoggerRef aLogger_Create(uint32_t argument, aLoggerWriteProc writer, const char* path);

/* Starts the thread (running already: success); aErrResource when it cannot start. */
aErr aLogger_Enable(aLoggerRef logger);
/* Stops the thread and waits for it. From the writer itself: success, and
 * the logger runs on. aErrUnknown when the wait fails. */
aErr aLogger_Disable(aLoggerRef logger);
/* Disables, closes the file and frees the logger; an invalid logger is
 * success. A failed disable leaves the logger and returns its error; from
 * the writer itself, which cannot wait for its own end, aErrBusy. */
aErr aLogger_Destroy(aLoggerRef& logger);
