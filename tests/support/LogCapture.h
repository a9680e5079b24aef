/*
 * LogCapture.h - collects the debug log lines of the given packages in
 * memory while alive.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Log.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : packages_(packages), stream_(open_memstream(&text_, &size_)) {
        Log::SetOutput(stream_);
        Log::ActivatePackage(packages_);
    }
    ~LogCapture() {
        Log::DeactivatePackage(packages_);
        Log::SetOutput(nullptr);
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
    uint32_t packages_;
    char* text_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};
