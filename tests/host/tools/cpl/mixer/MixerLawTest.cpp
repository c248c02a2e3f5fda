// The mixer law: coefficients and meter factors of the model's values, the control messages and
// the mute and solo rules, direct out.

#include <MixerLaw.h>

#include <gtest/gtest.h>

namespace {

using namespace mixer;

// Builds one mixer of `channels` channels, with every channel and the master at gain index 101. By
// the cases below, that index gives 16384 in each row at centre pan, the reference the worked
// numbers start from.
MixerModel oneMixer (int channels)
{
    MixerModel model;
    // The model is cleared before the one mixer is filled in, so every field not set here takes
    // clear()'s value.
    model.clear();
    model.numMixers = 1;
    auto& m = model.mixers[0];
    m.numChannels = channels;
    m.master.gainIndex = 101;
    m.master.gainCoefficient = gainCoefficientOf (101);
    for (int i = 0; i < channels; ++i) {
        m.channels[i].gainIndex = 101;
        m.channels[i].gainCoefficient = gainCoefficientOf (101);
    }
    return model;
}

// Each case sets channel 3's gain index and pan and the master's coefficient, then expects channel
// 3's entry in the left and right rows. By the table, index 130 gives 32690 on the channel alone
// and 65225 with the master at 130 too. A pan of -25 halves the left (16384 to 8192), -50 empties
// it, and +50 empties the right. A pan of just 1 already trims the right to 16056 while the left
// keeps 16384, so only the far side drops.
TEST (MixerLaw, WorkedCoefficients)
{
    struct Case {
        int channelGain, masterGain, pan;
        uint32 left, right;
    };
    const Case cases[] = {
        { 101, 101, 0, 16384, 16384 },
        { 130, 101, 0, 32690, 32690 },
        { 130, 130, 0, 65225, 65225 },
        { 0, 101, 0, 0, 0 },
        { 101, 101, -25, 8192, 16384 },
        { 101, 101, -50, 0, 16384 },
        { 101, 101, 50, 16384, 0 },
        { 101, 101, 1, 16384, 16056 },
    };
    for (const auto& c : cases) {
        auto model = oneMixer (8);
        auto& m = model.mixers[0];
        m.channels[3].gainIndex = c.channelGain;
        m.channels[3].gainCoefficient = gainCoefficientOf (c.channelGain);
        m.channels[3].pan = c.pan;
        m.master.gainCoefficient = gainCoefficientOf (c.masterGain);
        // computeRows fills coefficientRows for mixer 0: row 0 is the left output, row 1 the
        // right, and each has one entry per input.
        computeRows (model, 0);
        EXPECT_EQ (model.coefficientRows[0][0][3], c.left) << c.channelGain << "/" << c.masterGain << " pan " << c.pan;
        EXPECT_EQ (model.coefficientRows[0][1][3], c.right) << c.channelGain << "/" << c.masterGain << " pan " << c.pan;
        // Inputs from 8 up to kRowInputs lie past this mixer's 8 channels and must stay 0 whatever
        // channel 3 does.
        for (int i = 8; i < kRowInputs; ++i)
            EXPECT_EQ (model.coefficientRows[0][0][i], 0u);
    }
}

TEST (MixerLaw, MutesSilenceBothRowsAndOnlyChannelMutesReachTheMeterFactor)
{
    auto model = oneMixer (8);
    auto& m = model.mixers[0];
    // Bit i of mutes is channel i, so this mutes channel 3 alone; channel 2 keeps its 16384.
    m.mutes = 1u << 3;
    computeRows (model, 0);
    EXPECT_EQ (model.coefficientRows[0][0][3], 0u);
    EXPECT_EQ (model.coefficientRows[0][1][3], 0u);
    EXPECT_EQ (model.coefficientRows[0][0][2], 16384u);
    // A muted channel's meter factor is 0, and an unmuted one at index 101 gets 0.5.
    EXPECT_EQ (meterFactor (m, 3), 0.0f);
    EXPECT_FLOAT_EQ (meterFactor (m, 2), 0.5f);

    m.mutes = 0;
    // The master mute zeroes every row entry but leaves the meter factors as they were.
    m.master.muting = 1;
    computeRows (model, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (model.coefficientRows[0][0][i] | model.coefficientRows[0][1][i], 0u);
    EXPECT_FLOAT_EQ (meterFactor (m, 3), 0.5f) << "master mute leaves the factors";
    // Index 130 times the 0.5 factor stays just under 1 (0.9976).
    EXPECT_NEAR (gainCoefficientOf (130) * 0.5f, 0.9976f, 0.0001f);
}

TEST (MixerLaw, MessagesParseAndAreClampedToTheModel)
{
    ControlMessage message;
    // Messages read "control:MM+CC=value", with two-digit mixer and channel and a value that may
    // be negative.
    ASSERT_TRUE (parseControlMessage ("gain:01+03=101", message));
    EXPECT_EQ (message.control, "gain");
    EXPECT_EQ (message.mixer, 1);
    EXPECT_EQ (message.channel, 3);
    EXPECT_EQ (message.value, 101);
    ASSERT_TRUE (parseControlMessage ("pan:00+02=-50", message));
    EXPECT_EQ (message.value, -50);

    // Mixer 18, channel 32, a negative mixer, missing parts, non-digits and the empty text are all
    // refused.
    for (const char* bad : { "gain:18+00=1", "gain:00+32=1", "gain:-1+00=1", "gain", "gain:xx+yy=1", "", ":+=" })
        EXPECT_FALSE (parseControlMessage (bad, message)) << bad;

    auto model = oneMixer (8);
    ASSERT_TRUE (parseControlMessage ("gain:00+02=200", message));
    // applyControl clamps to the model's ranges: gain 200 becomes 130, -5 becomes 0, and pan 99
    // becomes 50. A master gain of 90 lies inside its range and stays.
    applyControl (model, message);
    EXPECT_EQ (model.mixers[0].channels[2].gainIndex, 130);
    ASSERT_TRUE (parseControlMessage ("gain:00+02=-5", message));
    applyControl (model, message);
    EXPECT_EQ (model.mixers[0].channels[2].gainIndex, 0);
    ASSERT_TRUE (parseControlMessage ("pan:00+02=99", message));
    applyControl (model, message);
    EXPECT_EQ (model.mixers[0].channels[2].pan, 50);
    ASSERT_TRUE (parseControlMessage ("master_gain:00+00=90", message));
    applyControl (model, message);
    EXPECT_EQ (model.mixers[0].master.gainIndex, 90);
}

// Applies "control:00+CC=value" and returns whether mutes and solos are to be announced.
bool apply (MixerModel& model, const char* control, int channel, int value)
{
    ControlMessage message;
    message.control = control;
    message.mixer = 0;
    message.channel = channel;
    message.value = value;
    // Only Notify::mutesAndSolos counts as a notice; any other result of applyControl gives false.
    return applyControl (model, message) == Notify::mutesAndSolos;
}

TEST (MixerLaw, SoloAndMuteRules)
{
    auto model = oneMixer (8);
    auto& m = model.mixers[0];

    // With no solo, a mute sets bit 1 in both mutes and wasMuted and asks for no notice. wasMuted
    // is what later solos restore from.
    EXPECT_FALSE (apply (model, "mute", 1, 1)) << "no solo: no notice";
    EXPECT_EQ (m.mutes, 0x2u);
    EXPECT_EQ (m.wasMuted, 0x2u);

    EXPECT_TRUE (apply (model, "solo", 3, 1));
    // Soloing channel 3 mutes every other bit of the word, not just the 8 channels.
    EXPECT_EQ (m.mutes, ~(1u << 3));
    EXPECT_EQ (m.solos, 1u << 3);
    EXPECT_TRUE (apply (model, "solo", 5, 1));
    EXPECT_EQ (m.mutes & (1u << 5), 0u);
    // Channel 5 has no bit in wasMuted, so ending its solo leaves it unmuted.
    EXPECT_TRUE (apply (model, "solo", 5, 0));
    EXPECT_EQ (m.mutes & (1u << 5), 0u) << "not muted by the user: it stays audible";
    EXPECT_TRUE (apply (model, "solo", 1, 1));
    EXPECT_EQ (m.mutes & 0x2u, 0u);
    // Channel 1's wasMuted bit puts its mute back as its solo ends, because channel 3 is still
    // soloed.
    EXPECT_TRUE (apply (model, "solo", 1, 0));
    EXPECT_NE (m.mutes & 0x2u, 0u) << "muted by the user: muted again while channel 3 stays soloed";
    m.mutes |= 1u << 5; // as the solo group would have it

    // Unmuting a channel while others are soloed adds it to the solo group.
    EXPECT_TRUE (apply (model, "mute", 4, 0));
    // Unmuting channel 4 while a solo holds joins it to solos rather than only clearing its mute
    // bit.
    EXPECT_EQ (m.solos, (1u << 3) | (1u << 4));
    EXPECT_EQ (m.mutes & (1u << 4), 0u);

    EXPECT_TRUE (apply (model, "solo", 4, 0));
    EXPECT_TRUE (apply (model, "solo", 3, 0)) << "the last solo ends";
    EXPECT_EQ (m.solos, 0u);
    // Once solos is empty, mutes returns to wasMuted, which is 0x2.
    EXPECT_EQ (m.mutes, 0x2u) << "the user's own mutes come back";

    // Muting the only soloed channel ends the solo.
    EXPECT_TRUE (apply (model, "solo", 6, 1));
    EXPECT_TRUE (apply (model, "mute", 6, 1));
    EXPECT_EQ (m.solos, 0u);
    // 0x42 is channel 6's new mute plus channel 1's earlier one.
    EXPECT_EQ (m.mutes, 0x42u);
}

TEST (MixerLaw, DirectOutSwitchesOnlyItsEntriesInEveryRateMode)
{
    auto model = oneMixer (8);
    for (int r = 0; r < kRateModeCount; ++r) {
        auto& mode = model.modes[r];
        // Routes and the active router hold 0x100+k and the direct-out routes hold 0x200+k, so
        // each entry shows which table it came from.
        mode.routes.count = mode.activeRouter.count = mode.diroutRoutes.count = 16;
        for (int k = 0; k < 16; ++k) {
            mode.routes.entries[k] = mode.activeRouter.entries[k] = 0x100 + uint32 (k);
            mode.diroutRoutes.entries[k] = 0x200 + uint32 (k);
        }
        model.mixers[0].diroutPairs[r][0] = 12;
        model.mixers[0].diroutPairs[r][1] = 13;
    }
    // Direct out on copies the direct-out routes into only entries 12 and 13 of the active router,
    // in every rate mode, and asks for no mute or solo notice.
    EXPECT_FALSE (apply (model, "dirout", 0, 1));
    for (int r = 0; r < kRateModeCount; ++r)
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ (model.modes[r].activeRouter.entries[k], (k == 12 || k == 13 ? 0x200u : 0x100u) + uint32 (k));
    // Direct out off restores those entries from routes.
    apply (model, "dirout", 0, 0);
    for (int r = 0; r < kRateModeCount; ++r)
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ (model.modes[r].activeRouter.entries[k], 0x100u + uint32 (k));
}

} // namespace
