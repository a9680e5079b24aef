/*
 * LogCapture.h - the debug log of chosen packages, kept in memory while
 * alive; the log's output and mask are put back afterwards.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qctest {

class LogCapture {
public:
    explicit LogCapture(uint32_t packages);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text();

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_ = nullptr;
    uint32_t savedMask_;
    FILE* savedOutput_;
};

}  // namespace qctest
