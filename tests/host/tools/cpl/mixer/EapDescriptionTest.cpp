// The EAP description: the built-in ones, writing and reading back, and the descriptions the
// reader refuses.

#include <EapDescription.h>
#include <EapSettingsFormat.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace mixer;

MixerModel loaded (const juce::XmlElement* description, bool& ok)
{
    MixerModel model;
    ok = loadDescription (description, model);
    return model;
}

// builtInDescription returns an owning pointer. Numbers 6 and 4 give a description and 7 gives
// null, as the end of this test checks. A built-in description carries no version element, while a
// written one does (next test).
TEST (EapDescription, BuiltInOfProductSix)
{
    auto description = builtInDescription (6);
    ASSERT_NE (description, nullptr);
    EXPECT_FALSE (hasVersion (*description));
    bool ok = false;
    const auto model = loaded (description.get(), ok);
    ASSERT_TRUE (ok);
    EXPECT_EQ (model.rateModes, 0x80030000u);
    EXPECT_EQ (model.numMixers, 2);
    EXPECT_STREQ (model.mixers[0].name, "HP");
    EXPECT_STREQ (model.mixers[0].description, "Headphone Mix");
    EXPECT_STREQ (model.mixers[1].name, "S/PDIF");
    EXPECT_STREQ (model.mixers[0].channels[0].name, "Mic/Inst\nIn");
    EXPECT_STREQ (model.mixers[1].master.name, "S/PDIF\nOutput");
    EXPECT_EQ (model.mixers[1].master.peakId0, 14);
    EXPECT_EQ (model.mixers[0].channels[7].peakId, 11);
    EXPECT_EQ (model.mixers[0].channels[7].xOffset, 410);
    EXPECT_EQ (model.mixers[0].diroutPairs[2][1], 13);
    EXPECT_EQ (model.mixers[0].labelCount, 2);
    EXPECT_STREQ (model.mixers[0].labelNames[1], "DAW");
    // The sixteen entries of mode 1's active router are compared byte for byte with memcmp, so
    // both the count and the order of the entries must match.
    const uint32 routes[16] = { 0x40b0, 0x41b1, 0x04b2, 0x05b3, 0x4020, 0x4121, 0x0422, 0x0523,
                                0xb024, 0xb125, 0xb226, 0xb327, 0x2040, 0x2141, 0x2204, 0x2305 };
    EXPECT_EQ (model.modes[1].activeRouter.count, 16u);
    EXPECT_EQ (std::memcmp (model.modes[1].activeRouter.entries, routes, sizeof routes), 0);
    // The direct-out table keeps its own entries beside the route table; the round-trip test swaps
    // one of them in at index 12.
    EXPECT_EQ (model.modes[0].diroutRoutes.entries[12], 0xb040u);
    EXPECT_EQ (model.modes[0].streamConfig.tx, 1u);
    // Stream channel names stay one string, each name ended by a single backslash, rather than
    // being split into a list.
    EXPECT_STREQ (model.modes[0].streamConfig.channels[0].names, "Mic/Inst\\Line\\SPDIF L\\SPDIF R\\");

    ASSERT_NE (builtInDescription (4), nullptr);
    bool ok4 = false;
    // The returned model is read before ok4 is checked; loaded fills ok4 during the call, so the
    // order of the two checks does not matter.
    EXPECT_STREQ (loaded (builtInDescription (4).get(), ok4).mixers[0].name, "Analog");
    EXPECT_TRUE (ok4);
    // A number with no built-in description gives null, not an empty description.
    EXPECT_EQ (builtInDescription (7), nullptr);
}

TEST (EapDescription, WrittenDescriptionsReadBackTheSame)
{
    bool ok = false;
    auto model = loaded (builtInDescription (6).get(), ok);
    ASSERT_TRUE (ok);
    // Non-default values on both mixers, including a negative pan and mute, solo and was-muted
    // masks, so the writer must carry state and not just the built-in values.
    model.mixers[1].channels[2].gainIndex = 77;
    model.mixers[1].channels[2].pan = -13;
    model.mixers[0].mutes = 0x5;
    model.mixers[0].wasMuted = 0x4;
    model.mixers[0].solos = 0x1;
    model.mixers[0].master.muting = 1;
    model.mixers[0].directOut = 1;
    // Puts mode 1's direct-out entry into its active router at index 12. The write must still keep
    // the plain route (0x2040) in ROUTES, while loading rebuilds the substitution (0xb040) from
    // the stored direct-out state.
    model.modes[1].activeRouter.entries[12] = model.modes[1].diroutRoutes.entries[12];

    // writeDescription gives a new element; unlike a built-in one, it carries a version element.
    auto written = writeDescription (model);
    EXPECT_TRUE (hasVersion (*written));
    // Through text, as the settings file keeps it.
    auto reparsed = parseXmlBounded (written->toString());
    bool again = false;
    // Read back through parseXmlBounded, the same parser used on settings text, and not through
    // the element that was written.
    const auto back = loaded (reparsed.get(), again);
    ASSERT_TRUE (again);
    EXPECT_EQ (back.mixers[1].channels[2].gainIndex, 77);
    EXPECT_EQ (back.mixers[1].channels[2].pan, -13);
    EXPECT_EQ (back.mixers[0].mutes, 0x5u);
    EXPECT_EQ (back.mixers[0].wasMuted, 0x4u);
    EXPECT_EQ (back.mixers[0].master.muting, 1u);
    EXPECT_EQ (back.modes[1].routes.entries[12], 0x2040u) << "the direct-out substitution is never saved into ROUTES";
    EXPECT_EQ (back.modes[1].activeRouter.entries[12], 0xb040u) << "the stored direct-out state reaches the active router";
    EXPECT_STREQ (back.modes[0].streamConfig.channels[0].names, "Mic/Inst\\Line\\SPDIF L\\SPDIF R\\");
    // In the written text each backslash appears twice, while the loaded model holds one. The
    // writer escapes backslashes and the reader undoes it.
    EXPECT_TRUE (written->toString().contains ("Mic/Inst\\\\Line")) << "backslashes doubled in the file";
    // A newline inside a channel name survives the trip through text.
    EXPECT_STREQ (back.mixers[0].channels[1].name, "Line\nIn");
}

TEST (EapDescription, WhatTheWriterMakesTheReaderTakes)
{
    // No routes in a rate mode, and mixers that are not numbered 0, 1, 2...
    const char* text = R"(<EAP_DESC><VER VERSION="1"/><CURR_CFG><MODE ID="2"><ROUTER NUM_ROUTES="0" ROUTES="" DIROUT_ROUTES=""/>
        <STRM_CFG NUM_TX_ISOC_CH="1" NUM_RX_ISOC_CH="2"><CHANNEL ID="0" NUM_AUDIO_SEQ="2" NUM_MIDI_SEQ="1" NAMES="a\\b\\" AC3_CAPS="0"/>
        <CHANNEL ID="1" NUM_AUDIO_SEQ="2" NUM_MIDI_SEQ="0" NAMES="c\\" AC3_CAPS="0"/><CHANNEL ID="2" NUM_AUDIO_SEQ="2" NUM_MIDI_SEQ="0" NAMES="d\\" AC3_CAPS="0"/></STRM_CFG></MODE></CURR_CFG>
        <MIXERS NUM_MIXERS="3"><MIXER ID="2" NAME="Two" DESCRIPTION="Mixer two" NUM_CHANNELS="1" DIROUT_ROUTES_LOW="0 1 " DIROUT_ROUTES_MID="0 1 " DIROUT_ROUTES_HIGH="0 1 ">
        <CHANNEL ID="0" NAME="In" GAIN="101"/><MASTER NAME="Out" GAIN="101"/></MIXER></MIXERS></EAP_DESC>)";
    // NAMES here are in the written form, with each backslash doubled, as the writer produces it.
    auto first = juce::parseXML (text);
    bool ok = false;
    const auto model = loaded (first.get(), ok);
    ASSERT_TRUE (ok);
    EXPECT_EQ (model.modes[2].streamConfig.rx, 2u);
    auto written = writeDescription (model);
    // NUM_MIXERS says 3 but only the mixer with ID 2 exists; the writer emits one MIXER, not
    // three.
    EXPECT_EQ (written->getChildByName ("MIXERS")->getNumChildElements(), 1) << "only the mixer that was read";
    EXPECT_EQ (written->getChildByName ("CURR_CFG")->getChildByName ("MODE")->getChildByName ("STRM_CFG")->getNumChildElements(), 3);
    bool again = false;
    const auto back = loaded (parseXmlBounded (written->toString()).get(), again);
    EXPECT_TRUE (again);
    // The mixer keeps its index 2 after writing and reading, rather than being renumbered to 0.
    EXPECT_STREQ (back.mixers[2].name, "Two");
}

TEST (EapDescription, DescriptionsBeyondTheModelAreRefused)
{
    // Each case changes one attribute of a valid description.
    struct Case {
        // Label shown when a case fails.
        const char* what;
        // Text that must occur in the built-in description; only its first occurrence is replaced.
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        { "rate mode 3", "<MODE ID=\"0\">", "<MODE ID=\"3\">" },
        { "negative rate mode", "<MODE ID=\"0\">", "<MODE ID=\"-1\">" },
        { "257 routes", "NUM_ROUTES=\"16\"", "NUM_ROUTES=\"257\"" },
        { "negative routes", "NUM_ROUTES=\"16\"", "NUM_ROUTES=\"-1\"" },
        { "seven stream channels", "NUM_RX_ISOC_CH=\"1\"", "NUM_RX_ISOC_CH=\"6\"" },
        { "stream channel 6", "<CHANNEL ID=\"1\" NUM_AUDIO_SEQ", "<CHANNEL ID=\"6\" NUM_AUDIO_SEQ" },
        { "mixer 18", "<MIXER ID=\"1\"", "<MIXER ID=\"18\"" },
        { "33 channels", "NUM_CHANNELS=\"8\"", "NUM_CHANNELS=\"33\"" },
        { "channel 32", "<CHANNEL ID=\"7\" NAME", "<CHANNEL ID=\"32\" NAME" },
        { "gain 131", "GAIN=\"101\" PAN", "GAIN=\"131\" PAN" },
        { "gain -1", "GAIN=\"101\" PAN", "GAIN=\"-1\" PAN" },
        { "pan 51", "PAN=\"0\"", "PAN=\"51\"" },
        { "peak 34", "PEAK_ID=\"4\"", "PEAK_ID=\"34\"" },
        { "master peak 34", "PEAK_ID0=\"12\"", "PEAK_ID0=\"34\"" },
        { "label 8", "<LABEL ID=\"1\"", "<LABEL ID=\"8\"" },
        { "direct-out entry 256", "DIROUT_ROUTES_LOW=\"12 13 \"", "DIROUT_ROUTES_LOW=\"12 256 \"" },
        { "no MIXERS", "<MIXERS NUM_MIXERS=\"2\">", "<NOT_MIXERS NUM_MIXERS=\"2\">" },
        { "empty mixer name", "NAME=\"HP\"", "NAME=\"\"" },
        { "no ROUTES", "ROUTES=\"40b0", "XROUTES=\"40b0" },
    };
    const juce::String original (builtInDescriptionText (6));
    for (const auto& c : cases) {
        // If from were missing, the replacement would change nothing and the case would quietly
        // test the valid text.
        ASSERT_TRUE (original.contains (c.from)) << c.what;
        // Only the first occurrence changes. For example, the CHANNEL ID="7" edit hits the first
        // mixer's channel and leaves the other mixer alone.
        auto text = original.replaceFirstOccurrenceOf (c.from, c.to);
        // Renaming only the opening tag would leave unbalanced XML that parseXML rejects. The
        // closing tag is renamed too, so the refusal comes from loadDescription.
        if (juce::String (c.what) == "no MIXERS")
            text = text.replace ("</MIXERS>", "</NOT_MIXERS>");
        auto element = juce::parseXML (text);
        // Every edited text must still parse, so each failure comes from the reader's own checks.
        ASSERT_NE (element, nullptr) << c.what;
        MixerModel model;
        EXPECT_FALSE (loadDescription (element.get(), model)) << c.what;
    }
}

TEST (EapDescription, LongNamesAreCutToTheirFields)
{
    // Mixer 0's name "HP" becomes 40 copies of a two-byte UTF-8 character, 80 bytes in all, far
    // longer than the name field takes.
    const juce::String text = juce::String (builtInDescriptionText (6)).replace ("NAME=\"HP\"", "NAME=\"" + juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 40) + "\"");
    auto element = juce::parseXML (text);
    MixerModel model;
    ASSERT_TRUE (loadDescription (element.get(), model));
    // 14 bytes is an even count, so the cut falls between characters and never leaves a lone lead
    // byte.
    EXPECT_EQ (std::strlen (model.mixers[0].name), 14u) << "seven two-byte characters, never half of one";
}

TEST (EapDescription, SettingsKeyIsHighWordThenLowWord)
{
    // The 64-bit id becomes 16 lowercase hex digits, the high 32 bits first, then the low 32.
    EXPECT_EQ (settingsKey (0x02C3A11001801234ull), "02c3a11001801234");
    // Each word is zero-padded to eight digits, so 1 gives fifteen zeros followed by 1.
    EXPECT_EQ (settingsKey (0x1ull), "0000000000000001");
}

} // namespace
