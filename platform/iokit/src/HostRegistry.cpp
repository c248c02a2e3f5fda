/*
 * Builds the host's I/O registry from sysfs and answers the registry calls about it. root() lists
 * the PCI device folders, reads each one's id files into 4-byte properties and its class file, and
 * stores a root, one entry per function and a controller entry under each matching function, all
 * in State under one lock. child_iterator() copies an entry's children into a queue that next()
 * drains. Names come from the Objects counter, taken while State's lock is held, so Objects' lock
 * must never be held when calling in here. Nothing is ever erased: each root() call adds a fresh
 * tree.
 */
#include "HostRegistry.h"

#include "Objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <deque>
#include <map>
#include <mutex>
#include <vector>
#include <zelk/files/GuardedFile.h>

namespace iokit {

namespace {

// Class name given to the entry placed under a function whose class file equals kOhci1394Class;
// IOObjectConformsTo matches it by exact string.
constexpr const char* kControllerClass = "AppleFWOHCI";
constexpr unsigned long kOhci1394Class = 0x0c0010;

// parent is 0 only for a root, which IORegistryEntryGetParentEntry turns into kIOReturnNoDevice.
struct Entry {
    std::string class_name;
    io_registry_entry_t parent = 0;
    std::vector<io_registry_entry_t> children;
    std::map<std::string, uint32_t> ids; // 4-byte data properties
};

// A sysfs id file ("0x104c\n"); false when missing or not a number.
bool read_hex_file(const std::string& path, unsigned long& value)
{
    const std::string text = zelk::files::read_fact(path);
    // Empty text counts as missing, so the key is left out of ids rather than stored as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 16);
    // True only if strtoul took at least one character and stopped at the text's end: "0x104c"
    // gives 0x104c, while "12zz" gives false.
    return end != text.c_str() && *end == '\0';
}

// Lists a folder's entries, skipping dot names; a missing or unreadable folder gives an empty
// list, and so a root without children.
std::vector<std::string> pci_functions(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir))
            if (item->d_name[0] != '.')
                names.emplace_back(item->d_name);
        closedir(dir);
    }
    // Sorted by name, so repeated root() calls give the children in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// entries holds every node of every tree built so far; iterators maps each iterator name to the
// children it has not yet returned.
struct HostRegistry::State {
    std::mutex lock;
    std::string sysfs_root;
    std::map<io_object_t, Entry> entries;
    std::map<io_iterator_t, std::deque<io_object_t>> iterators;
};

HostRegistry& HostRegistry::instance()
{
    static HostRegistry registry;
    return registry;
}

HostRegistry::State& HostRegistry::state()
{
    static State s;
    return s;
}

// Takes Objects' lock itself, so registry names never clash with services, connections or
// iterators; it is called with State's lock held.
static io_object_t new_name()
{
    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    return objects.new_name_locked();
}

void HostRegistry::set_sysfs_root(const std::string& root)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sysfs_root = root;
}

io_registry_entry_t HostRegistry::root()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string sysfs = s.sysfs_root;
    // An empty override, as set_sysfs_root("") leaves it, falls back to the environment variable,
    // and an unset or empty variable falls back to /sys.
    if (sysfs.empty()) {
        const char* env = std::getenv("ZELK_SYSFS_ROOT");
        sysfs = env && *env ? env : "/sys";
    }
    const std::string folder = sysfs + "/bus/pci/devices";
    // A new root name on each call; earlier trees and their names stay valid beside the new one.
    const io_registry_entry_t root = new_name();
    Entry& root_entry = s.entries[root];
    root_entry.class_name = "IORegistryEntry";
    for (const std::string& function : pci_functions(folder)) {
        const std::string base = folder + "/" + function + "/";
        Entry pci;
        pci.class_name = "IOPCIDevice";
        pci.parent = root;
        static const std::pair<const char*, const char*> files[] = {
            { "vendor-id", "vendor" }, { "device-id", "device" }, { "revision-id", "revision" },
            { "subsystem-vendor-id", "subsystem_vendor" }, { "subsystem-id", "subsystem_device" },
        };
        for (const auto& [key, file] : files) {
            unsigned long value = 0;
            if (read_hex_file(base + file, value))
                pci.ids[key] = uint32_t(value);
        }
        unsigned long pci_class = 0;
        // A missing or non-numeric class file means no controller entry under this function.
        const bool controller = read_hex_file(base + "class", pci_class) && pci_class == kOhci1394Class;
        // The function's name is taken before its controller's, so the child's parent link can be
        // set before the PCI entry is stored.
        const io_registry_entry_t pci_name = new_name();
        if (controller) {
            const io_registry_entry_t child = new_name();
            Entry ohci;
            ohci.class_name = kControllerClass;
            ohci.parent = pci_name;
            s.entries[child] = ohci;
            pci.children.push_back(child);
        }
        s.entries[pci_name] = pci;
        s.entries[root].children.push_back(pci_name);
    }
    return root;
}

bool HostRegistry::owns(io_object_t name)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Iterators count as well as nodes, so IOObjectRetain and IOObjectRelease treat both as
    // registry names and do nothing.
    return s.entries.count(name) || s.iterators.count(name);
}

bool HostRegistry::child_iterator(io_registry_entry_t entry, io_iterator_t* iterator)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.entries.find(entry);
    if (found == s.entries.end())
        return false;
    const io_iterator_t name = new_name();
    // A copy of the children as they are now; the queue never grows afterwards.
    s.iterators[name] = std::deque<io_object_t>(found->second.children.begin(), found->second.children.end());
    *iterator = name;
    return true;
}

bool HostRegistry::next(io_iterator_t iterator, io_object_t* item)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.iterators.find(iterator);
    if (found == s.iterators.end())
        return false;
    *item = 0;
    // An exhausted iterator still answers true, with 0, so IOIteratorNext returns IO_OBJECT_NULL
    // instead of asking the object table.
    if (!found->second.empty()) {
        *item = found->second.front();
        found->second.pop_front();
    }
    return true;
}

bool HostRegistry::parent(io_registry_entry_t entry, io_registry_entry_t* parent)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.entries.find(entry);
    if (found == s.entries.end())
        return false;
    *parent = found->second.parent;
    return true;
}

bool HostRegistry::conforms_to(io_object_t entry, const char* class_name, boolean_t* conforms)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.entries.find(entry);
    if (found == s.entries.end())
        return false;
    *conforms = class_name && found->second.class_name == class_name;
    return true;
}

CFTypeRef HostRegistry::property(io_registry_entry_t entry, const std::string& key)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.entries.find(entry);
    if (found == s.entries.end())
        return nullptr;
    auto id = found->second.ids.find(key);
    if (id == found->second.ids.end())
        return nullptr;
    UInt8 bytes[4];
    // On a little-endian host, 0x104c becomes the bytes 4c 10 00 00.
    std::memcpy(bytes, &id->second, sizeof(bytes)); // host order, as the platform's PCI properties
    return CFDataCreate(kCFAllocatorDefault, bytes, sizeof(bytes));
}

} // namespace iokit
