/*
 * Parses the text forms of an emulated device's identity: plain numbers, four-word lists, a.b.c
 * versions, and a JSON object whose keys are applied one after another onto an existing
 * DeviceIdentity. ParseVersion tries a.b.c first and falls back on ParseNumber. LoadIdentityJson
 * stops at the first bad key and leaves the identity holding whatever the keys before it set. It
 * checks the module address last, so that check also covers an address that was not in the object.
 */
#include "tools/emulator/DeviceIdentity.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/aVersion.h"
#include "tools/emulator/JsonFields.h"

namespace emulator {

using nlohmann::json;

// Hexadecimal needs 0x and at least one digit after it; "0x" alone is read in base 10, stops at
// the x and fails. Without the prefix the text is always decimal, so "010" is 10. For example,
// "0x1F" gives 31. A leading '-' is rejected, because strtoull would accept it and wrap the value
// round. value may be written even when the result is false.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value = strtoull(text.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && end && *end == '\0' && text[0] != '-' && value <= max;
}

bool ParseWords(const std::string& text, std::array<uint32_t, 4>& words) {
    std::array<uint32_t, 4> parsed{};
    size_t start = 0;
    for (size_t i = 0; i < parsed.size(); i++) {
        const size_t end = text.find(',', start);
        // A comma has to follow each of the first three words and must not follow the fourth. So
        // "1,2,3" fails when the third word finds no comma, and "1,2,3,4,5" fails when the fourth
        // word finds one.
        if ((end == std::string::npos) != (i == parsed.size() - 1)) return false;
        uint64_t word;
        if (!ParseNumber(text.substr(start, end - start), UINT32_MAX, word)) return false;
        parsed[i] = static_cast<uint32_t>(word);
        start = end + 1;
    }
    // words is assigned only after all four words are parsed, so on failure it keeps its old
    // value.
    words = parsed;
    return true;
}

bool ParseVersion(const std::string& text, uint32_t& packed) {
    unsigned major, minor, patch;
    char extra;
    // The %c only matches when something follows the third number, so "2.15.7" gives 3 and
    // "2.15.7x" gives 4, which falls through to ParseNumber and fails there.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) == 3) {
        if (major > 255 || minor > 255 || patch > 255) return false;
        packed = aVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                               static_cast<uint8_t>(patch));
        return true;
    }
    uint64_t value;
    if (!ParseNumber(text, UINT32_MAX, value)) return false;
    packed = static_cast<uint32_t>(value);
    return true;
}

bool LoadIdentityJson(const std::string& text, DeviceIdentity& identity, std::string& error) {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        error = "not a JSON object";
        return false;
    }
    if (!JsonField(object, "serialNumber", identity.serialNumber, error) ||
        !JsonField(object, "model", identity.model, error) ||
        !JsonField(object, "moduleAddress", identity.moduleAddress, error) ||
        !JsonField(object, "routerAddress", identity.routerAddress, error) ||
        !JsonField(object, "build", identity.build, error) ||
        !JsonField(object, "hardwareVersion", identity.hardwareVersion, error) ||
        !JsonField(object, "protocolFeatures", identity.protocolFeatures, error) ||
        !JsonField(object, "heartbeatMs", identity.heartbeatMs, error) ||
        !JsonField(object, "streamRateHz", identity.streamRateHz, error)) {
        return false;
    }
    if (object.contains("firmwareVersion")) {
        const json& v = object["firmwareVersion"];
        // An unsigned JSON number is taken as the packed word itself. A string may be a.b.c or a
        // plain number in text, as ParseVersion accepts both.
        bool ok = v.is_number_unsigned()
                      ? (identity.firmwareVersion = v.get<uint32_t>(), true)
                      : v.is_string() && ParseVersion(v.get<std::string>(), identity.firmwareVersion);
        if (!ok) {
            error = "bad value for \"firmwareVersion\"";
            return false;
        }
    }
    if (!JsonText(object, "name", identity.name, error)) return false;
    if (object.contains("uniqueIdentifier")) {
        const json& words = object["uniqueIdentifier"];
        uint64_t value = 0;
        if (!words.is_array() || words.size() != 4) {
            error = "\"uniqueIdentifier\" takes four words";
            return false;
        }
        // The words are stored one at a time, so a bad third word leaves the first two already
        // replaced.
        for (size_t i = 0; i < 4; i++) {
            if (!JsonNumber(words[i], UINT32_MAX, value)) {
                error = "bad value in \"uniqueIdentifier\"";
                return false;
            }
            identity.uniqueIdentifier[i] = static_cast<uint32_t>(value);
        }
    }
    // An address of 0 or an odd address is refused whatever its source, including the default.
    if (identity.moduleAddress == 0 || (identity.moduleAddress & 1)) {
        error = "the module address must be even and not 0";
        return false;
    }
    return true;
}

}  // namespace emulator
