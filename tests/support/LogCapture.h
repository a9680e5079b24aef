/*
 * LogCapture.h - collects the debug log lines of the given packages in
 * memory while alive; the log's output and packages are put back as they
 * were, so captures nest.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Log.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t packages)
        : savedMask_(Log::package_bitmask), savedOutput_(Log::fh), stream_(open_memstream(&text_, &size_)) {
        Log::SetOutput(stream_);
        Log::ActivatePackage(packages);
    }
    ~LogCapture() {
        Log::package_bitmask = savedMask_;
        Log::SetOutput(savedOutput_);
        fclose(stream_);
        free(text_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        fflush(stream_);
        return std::string(text_, size_);
    }

private:
    uint32_t savedMask_;
    FILE* savedOutput_;
    char* text_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};
