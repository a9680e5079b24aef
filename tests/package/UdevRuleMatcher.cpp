/*
 * Applies a udev rules text to one described device: the text is joined into logical lines, each
 * line is parsed into key{attribute} op "value" terms, and the match terms are checked against the
 * device before the assignment terms are collected into a UdevOutcome. Match keys on the device
 * itself are tested one by one. ATTRS, SUBSYSTEMS and KERNELS terms are gathered and must all hold
 * together on a single level of the parent chain. A taken GOTO skips every rule until the LABEL
 * with its value. The first line that does not parse, or the first unknown key, stops the run with
 * error set, and what was gathered before it is kept.
 */
#include "tests/package/UdevRuleMatcher.h"

#include <fnmatch.h>

#include <optional>
#include <regex>
#include <sstream>

namespace qctest {

namespace {

// One clause of a rule; attribute stays empty when the key has no braces.
struct Term {
    std::string key, attribute, op, value;
};

// line is the number of the first physical line of the logical line.
struct Rule {
    int line = 0;
    std::vector<Term> terms;
};

/* Lines joined at trailing backslashes; comments and blank lines dropped. */
std::vector<std::pair<int, std::string>> sLogicalLines(const std::string& text) {
    std::vector<std::pair<int, std::string>> lines;
    std::stringstream in(text);
    std::string pending;
    int number = 0, start = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (pending.empty()) start = number;
        // The backslash is dropped and the next physical line is appended to the same logical
        // line.
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        pending += line;
        // Leading blanks are stripped, and lines that are empty or start with # are dropped after
        // joining.
        size_t first = pending.find_first_not_of(" \t");
        if (first != std::string::npos && pending[first] != '#')
            lines.emplace_back(start, pending.substr(first));
        pending.clear();
    }
    return lines;
}

std::optional<Rule> sParse(int number, const std::string& text, std::string& error) {
    // Each match consumes one term plus its trailing comma or the end of the text. The value must
    // be double quoted and cannot contain a quote. The two-character operators are tried before
    // "=".
    static const std::regex term(
        R"re(^\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    Rule rule{number, {}};
    std::string rest = text;
    std::smatch m;
    while (!rest.empty() && std::regex_search(rest, m, term)) {
        rule.terms.push_back({m[1], m[2], m[3], m[4]});
        rest = m.suffix();
    }
    // Leftover text is an error, and so is a line with no terms. For example, in KERNEL=="x"
    // SUBSYSTEM=="y" the comma is missing, so no term matches and the whole line fails.
    if (!rest.empty() || rule.terms.empty()) {
        error = "line " + std::to_string(number) + " does not parse: " + text;
        return std::nullopt;
    }
    return rule;
}

/* udev's patterns: alternatives split at "|", each a shell glob. */
bool sMatches(const std::string& pattern, const std::string* value) {
    // A missing attribute or property never matches, so an "==" term on it fails while a "!=" term
    // holds.
    if (!value) return false;
    std::stringstream in(pattern);
    // fnmatch runs with no flags, so wildcards also match "/" and a leading dot.
    for (std::string alternative; std::getline(in, alternative, '|');) {
        if (fnmatch(alternative.c_str(), value->c_str(), 0) == 0) return true;
    }
    // An empty pattern yields no alternative from getline, so it matches only an empty value.
    return pattern.empty() && value->empty();
}

const std::string* sFind(const std::map<std::string, std::string>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// "==" needs a match; the only other operator that reaches here is "!=", which needs no match.
bool sTest(const Term& t, const std::string* value) { return sMatches(t.value, value) == (t.op == "=="); }

/* ATTRS, SUBSYSTEMS and KERNELS must all hold on one device of the chain. */
bool sParentsMatch(const std::vector<const Term*>& terms, const UdevDevice& device) {
    if (terms.empty()) return true;
    // The walk starts at chain[0], the device itself, so the parent keys can also be satisfied by
    // the device's own level.
    for (const UdevLevel& level : device.chain) {
        bool all = true;
        for (const Term* t : terms) {
            // KERNELS is the remaining case and compares against the level's sysname.
            const std::string* value = t->key == "ATTRS"        ? sFind(level.attributes, t->attribute)
                                       : t->key == "SUBSYSTEMS" ? &level.subsystem
                                                                : &level.sysname;
            all = all && sTest(*t, value);
        }
        if (all) return true;
    }
    return false;
}

/* Whether the rule's conditions hold; error set for a key it cannot judge. */
bool sConditionsHold(const Rule& rule, const UdevDevice& device, const std::string& action,
                     std::string& error) {
    // The chain must hold at least the device's own level.
    const UdevLevel& self = device.chain.front();
    std::vector<const Term*> parents;
    bool holds = true;
    for (const Term& t : rule.terms) {
        // Assignment terms are left for ApplyUdevRules once the rule holds.
        if (t.op != "==" && t.op != "!=") continue;
        if (t.key == "ATTRS" || t.key == "SUBSYSTEMS" || t.key == "KERNELS") {
            parents.push_back(&t);
        } else if (t.key == "ACTION") {
            holds = holds && sTest(t, &action);
        } else if (t.key == "SUBSYSTEM") {
            holds = holds && sTest(t, &self.subsystem);
        } else if (t.key == "KERNEL") {
            holds = holds && sTest(t, &self.sysname);
        } else if (t.key == "ENV") {
            holds = holds && sTest(t, sFind(device.properties, t.attribute));
        } else if (t.key == "ATTR") {
            holds = holds && sTest(t, sFind(self.attributes, t.attribute));
        } else {
            // Evaluation goes on after an unknown key; the caller sees error and stops.
            error = "line " + std::to_string(rule.line) + ": the matcher does not know " + t.key;
        }
    }
    return holds && sParentsMatch(parents, device);
}

}  // namespace

UdevOutcome ApplyUdevRules(const std::string& rules, const UdevDevice& device, const std::string& action) {
    UdevOutcome outcome;
    // skipTo holds the label of the last taken GOTO; while it is set, every rule that is not a
    // LABEL is skipped.
    std::string skipTo;
    for (const auto& [number, text] : sLogicalLines(rules)) {
        std::optional<Rule> rule = sParse(number, text, outcome.error);
        if (!rule) return outcome;
        const Term& first = rule->terms.front();
        // A line whose first term is LABEL is never evaluated. It only ends a skip when its value
        // equals skipTo.
        if (first.key == "LABEL") {
            if (first.value == skipTo) skipTo.clear();
            continue;
        }
        if (!skipTo.empty()) continue;
        bool holds = sConditionsHold(*rule, device, action, outcome.error);
        if (!outcome.error.empty()) return outcome;
        if (!holds) continue;
        // The line is recorded before its assignments are applied.
        outcome.lines.push_back(number);
        for (const Term& t : rule->terms) {
            if (t.op == "==" || t.op == "!=") continue;
            // TAG is accepted only with "+=", while MODE and GROUP take any assignment operator. A
            // later matching rule overwrites an earlier mode or group.
            if (t.key == "TAG" && t.op == "+=") {
                outcome.tags.insert(t.value);
            } else if (t.key == "MODE") {
                outcome.mode = t.value;
            } else if (t.key == "GROUP") {
                outcome.group = t.value;
            } else if (t.key == "GOTO") {
                // The GOTO affects the following lines only; the rest of this rule's assignments
                // still apply.
                skipTo = t.value;
            } else {
                outcome.error =
                    "line " + std::to_string(number) + ": the matcher does not know " + t.key + t.op;
                return outcome;
            }
        }
    }
    // A GOTO whose label never appeared after it is reported here.
    if (!skipTo.empty()) outcome.error = "GOTO without its LABEL: " + skipTo;
    return outcome;
}

}  // namespace qctest
