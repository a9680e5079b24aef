/*
 * UdevRuleMatcher.h - applies a udev rules file to one device the way udev
 * does for the keys our rules use, so the rules can be checked against the
 * emulated devices where udev's own engine cannot run. Any other key is
 * reported as an error rather than guessed at.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qctest {

/* One device of the chain from the device itself up to the root. */
struct UdevLevel {
    std::string subsystem;
    std::string sysname;
    std::map<std::string, std::string> attributes;
};

struct UdevDevice {
    std::vector<UdevLevel> chain;  // chain[0] is the device
    std::map<std::string, std::string> properties;
};

struct UdevOutcome {
    std::set<std::string> tags;
    std::string mode;
    std::string group;
    std::vector<int> lines;  // rules that matched (1-based line numbers)
    std::string error;       // a line the matcher does not understand
};

UdevOutcome ApplyUdevRules(const std::string& rules, const UdevDevice& device, const std::string& action);

}  // namespace qctest
