/*
 * Finds the host's OHCI 1394 controllers by a depth-first walk of the I/O registry service plane
 * and records the PCI ids found on each controller's parent entry. It then answers look-ups from
 * the built-in table or from the process-wide online list that download fills. scan replaces the
 * list and lookup reads it by index, so an index holds only until the next scan. The online state
 * is touched only under its lock, and the destructor empties it for every object of the process.
 */
#include "fwi_ohci1394_devices.h"

#include "fwi_ohci1394_online.h"

#include <Carbon/Gestalt.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <curl/curl.h>
#include <sys/sysctl.h>

#include <cstdio>
#include <cstring>

namespace fwi {

namespace {

// A 4-byte data property of a registry entry as a host-order number; false when missing or of
// another length.
bool read_id(io_registry_entry_t entry, const char* key, uint32_t& value)
{
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFTypeRef property = IORegistryEntryCreateCFProperty(entry, name, kCFAllocatorDefault, 0);
    CFRelease(name);
    if (!property)
        return false;
    bool read = false;
    if (CFGetTypeID(property) == CFDataGetTypeID()) {
        auto data = static_cast<CFDataRef>(property);
        // Any other length, such as an 8-byte value, counts as missing and leaves the caller's
        // value unchanged.
        if (CFDataGetLength(data) == sizeof(value)) {
            std::memcpy(&value, CFDataGetBytePtr(data), sizeof(value));
            read = true;
        }
    }
    CFRelease(property);
    return read;
}

OHCI1394_DEV_INFO controller_of(io_registry_entry_t pci)
{
    OHCI1394_DEV_INFO record {};
    uint32_t value = 0;
    if (read_id(pci, "vendor-id", value))
        std::snprintf(record.vendorid, sizeof(record.vendorid), "%04x", value & 0xFFFF);
    if (read_id(pci, "device-id", value))
        std::snprintf(record.deviceid, sizeof(record.deviceid), "%04x", value & 0xFFFF);
    if (read_id(pci, "revision-id", value))
        std::snprintf(record.revision, sizeof(record.revision), "%x", value);
    if (read_id(pci, "subsystem-vendor-id", value))
        record.subsystem_vendor = value;
    if (read_id(pci, "subsystem-id", value))
        record.subsystem_id = value;
    return record;
}

void walk(io_registry_entry_t entry, std::vector<OHCI1394_DEV_INFO>& into)
{
    io_iterator_t children = 0;
    if (IORegistryEntryGetChildIterator(entry, kIOServicePlane, &children) != kIOReturnSuccess)
        return;
    while (io_registry_entry_t child = IOIteratorNext(children)) {
        // The controller's own node carries no PCI ids; they sit on its parent in the service
        // plane. The walk does not descend below a controller.
        if (IOObjectConformsTo(child, "AppleFWOHCI")) {
            io_registry_entry_t parent = 0;
            if (IORegistryEntryGetParentEntry(child, kIOServicePlane, &parent) == kIOReturnSuccess) {
                into.push_back(controller_of(parent));
                IOObjectRelease(parent);
            }
        } else {
            walk(child, into);
        }
        // IOIteratorNext hands back a reference the caller owns, so it is released whether or not
        // the child matched.
        IOObjectRelease(child);
    }
    IOObjectRelease(children);
}

void set_unknown(OHCI1394_DEV_INFO& info)
{
    ohci1394_copy_field(info.vendorname, sizeof(info.vendorname), "UNKNOWN");
    ohci1394_copy_field(info.chipset, sizeof(info.chipset), "UNKNOWN");
    ohci1394_copy_field(info.maxtx, sizeof(info.maxtx), "UNKNOWN");
    ohci1394_copy_field(info.maxrx, sizeof(info.maxrx), "UNKNOWN");
    // The same 0xFFFF value that rows of the built-in table carry as 65535; a look-up without a
    // match keeps it.
    info.support = 0xFFFF;
}

} // namespace

ohci1394_devices::ohci1394_devices()
{
    scan();
}

ohci1394_devices::~ohci1394_devices()
{
    {
        ohci1394_online& online = ohci1394_online::instance();
        std::lock_guard<std::mutex> guard(online.lock);
        online.text.clear();
        online.controllers.clear();
        // The list is gone, so the next online look-up must download again rather than find
        // every controller missing for the rest of the interval.
        online.attempted = false;
        online.download_failed = false;
    }
    // Each download calls curl_global_init and counts it in m_http_inits, so this loop makes one
    // cleanup for each init this object made.
    for (; m_http_inits > 0; --m_http_inits)
        curl_global_cleanup();
}

int ohci1394_devices::scan()
{
    // Cleared first, so a missing registry root leaves an empty list and count() returns 0
    // alongside the -1.
    m_devices.clear();
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    if (!root)
        return -1;
    walk(root, m_devices);
    IOObjectRelease(root);
    return int(m_devices.size());
}

int ohci1394_devices::lookup(int index, bool builtin, OHCI1394_DEV_INFO& info)
{
    if (index < 0 || index >= int(m_devices.size()))
        return kPastTheEnd;
    const OHCI1394_DEV_INFO& controller = m_devices[size_t(index)];
    // The record starts zeroed, so notes stays empty and maxspeed 0 unless a match fills them.
    info = OHCI1394_DEV_INFO {};
    std::memcpy(info.vendorid, controller.vendorid, sizeof(info.vendorid));
    std::memcpy(info.deviceid, controller.deviceid, sizeof(info.deviceid));
    std::memcpy(info.revision, controller.revision, sizeof(info.revision));
    info.subsystem_vendor = controller.subsystem_vendor;
    info.subsystem_id = controller.subsystem_id;
    set_unknown(info);

    if (!builtin) {
        // download returns without a transfer when the last attempt is recent, and it releases the
        // shared lock before this look-up takes it again.
        download();
        ohci1394_online& online = ohci1394_online::instance();
        std::lock_guard<std::mutex> guard(online.lock);
        if (online.download_failed || online.controllers.empty())
            return kNoOnlineData;
        for (const OHCI1394_DEV_INFO& entry : online.controllers) {
            // Only vendor and device id are compared; subsystem ids and revision are ignored, and
            // the first online entry that matches wins.
            if (std::strcmp(entry.vendorid, info.vendorid) || std::strcmp(entry.deviceid, info.deviceid))
                continue;
            std::memcpy(info.vendorname, entry.vendorname, sizeof(info.vendorname));
            std::memcpy(info.chipset, entry.chipset, sizeof(info.chipset));
            std::memcpy(info.maxtx, entry.maxtx, sizeof(info.maxtx));
            std::memcpy(info.maxrx, entry.maxrx, sizeof(info.maxrx));
            std::memcpy(info.notes, entry.notes, sizeof(info.notes));
            info.maxspeed = entry.maxspeed;
            info.support = entry.support;
            info.looked_up = 1;
            info.exact_match = 1;
            return kFilled;
        }
        return kNotOnline;
    }

    // A row with the right vendor but another device still sets the vendor name. So a controller
    // with vendor "104c" and device "ffff" gets that vendor's name, keeps chipset "UNKNOWN" and
    // exact_match 0, and still returns kFilled.
    for (const ohci1394_known_controller& row : ohci1394_builtin_table()) {
        if (std::strcmp(row.vendorid, info.vendorid) != 0)
            continue;
        ohci1394_copy_field(info.vendorname, sizeof(info.vendorname), row.vendorname);
        if (std::strcmp(row.deviceid, info.deviceid) != 0)
            continue;
        ohci1394_copy_field(info.chipset, sizeof(info.chipset), row.chipset);
        ohci1394_copy_field(info.notes, sizeof(info.notes), row.notes);
        ohci1394_copy_field(info.maxtx, sizeof(info.maxtx), row.maxtx);
        ohci1394_copy_field(info.maxrx, sizeof(info.maxrx), row.maxrx);
        info.maxspeed = row.maxspeed;
        info.support = row.support;
        info.exact_match = 1;
        // The first row matching both ids ends the scan, so later rows of the same vendor cannot
        // overwrite its name.
        break;
    }
    info.looked_up = 1;
    return kFilled;
}

bool ohci1394_devices::os_version(char* buffer, size_t size)
{
    SInt32 major = 0, minor = 0, bugfix = 0;
    // A failed query leaves that part 0, so a total failure still writes "Mac OS X 0.0.0" and
    // returns true.
    if (Gestalt(gestaltSystemVersionMajor, &major) != noErr)
        major = 0;
    if (Gestalt(gestaltSystemVersionMinor, &minor) != noErr)
        minor = 0;
    if (Gestalt(gestaltSystemVersionBugFix, &bugfix) != noErr)
        bugfix = 0;
    if (buffer && size)
        std::snprintf(buffer, size, "Mac OS X %d.%d.%d", int(major), int(minor), int(bugfix));
    return true;
}

int ohci1394_devices::system_info(char* text, size_t size)
{
    char model[256] = "";
    char machine[256] = "";
    int cpus = 0;
    int64_t memory = 0;
    size_t length = sizeof(model);
    int name[2] = { CTL_HW, HW_MODEL };
    if (sysctl(name, 2, model, &length, nullptr, 0) != 0)
        model[0] = '\0';
    length = sizeof(machine);
    name[1] = HW_MACHINE;
    if (sysctl(name, 2, machine, &length, nullptr, 0) != 0)
        machine[0] = '\0';
    length = sizeof(cpus);
    name[1] = HW_NCPU;
    // A failed query or a count below one falls back to one CPU.
    if (sysctl(name, 2, &cpus, &length, nullptr, 0) != 0 || cpus < 1)
        cpus = 1;
    length = sizeof(memory);
    name[1] = HW_MEMSIZE;
    if (sysctl(name, 2, &memory, &length, nullptr, 0) != 0 || memory < 0)
        memory = 0;
    if (text && size)
        std::snprintf(text, size, "\nModel: %s\nMachine: %s\nNumber of CPU's: %d\nMemory size: %llu MB\n", model,
                      machine, cpus, static_cast<unsigned long long>(memory) >> 20);
    return 0;
}

} // namespace fwi
