#pragma once
// Kit device tests against simulated mixers: a kernel in the test process (bus, mixers, the
// FireWire device-access handler, the IOKit bridge), the kit's clock replaced by a manual one so
// that long loader and EAP limits take no real time, and a device object that records the
// progress the firmware operations report.

#include <IOKit/firewire/ZelkFireWireLibTesting.h>
#include <SimulatedKernel.h>
#include <krel_sorn_pal.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit_test {

struct progress_report {
    krel::uint32 percent;
    krel::sorn::FL_OP_ENUM op;
};

// Records every firmware_progress call (any thread).
template <typename device_class>
class recording : public device_class {
public:
    void firmware_progress(krel::uint32 percent, krel::sorn::FL_OP_ENUM op) const override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_reports.push_back({ percent, op });
    }
    std::vector<progress_report> reports() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_reports;
    }
    std::vector<krel::uint32> percents(krel::sorn::FL_OP_ENUM op) const
    {
        std::vector<krel::uint32> out;
        for (const progress_report& report : reports())
            if (report.op == op)
                out.push_back(report.percent);
        return out;
    }

private:
    mutable std::mutex m_lock;
    mutable std::vector<progress_report> m_reports;
};

class KitDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_kernel = fwuser_test::SimulatedKernel::start(error);
        ASSERT_TRUE(m_kernel) << error;
        ZelkFireWireLibClearInjections();
        ZelkFireWireLibResetCallCounts();
    }
    void TearDown() override { m_kernel.reset(); }

    // A device object of `device_class` with the interface of the mixer `guid`.
    template <typename device_class = recording<krel::sorn::device>>
    std::unique_ptr<device_class> open(krel::uint64 guid)
    {
        auto device = std::make_unique<device_class>();
        device->open_interface(guid);
        return device;
    }

    // A file in a fresh temporary folder.
    static std::string temp_file(const std::string& name)
    {
        char folder[] = "/tmp/zelk-kit-XXXXXX";
        return std::string(::mkdtemp(folder)) + "/" + name;
    }

    std::unique_ptr<fwuser_test::SimulatedKernel> m_kernel;
    krel::sorn::manual_clock m_clock { 1000000 };
    krel::sorn::scoped_os_clock m_clock_installed { m_clock };
};

} // namespace kit_test
