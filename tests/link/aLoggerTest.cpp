/*
 * Runs the background logger against a test-owned Source and checks the file it writes. The logger
 * calls WriteOne over and over; WriteOne reaches the test's state only through gSource, and the
 * fixture points gSource at its Source before any logger exists. The tests check that Disable
 * keeps writing until nothing is pending, that a Disable from inside the writer returns aErrNone
 * while the writer keeps running, that a Destroy from inside is refused with aErrBusy, and that
 * unusable arguments are refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "common/aLogger.h"
#include "common/aTime.h"
#include "tests/support/Wait.h"

namespace {

using qctest::WaitFor;

/* Records waiting to be written, and what the writer did. */
struct Source {
    // Records the writer still has to produce; tests raise it and WriteOne lowers it by one per
    // record.
    std::atomic<int> pending{0};
    // Counts every call, idle ones included, so a count that stops rising shows that the writer
    // thread has stopped.
    std::atomic<int> calls{0};
    // Also the sequence number printed in each line, so the n-th record written carries n,
    // counting from 0.
    std::atomic<int> written{0};
    // One-shot requests: exchange(false) in WriteOne clears each flag, so the inside call happens
    // on exactly one callback.
    std::atomic<bool> disableFromInside{false};
    std::atomic<bool> destroyFromInside{false};
    // Starts at aErrUnknown so that waits for aErrNone or aErrBusy succeed only after an inside
    // call has returned.
    std::atomic<aErr> insideResult{aErrUnknown};
    aLoggerRef logger = nullptr;
};

Source* gSource = nullptr;

// When nothing is pending it sleeps 2 ms and returns aErrNotFound; otherwise it writes one line
// "record <argument> <count>" and returns aErrNone. The first test expects Disable to return only
// after all pending records are written.
aErr WriteOne(aFileRef file, uint32_t argument) {
    Source* s = gSource;
    s->calls++;
    if (s->disableFromInside.exchange(false)) s->insideResult = aLogger_Disable(s->logger);
    if (s->destroyFromInside.exchange(false)) {
        aLoggerRef self = s->logger;
        s->insideResult = aLogger_Destroy(self);
    }
    if (s->pending == 0) {
        // The sleep keeps an idle writer from spinning.
        aTime_MSSleep(2);
        return aErrNotFound;
    }
    s->pending--;
    aFile_Printf(file, "record %u %d\n", argument, s->written++);
    return aErrNone;
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp fills in the XXXXXX and creates the file; the descriptor is closed at once
        // because the logger opens the file by its path.
        char name[] = "/tmp/qc-logger-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        gSource = &source;
    }
    void TearDown() override {
        // Destroy accepts a null handle and returns aErrNone, so tests that never created a logger
        // still tear down.
        aLogger_Destroy(source.logger);
        unlink(path.c_str());
        gSource = nullptr;
    }
    std::string contents() {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    Source source;
    std::string path;
};

TEST_F(Logger, WritesWhileRunningAndEverythingLeftWhenDisabled) {
    {
        std::ofstream before(path);
        before << "earlier\n";
    }
    source.logger = aLogger_Create(7, WriteOne, path.c_str());
    ASSERT_NE(source.logger, nullptr);
    ASSERT_EQ(aLogger_Enable(source.logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(source.logger), aErrNone);  // running already
    source.pending = 3;
    ASSERT_TRUE(WaitFor([&] { return source.written == 3; }));
    // 500 more records are queued just before Disable; 3 + 500 = 503 written shows that Disable
    // waited for all of them.
    source.pending = 500;
    ASSERT_EQ(aLogger_Disable(source.logger), aErrNone);
    EXPECT_EQ(source.written, 503);
    std::string text = contents();
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(text.rfind("earlier\nrecord 7 0\nrecord 7 1\n", 0), 0u);  // appended, unbuffered
    EXPECT_NE(text.find("record 7 502\n"), std::string::npos);
    int calls = source.calls;
    // An idle writer calls about every 2 ms, so 20 ms with no new call means the thread has
    // stopped.
    aTime_MSSleep(20);
    EXPECT_EQ(source.calls, calls);  // stopped
    EXPECT_EQ(aLogger_Disable(source.logger), aErrNone);
    ASSERT_EQ(aLogger_Enable(source.logger), aErrNone);
    EXPECT_TRUE(WaitFor([&] { return source.calls > calls; }));
}

TEST_F(Logger, DisableFromTheWriterIsIgnoredAndDestroyRefused) {
    source.logger = aLogger_Create(1, WriteOne, path.c_str());
    ASSERT_NE(source.logger, nullptr);
    ASSERT_EQ(aLogger_Enable(source.logger), aErrNone);
    source.disableFromInside = true;
    ASSERT_TRUE(WaitFor([&] { return source.insideResult == aErrNone; }));
    int calls = source.calls;
    // More than three further calls show that the inside Disable did not stop the writer.
    EXPECT_TRUE(WaitFor([&] { return source.calls > calls + 3; }));  // runs on
    source.destroyFromInside = true;
    ASSERT_TRUE(WaitFor([&] { return source.insideResult == aErrBusy; }));
    calls = source.calls;
    EXPECT_TRUE(WaitFor([&] { return source.calls > calls + 3; }));
    ASSERT_EQ(aLogger_Destroy(source.logger), aErrNone);
    EXPECT_EQ(source.logger, nullptr);
}

TEST_F(Logger, RefusesWhatItCannotUse) {
    // Create fails for a path it cannot open, a null path, or a null writer; null handles give
    // aErrParam except in Destroy.
    EXPECT_EQ(aLogger_Create(0, WriteOne, "/nonexistent-dir/qc.log"), nullptr);
    EXPECT_EQ(aLogger_Create(0, WriteOne, nullptr), nullptr);
    EXPECT_EQ(aLogger_Create(0, nullptr, path.c_str()), nullptr);
    aLoggerRef none = nullptr;
    EXPECT_EQ(aLogger_Enable(none), aErrParam);
    EXPECT_EQ(aLogger_Disable(none), aErrParam);
    EXPECT_EQ(aLogger_Destroy(none), aErrNone);
}

}  // namespace
