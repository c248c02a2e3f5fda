/*
 * Checks that Gestalt answers the system-version selectors from the ZELK_SYSTEM_VERSION setting,
 * in packed and in separate forms. It also checks that Gestalt fails for an unreadable setting or
 * an unknown selector without writing the output, and that it falls back to a default when the
 * setting is absent. VersionOverride sets the variable for one scope and unsets it on leaving, so
 * each case starts without it.
 */
#include <Carbon/Gestalt.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct VersionOverride {
    explicit VersionOverride(const char* value) { setenv("ZELK_SYSTEM_VERSION", value, 1); }
    ~VersionOverride() { unsetenv("ZELK_SYSTEM_VERSION"); }
};

TEST(Gestalt, AnswersTheSystemVersionInEachForm)
{
    // The packed form gives the major in two hex digits, then one nibble each for the minor and
    // the bug fix. So 10.4.11 packs as 0x1049 because 11 is held at 9, and 6.18.0 packs as 0x0690
    // because 18 is held at 9.
    const struct {
        const char* release;
        SInt32 packed, major, minor, bugFix;
    } cases[] = {
        {"10.6.8", 0x1068, 10, 6, 8},
        {"10.5.8", 0x1058, 10, 5, 8},
        {"10.4.11", 0x1049, 10, 4, 11}, // one nibble each: held at 9
        {"6.18.0-13-amd64", 0x0690, 6, 18, 0}, // taken as given: no more than a setting
        {"10.7", 0x1070, 10, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        VersionOverride version(c.release);
        // Seeded with -1, so a call that reports success without writing fails the comparison.
        SInt32 value = -1;
        ASSERT_EQ(Gestalt(gestaltSystemVersion, &value), noErr);
        EXPECT_EQ(value, c.packed);
        ASSERT_EQ(Gestalt(gestaltSystemVersionMajor, &value), noErr);
        EXPECT_EQ(value, c.major);
        ASSERT_EQ(Gestalt(gestaltSystemVersionMinor, &value), noErr);
        EXPECT_EQ(value, c.minor);
        ASSERT_EQ(Gestalt(gestaltSystemVersionBugFix, &value), noErr);
        EXPECT_EQ(value, c.bugFix);
    }
}

TEST(Gestalt, FailsForAnUnreadableVersionOrAnUnknownSelector)
{
    // 7 serves as a sentinel: both failing calls must leave it unchanged, as checked at the end.
    SInt32 value = 7;
    {
        VersionOverride version("unavailable");
        EXPECT_EQ(Gestalt(gestaltSystemVersion, &value), gestaltUndefSelectorErr);
    }
    EXPECT_EQ(Gestalt(0x6e6f6e65 /* 'none' */, &value), gestaltUndefSelectorErr);
    EXPECT_EQ(value, 7);
}

// Unset, the version is the documented default, whatever kernel the machine runs.
TEST(Gestalt, WithoutTheSettingTheVersionIsTheDefault)
{
    // Cleared first, because the environment the test runs in may already set it.
    unsetenv("ZELK_SYSTEM_VERSION");
    const struct {
        OSType selector;
        SInt32 value;
    } cases[] = {
        {gestaltSystemVersion, 0x1068},
        {gestaltSystemVersionMajor, 10},
        {gestaltSystemVersionMinor, 6},
        {gestaltSystemVersionBugFix, 8},
    };
    for (const auto& c : cases) {
        SInt32 value = -1;
        ASSERT_EQ(Gestalt(c.selector, &value), noErr);
        EXPECT_EQ(value, c.value) << std::hex << c.selector;
    }
}

} // namespace
