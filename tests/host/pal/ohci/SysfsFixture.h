#pragma once
// A sysfs folder in a temporary directory holding the PCI functions a test describes, for the
// host registry's scan; removed with the object.

#include <string>

namespace ohci_test {

struct PciFunction {
    std::string address; // "0000:03:00.0"
    std::string pci_class = "0x0c0010";
    std::string vendor, device, revision = "0x00", subsystem_vendor = "0x0000", subsystem_device = "0x0000";
};

class SysfsFixture {
public:
    SysfsFixture();
    ~SysfsFixture();
    void add(const PciFunction& function);
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

} // namespace ohci_test
