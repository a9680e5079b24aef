/*
 * Keeps devices and their builds in a directory tree under a root, one directory per device named
 * by its serial number as eight hex digits. UpdaterStore creates the root when needed and sweeps
 * temporary files that killed writers left in the root and in each directory directly under it.
 * Lookups run aDirectory_List with callbacks that either stop at the first name containing a
 * wanted text or collect every name that does not start with a dot. UpdaterStoreItem names one
 * entry by base directory and name, loads its attributes file when built and writes files inside
 * it atomically. Directory failures are thrown as runtime_error, which _createUpdaterStore turns
 * into a display message and a null store.
 */
#include "firmware/UpdaterStore.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "common/Log.h"
#include "common/aDirectory.h"
#include "common/aFile.h"
#include "firmware/AtomicFile.h"

namespace {

struct _Entry {
    std::string name;
    bool isDirectory = false;
};

// Only '/' is searched for: "a/b/c" gives "c", a name without a slash is returned whole.
std::string _leaf(const char* path) {
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool _is_dot_entry(const std::string& name) { return name == "." || name == ".."; }

struct _FindItem {
    const std::string* wanted = nullptr;
    bool found = false;
    _Entry entry;
};

// Returning true keeps the listing going; false stops it at the first match.
bool _find_item(const aDirectoryListData* data, void* ref) {
    auto* search = static_cast<_FindItem*>(ref);
    std::string name = _leaf(data->path);
    if (_is_dot_entry(name)) return true;
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
             data->isDirectory, static_cast<int>(data->size), search->wanted->c_str());
    // Matching is by substring, so the first name listed that contains wanted wins: "0000001A"
    // also matches "X0000001A".
    if (name.find(*search->wanted) == std::string::npos) return true;
    search->found = true;
    search->entry = {name, data->isDirectory};
    return false;
}

// The first entry of directory whose name contains wanted.
bool _find_entry(const std::string& directory, const std::string& wanted, _Entry* entry) {
    _FindItem search;
    search.wanted = &wanted;
    // A directory that cannot be listed leaves found false, so it reads as not found.
    aDirectory_List(directory.c_str(), _find_item, &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
             wanted.c_str());
    if (search.found && entry) *entry = search.entry;
    return search.found;
}

bool _find_items(const aDirectoryListData* data, void* ref) {
    auto* entries = static_cast<std::vector<_Entry>*>(ref);
    std::string name = _leaf(data->path);
    if (_is_dot_entry(name)) return true;
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, data->isDirectory,
             static_cast<int>(data->size));
    // Dot names are never returned, so temporary files and hidden entries never show up as builds.
    if (name[0] != '.') entries->push_back({name, data->isDirectory});
    return true;
}

void _remove_leftovers_in(const std::string& directory) {
    const size_t removed = AtomicFile_RemoveLeftovers(directory);
    if (removed)
        Log::log(DEBUG_Updater, "UpdaterStore: removed %zu temporary files left in [%s].\n", removed,
                 directory.c_str());
}

// Writers killed where the file system had no unnamed files left their
// temporary files in the root or a device directory.
void _remove_leftovers(const std::string& root) {
    _remove_leftovers_in(root);
    std::vector<std::string> directories;
    // Only directories directly under the root are swept, none deeper.
    aDirectory_List(
        root.c_str(),
        [](const aDirectoryListData* data, void* ref) {
            if (data->isDirectory && !_is_dot_entry(_leaf(data->path)))
                static_cast<std::vector<std::string>*>(ref)->push_back(data->path);
            return true;
        },
        &directories);
    for (const std::string& directory : directories) _remove_leftovers_in(directory);
}

}  // namespace

std::string SerialText(uint32_t serialNumber) {
    char text[9];
    // Nine bytes hold eight hex digits and the terminator: 26 gives "0000001A".
    snprintf(text, sizeof(text), "%08X", serialNumber);
    return text;
}

// The argument list must end with nullptr; a null first part counts as empty, so the path then
// begins with the separator. BuildPath("r", "a", nullptr) gives "r", the separator, then "a".
std::string BuildPath(const char* first, ...) {
    std::string path(first ? first : "");
    va_list args;
    va_start(args, first);
    for (const char* part = va_arg(args, const char*); part; part = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP;
        path += part;
    }
    va_end(args);
    return path;
}

// An existing directory is kept as it is; a file of the same name is refused with an exception
// instead of being replaced.
void _ensure_directory(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    aErr err = aDirectory_Ensure(path.c_str(), STORE_DIRECTORY_MODE);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(static_cast<unsigned>(err)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// operation only labels the error message; the store is built from root alone.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const std::string& operation) {
    try {
        return std::make_unique<UpdaterStore>(root);
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", operation.c_str(), e.what());
        return nullptr;
    }
}

UpdaterStoreItem::UpdaterStoreItem() : kind_(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& name, store_item_t kind)
    : base_(base), name_(name), kind_(kind) {
    // Load creates the attributes file when missing; under a plain file the path cannot exist and
    // stat fails with something other than ENOENT, so nothing is created.
    attributes_.Load(BuildPath(base_.c_str(), name_.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr));
}

std::string UpdaterStoreItem::Path() const { return BuildPath(base_.c_str(), name_.c_str(), nullptr); }

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    std::string path = BuildPath(base_.c_str(), name_.c_str(), fileName.c_str(), nullptr);
    // The file is checked before it is built, so an invalid file throws instead of giving a
    // BirdFile.
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length,
                                 const AtomicFileCommit& commit) const {
    // Null or empty data is refused before anything is created, so an existing file is never
    // replaced by an empty one.
    if (!data || length == 0) return aErrNotFound;
    return AtomicFile_Write(BuildPath(base_.c_str(), name_.c_str(), fileName.c_str(), nullptr), data, length,
                            nullptr, commit);
}

AtomicFileWriter UpdaterStoreItem::FileWriter(const std::string& fileName) const {
    return AtomicFileWriter(BuildPath(base_.c_str(), name_.c_str(), fileName.c_str(), nullptr));
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
    // Substring match as well: "bin" finds "firmware.bin".
    return _find_entry(Path(), fileName, nullptr);
}

UpdaterStore::UpdaterStore(const std::string& root) : root_(root) {
    _ensure_directory(root_);
    // The sweep runs only once the root is known to exist.
    _remove_leftovers(root_);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
    return AddDevice(SerialText(serialNumber));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& serialNumber) {
    // The directory exists before the item is built, so the item's Load can create the attributes
    // file inside it; an existing device directory is reused.
    _ensure_directory(BuildPath(root_.c_str(), serialNumber.c_str(), nullptr));
    return UpdaterStoreItem(root_, serialNumber, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem* item) const {
    return FindDevice(SerialText(serialNumber), item);
}

bool UpdaterStore::FindDevice(const std::string& serialNumber, UpdaterStoreItem* item) const {
    _Entry entry;
    // The matching entry may be a plain file; it then becomes a STORE_ITEM_FILE item.
    if (!_find_entry(root_, serialNumber, &entry)) return false;
    if (item)
        *item =
            UpdaterStoreItem(root_, entry.name, entry.isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& items) const {
    UpdaterStoreItem device;
    // An unknown device is not an error: the result is true and items stays as it was; found
    // builds are appended, never replacing what items already holds.
    if (!FindDevice(serialNumber, &device)) return true;
    std::vector<_Entry> entries;
    const std::string directory = device.Path();
    aDirectory_List(directory.c_str(), _find_items, &entries);
    for (const _Entry& entry : entries)
        items.emplace_back(directory, entry.name, entry.isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}
