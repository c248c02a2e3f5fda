// Texts and orderings derived from device registers: channel names, clock-source names, order.

#include "SornDeviceNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a register-sized field: the text is copied to the front of kSORN_STREAM_NAMES_BYTES zero
// bytes and cut if longer, so a shorter text ends in zero fill.
std::string Field(const std::string& text)
{
    std::string field(kSORN_STREAM_NAMES_BYTES, '\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
    return field;
}

struct ChannelCase {
    const char* names;
    uint32_t audio;
    bool ok;
    std::vector<std::string> expected; // the first names after the split
};

class ChannelNames : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelNames, SplitsAtBackslashesWithinTheBounds)
{
    const ChannelCase& c = GetParam();
    std::string field = Field(c.names);
    SornChannelNames names;
    // Filling every name with 'x' first means an entry the split neither writes nor clears keeps
    // no terminator and fails the check below.
    std::memset(names, 'x', sizeof(names));
    // ok is false when a name does not fit. "Analog Input With A Long Name 01" has 32 characters,
    // so the call fails and the name keeps its first 31, the room left beside the terminator.
    EXPECT_EQ(SornSplitChannelNames(field.data(), c.audio, names), c.ok);
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(std::string(names[i]), c.expected[i]) << "name " << i;
    for (auto& name : names)
        EXPECT_LT(strnlen(name, sizeof(name)), sizeof(name)) << "every name stays terminated";
}

// The audio count limits the names taken. With "A\B\C\" and a count of 1, only "A" is taken and
// the next entry is cleared.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelNames,
    ::testing::Values(ChannelCase{"In 1\\In 2\\\\", 2, true, {"In 1", "In 2", ""}},
                      ChannelCase{"In 1\\In 2\\\\", 3, true, {"In 1", "In 2", ""}},
                      ChannelCase{"A\\B\\C\\", 1, true, {"A", ""}},
                      ChannelCase{"1234567890123456789012345678901\\", 1, true, {"1234567890123456789012345678901"}},
                      ChannelCase{"Analog Input With A Long Name 01\\X\\", 2, false, {"Analog Input With A Long Nam" "e 0"}},
                      ChannelCase{"", 0, true, {""}}));

TEST(ChannelNames, AFieldWithoutBackslashesNeverRunsPastTheTable)
{
    std::string field(kSORN_STREAM_NAMES_BYTES, 'a');
    SornChannelNames names;
    // With no backslash, the first name fills to 31 characters and the call fails, however large
    // the count.
    EXPECT_FALSE(SornSplitChannelNames(field.data(), 1000, names));
    EXPECT_EQ(strlen(names[0]), 31u);
}

TEST(ChannelNames, StopsAfterSixtyFourNames)
{
    std::string text;
    for (int i = 0; i < 70; ++i)
        text += "c\\";
    std::string field = Field(text);
    SornChannelNames names;
    // Seventy names with a count of 65 still succeed, and entry 63, the last of the 64 the test
    // expects, is "c".
    EXPECT_TRUE(SornSplitChannelNames(field.data(), 65, names));
    EXPECT_STREQ(names[63], "c");
}

TEST(ClockSourceNames, SplitsInSyncOrderAndKeepsLaterNames)
{
    SornClockSourceNames names;
    for (uint32_t n = 0; n < kSornSyncSourceCount; ++n)
        std::snprintf(names[n], sizeof(names[n]), "old %u", n);
    std::string field = Field("AES\\ADAT\\\\");
    // Entries are filled in field order; those past the field's names keep their old text, as
    // entry 12 shows.
    SornParseClockSourceNames(field.data(), names);
    EXPECT_STREQ(names[0], "AES");
    EXPECT_STREQ(names[1], "ADAT");
    EXPECT_STREQ(names[2], "");
    EXPECT_STREQ(names[3], ""); // the zero fill after the closing backslash
    EXPECT_STREQ(names[12], "old 12");
}

TEST(ClockSourceNames, AnUnterminatedFieldGivesATerminatedName)
{
    SornClockSourceNames names;
    std::memset(names, 0, sizeof(names));
    std::strcpy(names[1], "second");
    std::string field(kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES, 'z');
    SornParseClockSourceNames(field.data(), names);
    // A field of 'z' with no backslash gives a first name of 255 characters plus its terminator,
    // and entry 1 is untouched.
    EXPECT_EQ(strnlen(names[0], sizeof(names[0])), 255u);
    EXPECT_STREQ(names[1], "second");
}

TEST(ClockSourceNames, BuildsTheFieldTheParserReadsBack)
{
    SornClockSourceNames names;
    std::memset(names, 0, sizeof(names));
    for (uint32_t n = 0; n < kSornSyncSourceCount; ++n)
        std::snprintf(names[n], sizeof(names[n]), "Source %u", n);
    char field[kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES];
    SornBuildClockSourceNames(names, field);
    // Each name is followed by a backslash, so "Source 0\" runs straight into the next name.
    EXPECT_EQ(std::string(field, 10), "Source 0\\S");
    SornClockSourceNames back;
    std::memset(back, 0, sizeof(back));
    SornParseClockSourceNames(field, back);
    for (uint32_t n = 0; n < kSornSyncSourceCount; ++n)
        EXPECT_STREQ(back[n], names[n]);
}

TEST(ClockSourceNames, LongNamesStopTheFieldAtItsSize)
{
    SornClockSourceNames names;
    std::memset(names, 'n', sizeof(names));
    for (auto& name : names)
        name[200] = '\0';
    char field[kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES];
    SornBuildClockSourceNames(names, field);
    // With 200-character names, the first ends at byte 200 with its backslash. The second runs
    // until the field's size stops it, unterminated.
    EXPECT_EQ(field[200], '\\');
    EXPECT_EQ(field[255], 'n');
}

TEST(DeviceOrder, PriorityThenGuidWithFreeSlotsLast)
{
    const SornOrderKey keys[5] = {{1, 0x10}, {0, ~0ULL}, {0, 0x30}, {0, 0x20}, {1, 0x05}};
    uint32_t order[5];
    // Slot indices are sorted by priority, then GUID, both ascending: slot 3 (0,0x20), slot 2
    // (0,0x30), free slot 1, slot 4 (1,0x05), slot 0 (1,0x10).
    SornSortDeviceOrder(keys, order);
    // Free slot 1 counts as priority 0 with GUID all ones.
    const uint32_t expected[5] = {3, 2, 1, 4, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(order[i], expected[i]) << i;
}

TEST(DeviceOrder, StopsAfterFourPasses)
{
    // Fully reversed: four passes of a five-element bubble sort finish it.
    const SornOrderKey keys[5] = {{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}};
    uint32_t order[5];
    SornSortDeviceOrder(keys, order);
    const uint32_t expected[5] = {4, 3, 2, 1, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(order[i], expected[i]);
}

TEST(RegisterMap, ClockSelectPacksIndexAndSource)
{
    // The index goes in the upper byte and the source in the lower: 2 and 12 give 0x020C.
    // Over-wide values still yield 16 bits.
    EXPECT_EQ(SornClockSelect(2, 12), 0x020Cu);
    EXPECT_EQ(SornClockSelect(6, 8), 0x0608u);
    EXPECT_EQ(SornClockSelect(0x1FF, 0x1FF), 0xFFFFu);
}

} // namespace
