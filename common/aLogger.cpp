/*
 * Runs a logger's writer on a thread of its own until it is disabled, then keeps calling it for up
 * to aLOGGER_DRAIN_MS while it still reports a written record. Create opens the file and fills the
 * record. Enable starts the thread under the control mutex. Disable clears running and joins the
 * thread, and Destroy disables, then closes and frees.
 */
#include "common/aLogger.h"

#include <atomic>
#include <mutex>
#include <new>

#include "common/aThread.h"
#include "common/aTime.h"

struct aLoggerRecord {
    uint16_t check;
    uint32_t argument;
    aLoggerWriteProc writer;
    aFileRef file;
    std::mutex control;  // enable, disable and destroy one at a time
    aThreadRef thread = nullptr;
    // Atomic because the writer thread reads it on every turn of its loop while Enable and Disable
    // set it from other threads.
    std::atomic<bool> running{false};
};

namespace {

/* The logger whose writer this thread runs, if any. */
thread_local aLoggerRef tRunningLogger = nullptr;

bool sValid(aLoggerRef logger) { return logger && logger->check == aLOGGER_CHECK; }

bool sOnOwnThread(aLoggerRef logger) { return tRunningLogger == logger; }

void* sRunLog(void* arg) {
    auto logger = static_cast<aLoggerRef>(arg);
    tRunningLogger = logger;
    while (logger->running) logger->writer(logger->file, logger->argument);
    // The deadline is fixed once, so a writer that keeps reporting records still stops after
    // aLOGGER_DRAIN_MS; the first result other than aErrNone ends the drain sooner.
    uint64_t until = aTime_GetMonotonicMS() + aLOGGER_DRAIN_MS;
    while (aTime_GetMonotonicMS() < until && logger->writer(logger->file, logger->argument) == aErrNone) {
    }
    tRunningLogger = nullptr;
    return nullptr;
}

}  // namespace

aLoggerRef aLogger_Create(uint32_t argument, aLoggerWriteProc writer, const char* path) {
    if (!writer) return nullptr;
    aFileRef file = aFile_Open(path, aFileModeAppend);
    if (!file) return nullptr;
    auto* logger = new (std::nothrow) aLoggerRecord;
    // A logger whose file cannot be made unbuffered is never returned: the file is closed and the
    // record freed.
    if (!logger || aFile_SetUnbuffered(file) != aErrNone) {
        delete logger;
        aFile_Close(file);
        return nullptr;
    }
    logger->check = aLOGGER_CHECK;
    logger->argument = argument;
    logger->writer = writer;
    logger->file = file;
    return logger;
}

aErr aLogger_Enable(aLoggerRef logger) {
    if (!sValid(logger)) return aErrParam;
    std::lock_guard<std::mutex> control(logger->control);
    if (logger->running) return aErrNone;
    logger->running = true;
    logger->thread = aThread_Create(sRunLog, logger);
    if (logger->thread) return aErrNone;
    logger->running = false;
    return aErrResource;
}

aErr aLogger_Disable(aLoggerRef logger) {
    if (!sValid(logger)) return aErrParam;
    // tRunningLogger matches only on the writer's own thread, where joining would wait on itself;
    // it returns success and the logger keeps running.
    if (sOnOwnThread(logger)) return aErrNone;
    std::lock_guard<std::mutex> control(logger->control);
    logger->running = false;
    if (!logger->thread) return aErrNone;
    return aThread_Destroy(logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLoggerRef& logger) {
    aLoggerRef l = logger;
    if (!sValid(l)) return aErrNone;
    if (sOnOwnThread(l)) return aErrBusy;
    aErr err = aLogger_Disable(l);
    if (err != aErrNone) return err;
    aFile_Close(l->file);
    l->check = 0;
    delete l;
    logger = nullptr;
    return aErrNone;
}
