/*
 * Checks the kit's exception classes raised through KREL_THROW and KREL_THROW_IF. It covers each
 * class's description and chain texts, the file, line and function text recorded at the raise, and
 * which handler classes catch each one. It also covers copying into a plain base, and the trace
 * hooks set_trace_sink and set_trace_names. A table from rows() drives the main test, with
 * caught_as raising each row again once per handler type. KitExceptionTrace installs a sink that
 * appends to traced() and, in TearDown, clears both the name list and the sink, so no trace
 * setting carries into other tests.
 */
#include "krel_sorn_pal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace krel::sorn {

// A kit-style member function, to see the function text a raise in it records.
struct register_window {
    // A member function so that the recorded function text is a full signature with its const
    // qualifier; it raises only when nData32 exceeds 0x1000.
    void ohci_write(krel::uint32 offset, const krel::uint32* data, krel::uint32 nData32) const
    {
        (void)offset;
        (void)data;
        // The condition is recorded as written, here without spaces, as the test below expects.
        KREL_THROW_IF(xptn_device_access, nData32>0x1000);
    }
};

} // namespace krel::sorn

namespace {

using namespace krel::sorn;
using krel::exception::base;

// A macro, so that check_slot can show that the recorded condition keeps the name SLOT_LIMIT
// rather than 4.
#define SLOT_LIMIT 4

// One row per class that the kit raises: the texts it must carry and the handlers that take it.
struct raisable {
    // Used only as the SCOPED_TRACE label.
    const char* name;
    std::function<void()> raise;
    std::string description;
    // The class name, an arrow and its direct base, e.g. xptn_device_timeout->xptn_device.
    std::string chain;
    // internal, driver, driver_access, device, device_firmware, resource
    std::vector<bool> caught_by;
};

template <typename X>
std::function<void()> raiser()
{
    // The condition is the literal true, so the raise always happens and the function text ends in
    // ": \"true\"".
    return [] { KREL_THROW(X, true); };
}

// The flags show two separate branches: xptn_internal down to the device classes, and
// xptn_resource with its own subclasses. xptn_eap_timeout sits directly under base, so none of the
// six handlers catches it.
std::vector<raisable> rows()
{
    // Handlers, in order: xptn_internal, xptn_driver, xptn_driver_access, xptn_device,
    // xptn_device_firmware, xptn_resource.
    return {
        { "xptn_internal", raiser<xptn_internal>(), "Internal I/O platform abstraction layer error",
          "xptn_internal->krel::exception::base", { 1, 0, 0, 0, 0, 0 } },
        { "xptn_internal_interface", raiser<xptn_internal_interface>(), "Internal interface mismatch",
          "xptn_internal_interface->xptn_internal", { 1, 0, 0, 0, 0, 0 } },
        { "xptn_driver", raiser<xptn_driver>(), "Driver not installed", "xptn_driver->xptn_internal",
          { 1, 1, 0, 0, 0, 0 } },
        { "xptn_driver_version", raiser<xptn_driver_version>(), "Driver version mismatch",
          "xptn_driver_version->xptn_driver", { 1, 1, 0, 0, 0, 0 } },
        { "xptn_device", raiser<xptn_device>(), "Device is not accessible",
          "xptn_device->xptn_driver_access", { 1, 1, 1, 1, 0, 0 } },
        { "xptn_device_access", raiser<xptn_device_access>(), "Device access failed",
          "xptn_device_access->xptn_device", { 1, 1, 1, 1, 0, 0 } },
        { "xptn_device_timeout", raiser<xptn_device_timeout>(), "Device operation timeout",
          "xptn_device_timeout->xptn_device", { 1, 1, 1, 1, 0, 0 } },
        { "xptn_device_firmware", raiser<xptn_device_firmware>(), "Device firmware operation error",
          "xptn_device_firmware->xptn_device", { 1, 1, 1, 1, 1, 0 } },
        { "xptn_device_firmware_timeout", raiser<xptn_device_firmware_timeout>(),
          "Device firmware operation timeout", "xptn_device_firmware_timeout->xptn_device_firmware",
          { 1, 1, 1, 1, 1, 0 } },
        { "xptn_resource", raiser<xptn_resource>(), "System resource exhausted",
          "xptn_resource->krel::exception::base", { 0, 0, 0, 0, 0, 1 } },
        { "xptn_resource_file", raiser<xptn_resource_file>(), "File open error",
          "xptn_resource_file->xptn_resource", { 0, 0, 0, 0, 0, 1 } },
        { "xptn_resource_firmware", raiser<xptn_resource_firmware>(), "Invalid firmware binary",
          "xptn_resource_firmware->xptn_resource", { 0, 0, 0, 0, 0, 1 } },
        { "xptn_eap_timeout", raiser<xptn_eap_timeout>(), "EAP command timeout",
          "xptn_eap_timeout->krel::exception::base", { 0, 0, 0, 0, 0, 0 } },
    };
}

// Gives true only when the raised exception matches Handler; any other exception is swallowed and
// gives false, as does no raise at all.
template <typename Handler>
bool caught_as(const std::function<void()>& raise)
{
    try {
        raise();
    } catch (const Handler&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST(KitException, EveryClassCarriesItsTableTextsAndReachesItsHandlers)
{
    for (const raisable& row : rows()) {
        SCOPED_TRACE(row.name);
        try {
            row.raise();
            FAIL() << "nothing raised";
        } catch (const base& e) {
            EXPECT_EQ(e.description, row.description);
            EXPECT_EQ(e.chain, row.chain);
            // The macro records the file of the raise site, which here is this file.
            EXPECT_NE(e.file.find("KitExceptionTest.cpp"), std::string::npos) << e.file;
            EXPECT_GT(e.line, 0);
            // ": \"true\"" is eight characters, so the last eight of the function text must be
            // exactly the quoted condition.
            EXPECT_EQ(e.function.substr(e.function.size() - 8), ": \"true\"") << e.function;
            // what() keeps the standard library's text; the description is shown instead.
            EXPECT_STREQ(e.what(), std::exception().what());
        }
        // Same handler order as the caught_by flags, so the vectors compare entry by entry.
        std::vector<bool> caught = {
            caught_as<xptn_internal>(row.raise),        caught_as<xptn_driver>(row.raise),
            caught_as<xptn_driver_access>(row.raise),   caught_as<xptn_device>(row.raise),
            caught_as<xptn_device_firmware>(row.raise), caught_as<xptn_resource>(row.raise),
        };
        EXPECT_EQ(caught, row.caught_by);
        // Every class, including xptn_eap_timeout, must still reach a std::exception handler.
        EXPECT_TRUE(caught_as<std::exception>(row.raise));
    }
}

// Detection idiom: true only when X declares both kDescription and kChain.
template <typename X, typename = void>
struct has_table_texts : std::false_type {};
template <typename X>
struct has_table_texts<X, std::void_t<decltype(X::kDescription), decltype(X::kChain)>> : std::true_type {};

TEST(KitException, DriverAccessOnlyGroupsTheDeviceClasses)
{
    // Without its own texts, xptn_driver_access only groups the device classes under xptn_driver.
    static_assert(!has_table_texts<xptn_driver_access>::value, "never raised by itself");
    static_assert(has_table_texts<xptn_device>::value);
    static_assert(std::is_base_of_v<xptn_driver, xptn_driver_access>);
    static_assert(std::is_base_of_v<xptn_driver_access, xptn_device>);
    static_assert(std::is_base_of_v<std::exception, xptn_eap_timeout>);
    // With no added fields, copying a caught subclass into a base keeps everything it carried.
    static_assert(sizeof(xptn_device_firmware_timeout) == sizeof(base), "classes add no fields");
}

TEST(KitException, FunctionTextIsTheFullSignatureAndTheConditionAsWritten)
{
    register_window window;
    krel::uint32 data[1] = {};
    try {
        // 0x1001 is one past the limit, so this raises xptn_device_access, caught here through its
        // base xptn_device.
        window.ohci_write(0, data, 0x1001);
        FAIL() << "nothing raised";
    } catch (const xptn_device& e) {
        EXPECT_EQ(e.function, "void krel::sorn::register_window::ohci_write(krel::uint32, const "
                              "krel::uint32*, krel::uint32) const: \"nData32>0x1000\"");
        EXPECT_EQ(e.chain, "xptn_device_access->xptn_device");
    }
    EXPECT_NO_THROW(window.ohci_write(0, data, 0x1000));
}

void check_slot(krel::uint32 idx) { KREL_THROW_IF(xptn_internal, idx > SLOT_LIMIT); }

TEST(KitException, ConditionTextKeepsMacroNamesUnexpanded)
{
    try {
        check_slot(5);
        FAIL() << "nothing raised";
    } catch (const xptn_internal& e) {
        // The expected text names the unnamed namespace as {anonymous}.
        EXPECT_EQ(e.function, "void {anonymous}::check_slot(krel::uint32): \"idx > SLOT_LIMIT\"");
    }
}

TEST(KitException, CopiesCarryAllFiveFields)
{
    // Argument order is file, line, function, description, chain.
    base original("host/pal/x.cpp", 42, "f(): \"true\"", "Device operation timeout",
                  "xptn_device_timeout->xptn_device");
    base copied(original);
    base assigned;
    EXPECT_EQ(assigned.line, 0);
    EXPECT_TRUE(assigned.file.empty() && assigned.chain.empty() && assigned.function.empty()
                && assigned.description.empty());
    assigned = original;
    for (const base* e : { &copied, &assigned }) {
        EXPECT_EQ(e->file, "host/pal/x.cpp");
        EXPECT_EQ(e->line, 42);
        EXPECT_EQ(e->function, "f(): \"true\"");
        EXPECT_EQ(e->description, "Device operation timeout");
        EXPECT_EQ(e->chain, "xptn_device_timeout->xptn_device");
    }
    // A caught subclass copied into a base slot (how a thread hands its error back).
    base slot;
    try {
        KREL_THROW(xptn_device_firmware_timeout, true);
    } catch (const base& e) {
        // Assignment into a base copies the texts of the caught subclass.
        slot = e;
    }
    EXPECT_EQ(slot.description, "Device firmware operation timeout");
}

// A function-local static, so the sink lambda can reach it without capturing anything.
std::vector<std::string>& traced()
{
    static std::vector<std::string> texts;
    return texts;
}

class KitExceptionTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        traced().clear();
        base::set_trace_sink([](const std::string& text) { traced().push_back(text); });
    }
    void TearDown() override
    {
        // A list whose first entry is empty clears the trace names, as the last test checks.
        const std::string none[] = { "" };
        base::set_trace_names(none);
        base::set_trace_sink(nullptr);
    }
    // One class under xptn_device and one directly under base, each caught, so every trace test
    // sees exactly two raises.
    static void raise_both()
    {
        try {
            KREL_THROW(xptn_device_timeout, true);
        } catch (const base&) {
        }
        try {
            KREL_THROW(xptn_eap_timeout, true);
        } catch (const base&) {
        }
    }
};

TEST_F(KitExceptionTrace, NothingIsTracedAtStart)
{
    EXPECT_TRUE(base::trace_names.empty());
    raise_both();
    EXPECT_TRUE(traced().empty());
}

TEST_F(KitExceptionTrace, StarTracesEverything)
{
    // "*" matches every class; reading stops at the empty string, so the third entry is never
    // taken.
    const std::string names[] = { "*", "", "xptn_eap_timeout->krel::exception::base" };
    base::set_trace_names(names);
    EXPECT_EQ(base::trace_names.size(), 1u) << "the list ends at the first empty string";
    raise_both();
    ASSERT_EQ(traced().size(), 2u);
    // The traced text holds the chain followed by a newline, the file and the description.
    EXPECT_NE(traced()[0].find("xptn_device_timeout->xptn_device\n"), std::string::npos);
    EXPECT_NE(traced()[0].find("KitExceptionTest.cpp"), std::string::npos);
    EXPECT_NE(traced()[0].find("Device operation timeout"), std::string::npos);
}

TEST_F(KitExceptionTrace, AChainTracesOnlyItsClass)
{
    // A name matches by the full chain text, so the xptn_eap_timeout raise is not traced.
    const std::string names[] = { "xptn_device_timeout->xptn_device", "" };
    base::set_trace_names(names);
    raise_both();
    ASSERT_EQ(traced().size(), 1u);
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(traced()[0].rfind(__FILE__, 0), 0u) << "the text starts with the file";
}

TEST_F(KitExceptionTrace, AnArrayStartingEmptyClearsTheList)
{
    const std::string star[] = { "*", "" };
    base::set_trace_names(star);
    // The leading empty string ends the list before "*", leaving it empty.
    const std::string none[] = { "", "*" };
    base::set_trace_names(none);
    EXPECT_TRUE(base::trace_names.empty());
    raise_both();
    EXPECT_TRUE(traced().empty());
}

} // namespace
