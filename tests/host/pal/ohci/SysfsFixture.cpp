/*
 * Builds a throwaway sysfs tree: the constructor makes a unique temporary folder with
 * bus/pci/devices inside it, add writes one folder per PCI function with one file per attribute,
 * and the destructor deletes the whole tree, ignoring errors.
 */
#include "SysfsFixture.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ohci_test {

SysfsFixture::SysfsFixture()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-sysfs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder");
    m_root = pattern;
    std::filesystem::create_directories(m_root + "/bus/pci/devices");
}

SysfsFixture::~SysfsFixture()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

void SysfsFixture::add(const PciFunction& function)
{
    const std::string folder = m_root + "/bus/pci/devices/" + function.address;
    std::filesystem::create_directories(folder);
    // Each value ends with a newline, as real sysfs files do; adding an address again overwrites
    // its files.
    auto write = [&](const char* name, const std::string& value) { std::ofstream(folder + "/" + name) << value << "\n"; };
    write("class", function.pci_class);
    write("vendor", function.vendor);
    write("device", function.device);
    write("revision", function.revision);
    write("subsystem_vendor", function.subsystem_vendor);
    write("subsystem_device", function.subsystem_device);
}

} // namespace ohci_test
