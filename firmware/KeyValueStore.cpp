/*
 * Keeps key=value text pairs read from a file and written back whole. Load fills entries_ line by
 * line through ParseLine, the typed getters parse the stored text only when asked, and Add marks
 * the store dirty only when a value really changes. SaveStamped writes every entry in one
 * AtomicFile_Write, adds an update stamp only when something changed, and clears dirty_ only after
 * the write succeeds. fileName_ holds the path a later save falls back to.
 */
#include "firmware/KeyValueStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Log.h"
#include "common/aFile.h"
#include "firmware/AtomicFile.h"

namespace {

constexpr size_t kLineBufferSize = 2048;

/* Leading blanks, a sign and digits, as atoi reads them; a number outside int, like none, is 0. */
int _parse_int(const std::string& text) {
    // errno is reset first so that an ERANGE left by an earlier call is not read as an overflow
    // here; a value such as "3000000000" fits long long but not int, so it also gives 0.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

KeyValueStore::KeyValueStore(const std::string& fileName) {
    if (!fileName.empty()) Load(fileName);
}

std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[32] = {};
    if (!ctime_r(&now, text)) return {};
    // ctime_r ends its text with a newline, which is cut here so the stamp fits on one key=value
    // line.
    text[strcspn(text, "\n")] = '\0';
    return text;
}

void KeyValueStore::Load(const std::string& path) {
    if (path.empty()) return;
    aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path.c_str(), error);
        // Only a missing file is created; one that exists but cannot be read
        // is left alone rather than replaced by an empty store.
        struct stat st;
        // A file that exists but cannot be read (or a stat that fails for another reason) keeps
        // its path, so a later Save still targets it.
        if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
            fileName_ = path;
            return;
        }
        // A missing file is created at once with a creation stamp; since Add marks the store
        // dirty, SaveStamped writes the same stamp as the update time.
        std::string stamp = TimeStamp();
        Add(KEY_CREATED_TIME, stamp);
        SaveStamped(path, stamp);
        return;
    }
    fileName_ = path;
    // Parsed lines bypass Add, so a freshly loaded store counts as unchanged; entries already held
    // before Load are kept and overwritten only by equal keys.
    dirty_ = false;
    char line[kLineBufferSize];
    size_t length = 0;
    while (aFile_ReadLine(file, line, sizeof(line), &length) == aErrNone) ParseLine(line, length);
    aFile_Close(file);
}

void KeyValueStore::ParseLine(const char* line, size_t length) {
    // Lines under three characters ("a=b" is the shortest kept) are skipped; '#' is a comment only
    // in the first column.
    if (length < 3 || line[0] == '#') return;
    const char* end = line + length;
    const char* p = line;
    while (p < end && _is_blank(*p)) ++p;
    // The first '=' splits the line, so "k = a=b" gives key "k" and value "a=b"; a later line with
    // the same key replaces the earlier value.
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (!equals) return;  // not a key=value line
    const char* keyEnd = equals;
    while (keyEnd > p && _is_blank(keyEnd[-1])) --keyEnd;
    const char* value = equals + 1;
    while (value < end && _is_blank(*value)) ++value;
    const char* valueEnd = end;
    while (valueEnd > value && _is_blank(valueEnd[-1])) --valueEnd;
    entries_[std::string(p, keyEnd)] = std::string(value, valueEnd);
}

void KeyValueStore::Save(const std::string& path) { SaveStamped(path, TimeStamp()); }

void KeyValueStore::SaveStamped(const std::string& path, const std::string& stamp) {
    if (!path.empty()) {
        fileName_ = path;
    } else if (fileName_.empty()) {
        fileName_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 fileName_.c_str());
    }
    // The update stamp is written only when something changed since the last load or successful
    // save.
    if (dirty_) entries_[KEY_UPDATED_TIME] = stamp;
    std::string text;
    for (const auto& [key, value] : entries_) text += key + "=" + value + "\n";
    int error = 0;
    // On failure dirty_ stays set, so the next save tries again and stamps again, although
    // fileName_ already holds the new path.
    if (AtomicFile_Write(fileName_, text.data(), text.size(), &error) != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName_.c_str(), error);
        return;
    }
    dirty_ = false;
}

std::optional<std::string> KeyValueStore::operator[](const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::string KeyValueStore::GetString(const std::string& key, const std::string& defaultValue) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? defaultValue : it->second;
}

// operator[] inserts a missing key with an empty value without setting dirty_, and an empty value
// counts as absent, so the getters then return their default.
const std::string* KeyValueStore::TypedValue(const std::string& key) {
    const std::string& value = entries_[key];
    return value.empty() ? nullptr : &value;
}

int KeyValueStore::GetInt(const std::string& key, int defaultValue) {
    const std::string* value = TypedValue(key);
    return value ? _parse_int(*value) : defaultValue;
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue) {
    const std::string* value = TypedValue(key);
    // Base 16 accepts the "0x" prefix AddHex writes, so "0x0000001F" reads as 31.
    return value ? static_cast<uint32_t>(strtol(value->c_str(), nullptr, 16)) : defaultValue;
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue) {
    const std::string* value = TypedValue(key);
    // Any nonzero integer is true; text such as "true" parses as 0 and so reads false.
    return value ? _parse_int(*value) != 0 : defaultValue;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue) {
    const std::string* value = TypedValue(key);
    return value ? atof(value->c_str()) : defaultValue;
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    std::string& slot = entries_[key];
    // Writing the same value leaves dirty_ untouched, so an unchanged store is saved without a new
    // update stamp.
    if (slot != value) {
        slot = value;
        dirty_ = true;
    }
    return true;
}

bool KeyValueStore::Add(const std::string& key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const std::string& key, double value) {
    char text[512];
    // "%f" keeps six decimals: 2.5 is stored as "2.500000".
    snprintf(text, sizeof(text), "%f", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return Add(key, std::string(text));
}

void KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries_) {
        // Each copied entry sets dirty_, even when the value was already the same; an empty store
        // changes nothing.
        entries_[key] = value;
        dirty_ = true;
    }
}

void KeyValueStore::Clear() {
    entries_.clear();
    dirty_ = true;
}
