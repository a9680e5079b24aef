/*
 * Saves the log's package mask and output, sends log lines into a growing memory buffer while
 * alive, and restores both on destruction.
 */
#include "tests/support/LogCapture.h"

#include <cstdlib>

#include "common/Log.h"

namespace qctest {

LogCapture::LogCapture(uint32_t packages) : savedMask_(Log::package_bitmask), savedOutput_(Log::fh) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::package_bitmask = packages;
}

LogCapture::~LogCapture() {
    Log::SetOutput(savedOutput_);
    Log::package_bitmask = savedMask_;
    fclose(stream_);
    free(buffer_);
}

std::string LogCapture::text() {
    // fflush updates buffer_ and size_ to cover everything written so far.
    fflush(stream_);
    return std::string(buffer_, size_);
}

}  // namespace qctest
