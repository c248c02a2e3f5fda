/*
 * Converts between EAP description XML and MixerModel in both directions. loadDescription clears
 * the model, reads each MODE under CURR_CFG with readMode and each MIXER under MIXERS with
 * readMixer, and stops at the first element that fails a check, leaving the model partly filled.
 * After a full read it applies each read mixer's direct-out state. writeDescription builds the
 * same tree for the rate modes and mixers the model holds, in the forms the readers accept (hex
 * routes, "%d %d " pairs, doubled backslashes), and adds the VER element that hasVersion looks
 * for. settingsKey names a GUID's entry in the settings file.
 */
#include "EapDescription.h"

#include "MixerLaw.h"
#include "XmlGuard.h"

#include <cstring>

namespace mixer {

namespace {

// A missing attribute and an empty one both count as absent.
bool hasText(const juce::XmlElement& e, const char* name)
{
    return e.getStringAttribute(name).isNotEmpty();
}

// A required decimal of at least `low` and at most `high`.
bool readNumber(const juce::XmlElement& e, const char* name, int low, int high, int& out)
{
    if (! hasText(e, name))
        return false;
    // Read as 64 bits and checked before narrowing, so 4294967296 is refused instead of wrapping.
    const auto value = e.getStringAttribute(name).getLargeIntValue();
    if (value < low || value > high)
        return false;
    out = int(value);
    return true;
}

// An optional decimal (default 0) that must lie in [low, high].
bool readOptional(const juce::XmlElement& e, const char* name, int low, int high, int& out)
{
    // An absent value reads as 0 and is accepted only when 0 is in range: fine for PAN's
    // -kMaxPan..kMaxPan, refused for a range such as 1..5.
    if (! hasText(e, name)) {
        out = 0;
        return low <= 0 && 0 <= high;
    }
    return readNumber(e, name, low, high, out);
}

// Entries "%04x " up to the next space each; missing ones read as 0.
void readRoutes(const juce::String& text, uint32 count, uint32* entries)
{
    // Each token runs to the next space and is read as hex; once the text runs out, the rest are
    // 0. "0012 0a00 " with count 3 gives 0x12, 0xa00 and 0, because the trailing space moves from
    // past the end.
    int from = 0;
    for (uint32 k = 0; k < count; ++k) {
        if (from >= text.length()) {
            entries[k] = 0;
            continue;
        }
        int space = text.indexOfChar(from, ' ');
        // The last token may lack its trailing space.
        if (space < 0)
            space = text.length();
        entries[k] = uint32(text.substring(from, space).getHexValue32());
        from = space + 1;
    }
}

// "%d %d ": the first number up to the first space, the second the rest.
bool readPair(const juce::XmlElement& e, const char* name, int* pair)
{
    const auto text = e.getStringAttribute(name);
    if (text.isEmpty())
        return false;
    // "12 13 " gives "12" and "13" after trimming; "12" with no space gives 12 and an empty second
    // part that reads as 0.
    const auto first = text.upToFirstOccurrenceOf(" ", false, false).trim();
    const auto second = text.fromFirstOccurrenceOf(" ", false, false).trim();
    const auto a = first.getLargeIntValue();
    const auto b = second.getLargeIntValue();
    // Both must be route indexes from 0 to kMaxRoutes - 1.
    if (a < 0 || a >= kMaxRoutes || b < 0 || b >= kMaxRoutes)
        return false;
    pair[0] = int(a);
    pair[1] = int(b);
    return true;
}

void copyAttribute(const juce::XmlElement& e, const char* name, char* field, std::size_t room)
{
    copyText(field, room, e.getStringAttribute(name).toRawUTF8());
}

bool readMode(const juce::XmlElement& modeElement, MixerModel& model)
{
    int id = -1;
    if (! readNumber(modeElement, "ID", 0, kRateModeCount - 1, id))
        return false;
    // The mode's bit is set before the rest is checked; a later failure makes the whole load
    // return false.
    model.rateModes |= (kRateModeBit << id) | kRateModesExecute;
    RateModeConfig& mode = model.modes[id];
    const auto* router = modeElement.getChildByName("ROUTER");
    if (router == nullptr)
        return false;
    int count = 0;
    if (! readNumber(*router, "NUM_ROUTES", 0, kMaxRoutes, count))
        return false;
    // All three router blocks share one count, and a count of 0 needs neither route text.
    mode.routes.count = mode.activeRouter.count = mode.diroutRoutes.count = uint32(count);
    // No routes are written as an empty text, which reads back as none.
    if (count > 0 && (! hasText(*router, "ROUTES") || ! hasText(*router, "DIROUT_ROUTES")))
        return false;
    readRoutes(router->getStringAttribute("ROUTES"), uint32(count), mode.routes.entries);
    // The active router starts as a copy of ROUTES; loadDescription may then change it through
    // applyDirectOut.
    std::memcpy(mode.activeRouter.entries, mode.routes.entries, sizeof mode.routes.entries);
    readRoutes(router->getStringAttribute("DIROUT_ROUTES"), uint32(count), mode.diroutRoutes.entries);

    const auto* streams = modeElement.getChildByName("STRM_CFG");
    if (streams == nullptr)
        return false;
    int tx = 0;
    int rx = 0;
    // tx + rx must fit kMaxStreamChannels together, since the channels of both directions share
    // one array indexed by ID.
    if (! readNumber(*streams, "NUM_TX_ISOC_CH", 0, kMaxStreamChannels, tx)
        || ! readNumber(*streams, "NUM_RX_ISOC_CH", 0, kMaxStreamChannels, rx) || tx + rx > kMaxStreamChannels)
        return false;
    mode.streamConfig.tx = uint32(tx);
    mode.streamConfig.rx = uint32(rx);
    // Channels are placed by their ID, not by their order, and one not listed keeps its earlier
    // content.
    for (const auto* channel : streams->getChildWithTagNameIterator("CHANNEL")) {
        int channelId = 0;
        int audio = 0;
        int midi = 0;
        int ac3 = 0;
        // NAMES may be empty: a channel the description counts but does not name is written
        // back with no names, and must read back.
        if (! readNumber(*channel, "ID", 0, kMaxStreamChannels - 1, channelId)
            || ! readNumber(*channel, "NUM_AUDIO_SEQ", 0, 0x7FFFFFFF, audio)
            || ! readNumber(*channel, "NUM_MIDI_SEQ", 0, 0x7FFFFFFF, midi)
            || ! readNumber(*channel, "AC3_CAPS", 0, 0x7FFFFFFF, ac3) || ! channel->hasAttribute("NAMES"))
            return false;
        StreamChannelEntry& entry = mode.streamConfig.channels[channelId];
        entry.audioSequences = uint32(audio);
        entry.midiSequences = uint32(midi);
        entry.ac3Caps = uint32(ac3);
        const auto names = channel->getStringAttribute("NAMES").replace("\\\\", "\\");
        copyText(entry.names, sizeof entry.names, names.toRawUTF8());
    }
    return true;
}

bool readMixer(const juce::XmlElement& e, MixerModel& model)
{
    int id = 0;
    if (! readNumber(e, "ID", 0, kMaxMixers - 1, id))
        return false;
    MixerState& mixer = model.mixers[id];
    // NAME and DESCRIPTION must be non-empty; channel, master and label names may be missing.
    if (! hasText(e, "NAME") || ! hasText(e, "DESCRIPTION"))
        return false;
    copyAttribute(e, "NAME", mixer.name, sizeof mixer.name);
    copyAttribute(e, "DESCRIPTION", mixer.description, sizeof mixer.description);
    if (! readNumber(e, "NUM_CHANNELS", 0, kMaxChannels, mixer.numChannels))
        return false;
    // MUTES, WAS_MUTED and SOLOS are hex bit sets: "0005" sets bits 0 and 2, and a missing one
    // reads as 0.
    mixer.mutes = uint32(e.getStringAttribute("MUTES").getHexValue32());
    mixer.wasMuted = uint32(e.getStringAttribute("WAS_MUTED").getHexValue32());
    mixer.solos = uint32(e.getStringAttribute("SOLOS").getHexValue32());
    // Any non-zero DIRECT_OUT, such as 2, is stored as 1.
    mixer.directOut = e.getStringAttribute("DIRECT_OUT").getIntValue() != 0 ? 1 : 0;
    // All three pairs are required; they go to diroutPairs 0, 1 and 2.
    if (! readPair(e, "DIROUT_ROUTES_LOW", mixer.diroutPairs[0]) || ! readPair(e, "DIROUT_ROUTES_MID", mixer.diroutPairs[1])
        || ! readPair(e, "DIROUT_ROUTES_HIGH", mixer.diroutPairs[2]))
        return false;
    for (const auto* c : e.getChildWithTagNameIterator("CHANNEL")) {
        int i = 0;
        // Channels go by ID; absent GAIN, PAN, PEAK_ID and X_OFFSET read as 0.
        if (! readNumber(*c, "ID", 0, kMaxChannels - 1, i))
            return false;
        MixerChannelState& channel = mixer.channels[i];
        copyAttribute(*c, "NAME", channel.name, sizeof channel.name);
        if (! readOptional(*c, "GAIN", 0, kMaxGainIndex, channel.gainIndex) || ! readOptional(*c, "PAN", -kMaxPan, kMaxPan, channel.pan)
            || ! readOptional(*c, "PEAK_ID", 0, kPeakCount - 1, channel.peakId)
            || ! readOptional(*c, "X_OFFSET", -100000, 100000, channel.xOffset))
            return false;
        // The coefficient is derived from the fader index, so descriptions never carry it.
        channel.gainCoefficient = gainCoefficientOf(channel.gainIndex);
        // The first writeMixerCoefficients after a load sends a channelLevel notice for every
        // channel whose factor is not -1.
        channel.level = -1.0f;
    }
    const auto* master = e.getChildByName("MASTER");
    // MASTER is required, though all its attributes may be absent.
    if (master == nullptr)
        return false;
    copyAttribute(*master, "NAME", mixer.master.name, sizeof mixer.master.name);
    if (! readOptional(*master, "GAIN", 0, kMaxGainIndex, mixer.master.gainIndex)
        || ! readOptional(*master, "PEAK_ID0", 0, kPeakCount - 1, mixer.master.peakId0)
        || ! readOptional(*master, "PEAK_ID1", 0, kPeakCount - 1, mixer.master.peakId1)
        || ! readOptional(*master, "X_OFFSET", -100000, 100000, mixer.master.xOffset))
        return false;
    mixer.master.gainCoefficient = gainCoefficientOf(mixer.master.gainIndex);
    // Any non-zero MUTING is stored as 1.
    mixer.master.muting = master->getStringAttribute("MUTING").getIntValue() != 0 ? 1 : 0;
    // labelCount counts LABEL elements; each label is stored at its ID, which is 0 when absent.
    mixer.labelCount = 0;
    for (const auto* label : e.getChildWithTagNameIterator("LABEL")) {
        int j = 0;
        int x = 0;
        if (! readOptional(*label, "ID", 0, kMaxLabels - 1, j) || ! readOptional(*label, "X_OFFSET", -100000, 100000, x))
            return false;
        // More labels than kMaxLabels refuse the whole description.
        if (mixer.labelCount >= kMaxLabels)
            return false;
        copyAttribute(*label, "NAME", mixer.labelNames[j], sizeof mixer.labelNames[j]);
        mixer.labelXOffsets[j] = x;
        ++mixer.labelCount;
    }
    // Marks the mixer as read (mixers 0 and 1 give 3); writeDescription and the direct-out step
    // use only marked mixers.
    model.mixersRead |= 1u << id;
    return true;
}

juce::String routesText(const RouterBlock& block, uint32 count)
{
    juce::String text;
    // Each entry is written as at least four lowercase hex digits and a space (0x12 gives "0012
    // "), capped at kMaxRoutes entries.
    for (uint32 k = 0; k < count && k < uint32(kMaxRoutes); ++k)
        text << juce::String::toHexString(int(block.entries[k])).paddedLeft('0', 4) << " ";
    return text;
}

juce::String hex4(uint32 v)
{
    // Pads to four digits only: 0x5 gives "0005", while 0x12345 stays "12345".
    return juce::String::toHexString(int(v)).paddedLeft('0', 4);
}

juce::String pairText(const int* pair)
{
    // (12, 13) gives "12 13 ", the form readPair reads back.
    return juce::String(pair[0]) + " " + juce::String(pair[1]) + " ";
}

} // namespace

bool hasVersion(const juce::XmlElement& description)
{
    const auto* version = description.getChildByName("VER");
    // writeDescription writes VERSION 1; the built-in texts carry no VER.
    return version != nullptr && version->getStringAttribute("VERSION").getLargeIntValue() > 0;
}

bool loadDescription(const juce::XmlElement* description, MixerModel& model)
{
    // Cleared first, so a null description or a wrong root tag leaves the model cleared.
    model.clear();
    if (description == nullptr || ! description->hasTagName("EAP_DESC"))
        return false;
    const auto* config = description->getChildByName("CURR_CFG");
    if (config == nullptr)
        return false;
    // One failing MODE refuses the whole description.
    for (const auto* mode : config->getChildWithTagNameIterator("MODE"))
        if (! readMode(*mode, model))
            return false;
    const auto* mixers = description->getChildByName("MIXERS");
    if (mixers == nullptr)
        return false;
    // NUM_MIXERS is taken as given; which mixers exist is recorded separately in mixersRead, by
    // MIXER ID.
    if (! readNumber(*mixers, "NUM_MIXERS", 0, kMaxMixers, model.numMixers))
        return false;
    for (const auto* m : mixers->getChildWithTagNameIterator("MIXER"))
        if (! readMixer(*m, model))
            return false;
    // A stored direct-out state reaches the routers the device gets.
    for (int m = 0; m < kMaxMixers; ++m)
        if ((model.mixersRead & (1u << m)) != 0 && model.mixers[m].directOut != 0)
            applyDirectOut(model, m);
    return true;
}

std::unique_ptr<juce::XmlElement> writeDescription(const MixerModel& model)
{
    auto root = std::make_unique<juce::XmlElement>("EAP_DESC");
    // VER lets a stored description pass hasVersion when it is read back.
    root->createNewChildElement("VER")->setAttribute("VERSION", 1);
    auto* config = root->createNewChildElement("CURR_CFG");
    for (int n = 0; n < kRateModeCount; ++n) {
        if (! model.hasRateMode(n))
            continue;
        const RateModeConfig& mode = model.modes[n];
        auto* modeElement = config->createNewChildElement("MODE");
        modeElement->setAttribute("ID", n);
        auto* router = modeElement->createNewChildElement("ROUTER");
        // NUM_ROUTES comes from the active router while ROUTES holds the plain routes, so a
        // direct-out state is kept as DIRECT_OUT and reapplied on load.
        const uint32 count = mode.activeRouter.count;
        router->setAttribute("NUM_ROUTES", int(count));
        router->setAttribute("ROUTES", routesText(mode.routes, count));
        router->setAttribute("DIROUT_ROUTES", routesText(mode.diroutRoutes, count));
        auto* streams = modeElement->createNewChildElement("STRM_CFG");
        streams->setAttribute("NUM_TX_ISOC_CH", int(mode.streamConfig.tx));
        streams->setAttribute("NUM_RX_ISOC_CH", int(mode.streamConfig.rx));
        const uint32 channels = mode.streamConfig.tx + mode.streamConfig.rx;
        // Channels 0 to tx + rx - 1, at most kMaxStreamChannels of them.
        for (uint32 c = 0; c < channels && c < uint32(kMaxStreamChannels); ++c) {
            const StreamChannelEntry& entry = mode.streamConfig.channels[c];
            auto* channel = streams->createNewChildElement("CHANNEL");
            channel->setAttribute("ID", int(c));
            channel->setAttribute("NUM_AUDIO_SEQ", int(entry.audioSequences));
            channel->setAttribute("NUM_MIDI_SEQ", int(entry.midiSequences));
            // strnlen keeps the read inside the names array even when it holds no NUL.
            const juce::String names(juce::CharPointer_UTF8(entry.names), juce::CharPointer_UTF8(entry.names + ::strnlen(entry.names, sizeof entry.names)));
            // Backslashes are doubled here, and readMode undoes it.
            channel->setAttribute("NAMES", names.replace("\\", "\\\\"));
            channel->setAttribute("AC3_CAPS", int(entry.ac3Caps));
        }
    }
    auto* mixers = root->createNewChildElement("MIXERS");
    mixers->setAttribute("NUM_MIXERS", model.numMixers);
    for (int m = 0; m < kMaxMixers; ++m) {
        // Only mixers the description held: one never filled would not read back.
        if ((model.mixersRead & (1u << m)) == 0)
            continue;
        const MixerState& mixer = model.mixers[m];
        auto* e = mixers->createNewChildElement("MIXER");
        e->setAttribute("ID", m);
        e->setAttribute("NAME", juce::String::fromUTF8(mixer.name));
        e->setAttribute("DESCRIPTION", juce::String::fromUTF8(mixer.description));
        e->setAttribute("NUM_CHANNELS", mixer.numChannels);
        e->setAttribute("MUTES", hex4(mixer.mutes));
        e->setAttribute("WAS_MUTED", hex4(mixer.wasMuted));
        e->setAttribute("SOLOS", hex4(mixer.solos));
        e->setAttribute("DIRECT_OUT", mixer.directOut);
        for (int i = 0; i < mixer.numChannels && i < kMaxChannels; ++i) {
            const MixerChannelState& channel = mixer.channels[i];
            auto* c = e->createNewChildElement("CHANNEL");
            c->setAttribute("ID", i);
            c->setAttribute("NAME", juce::String::fromUTF8(channel.name));
            c->setAttribute("GAIN", channel.gainIndex);
            c->setAttribute("PAN", channel.pan);
            c->setAttribute("PEAK_ID", channel.peakId);
            c->setAttribute("X_OFFSET", channel.xOffset);
        }
        auto* master = e->createNewChildElement("MASTER");
        master->setAttribute("NAME", juce::String::fromUTF8(mixer.master.name));
        master->setAttribute("GAIN", mixer.master.gainIndex);
        master->setAttribute("MUTING", int(mixer.master.muting));
        master->setAttribute("PEAK_ID0", mixer.master.peakId0);
        master->setAttribute("PEAK_ID1", mixer.master.peakId1);
        master->setAttribute("X_OFFSET", mixer.master.xOffset);
        // Labels are renumbered 0 to labelCount - 1 in array order.
        for (int j = 0; j < mixer.labelCount && j < kMaxLabels; ++j) {
            auto* label = e->createNewChildElement("LABEL");
            label->setAttribute("ID", j);
            label->setAttribute("NAME", juce::String::fromUTF8(mixer.labelNames[j]));
            label->setAttribute("X_OFFSET", mixer.labelXOffsets[j]);
        }
        // Attribute order has no meaning in XML, so these may be set after the children.
        e->setAttribute("DIROUT_ROUTES_LOW", pairText(mixer.diroutPairs[0]));
        e->setAttribute("DIROUT_ROUTES_MID", pairText(mixer.diroutPairs[1]));
        e->setAttribute("DIROUT_ROUTES_HIGH", pairText(mixer.diroutPairs[2]));
    }
    return root;
}

std::unique_ptr<juce::XmlElement> builtInDescription(int productId)
{
    const char* text = builtInDescriptionText(productId);
    // An unknown product's text is empty, so there is no description.
    if (*text == 0)
        return nullptr;
    // Parsed anew on each call, with the same bounded parser used for stored and flash texts.
    return parseXmlBounded(juce::String::fromUTF8(text));
}

juce::String settingsKey(krel::uint64 guid)
{
    // Room for 16 hex digits and the terminating NUL.
    char key[17];
    // High 32 bits, then low 32 bits, each zero-padded: GUID 0x1 gives "0000000000000001".
    std::snprintf(key, sizeof key, "%08x%08x", unsigned(guid >> 32), unsigned(guid & 0xFFFFFFFFu));
    return key;
}

} // namespace mixer
