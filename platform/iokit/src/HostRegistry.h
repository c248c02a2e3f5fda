#pragma once
// The host's own I/O registry, as the host-controller check walks it: a root, one entry per PCI
// function of the machine (sysfs /sys/bus/pci/devices, sorted by PCI address) carrying its ids
// as 4-byte data properties, and below every function of class 0x0c0010 (an OHCI 1394
// controller) one entry of class "AppleFWOHCI".
//
// The tree is read from sysfs each time the root is asked for; entries and iterators get names
// from the process's object counter, so they never collide with the kernel host's services.
// Names stay valid for the life of the process (a tree holds a few entries per PCI function).
//
// Threads: any; one lock guards the tree.

#include <IOKit/IOKitLib.h>

#include <string>

namespace iokit {

class HostRegistry {
public:
    static HostRegistry& instance();

    // The sysfs root the tree is read from: the test override, else $ZELK_SYSFS_ROOT, else "/sys".
    void set_sysfs_root(const std::string& root);

    io_registry_entry_t root();
    bool owns(io_object_t name);
    // The calls below answer false / 0 / nullptr for names this registry does not own.
    bool child_iterator(io_registry_entry_t entry, io_iterator_t* iterator);
    bool next(io_iterator_t iterator, io_object_t* item);
    bool parent(io_registry_entry_t entry, io_registry_entry_t* parent);
    bool conforms_to(io_object_t entry, const char* class_name, boolean_t* conforms);
    // A data property of an entry (owned by the caller), or nullptr.
    CFTypeRef property(io_registry_entry_t entry, const std::string& key);

private:
    HostRegistry() = default;
    struct State;
    State& state();
};

} // namespace iokit
