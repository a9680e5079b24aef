/*
 * JsonFields.h - the fields of the emulator's JSON files: numbers as JSON
 * numbers or as text (decimal or 0x hexadecimal) within the field's range,
 * texts and flags. Each reader leaves the field alone when the key is
 * missing and says which key was bad.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/emulator/DeviceIdentity.h"

namespace emulator {

inline bool JsonNumber(const nlohmann::json& value, uint64_t max, uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return out <= max;
    }
    return value.is_string() && ParseNumber(value.get<std::string>(), max, out);
}

inline bool JsonBad(const char* key, std::string& error) {
    error = std::string("bad value for \"") + key + "\"";
    return false;
}

/* Any value the field's type holds. */
template <typename T>
bool JsonField(const nlohmann::json& object, const char* key, T& field, std::string& error) {
    if (!object.contains(key)) return true;
    uint64_t value = 0;
    if (!JsonNumber(object[key], static_cast<T>(~T{0}), value)) return JsonBad(key, error);
    field = static_cast<T>(value);
    return true;
}

inline bool JsonText(const nlohmann::json& object, const char* key, std::string& field, std::string& error) {
    if (!object.contains(key)) return true;
    if (!object[key].is_string()) return JsonBad(key, error);
    field = object[key].get<std::string>();
    return true;
}

inline bool JsonFlag(const nlohmann::json& object, const char* key, bool& field, std::string& error) {
    if (!object.contains(key)) return true;
    if (!object[key].is_boolean()) return JsonBad(key, error);
    field = object[key].get<bool>();
    return true;
}

}  // namespace emulator
