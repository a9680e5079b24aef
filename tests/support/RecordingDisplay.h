/*
 * RecordingDisplay.h - a display that keeps the lines an operation shows:
 * information as it is, errors with "error: " in front.
 */
#pragma once

#include <string>
#include <vector>

#include "common/UpdaterDisplay.h"

namespace qctest {

class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, char const*) override {}
    void update_spinner(bool, char const*) override {}
    void info_message(char const* text) override { lines.push_back(text); }
    void error_message(char const* text) override { lines.push_back(std::string("error: ") + text); }

    std::vector<std::string> lines;
};

}  // namespace qctest
