#include "SornMIDIArrivalPasses.h"

#include "SornMIDILog.h"

#include <algorithm>

namespace {

constexpr uint64_t kMixerGUIDClass = 0x10;
constexpr int kGUIDClassShift = 32;
constexpr int kGUIDProductShift = 22;
constexpr uint64_t kGUIDProductMask = 0x3FF;
// The products the kernel driver takes: Zelk-i Mixer and Zelk Quennet.
constexpr uint32_t kMixerProducts[] = { 6, 7 };

} // namespace

SornMIDIArrivalPasses::SornMIDIArrivalPasses(SornMIDIDevicePublisher* publisher, CFRunLoopRef loop)
    : m_publisher(publisher)
    , m_timer(loop, [this] { RunPass(); })
{
}

bool SornMIDIArrivalPasses::IsMixerGUID(uint64_t guid)
{
    if (((guid >> kGUIDClassShift) & 0xFF) != kMixerGUIDClass)
        return false;
    const uint32_t product = uint32_t((guid >> kGUIDProductShift) & kGUIDProductMask);
    return std::find(std::begin(kMixerProducts), std::end(kMixerProducts), product) != std::end(kMixerProducts);
}

void SornMIDIArrivalPasses::NodeArrived(uint64_t guid)
{
    if (IsMixerGUID(guid)) {
        // Plugged in again while still followed: it starts over.
        Forget(guid);
        m_nodes.push_back(Node { guid });
    }
    RunPass();
}

void SornMIDIArrivalPasses::NodeLeft(uint64_t guid)
{
    Forget(guid);
    m_following = m_nodes.size();
    if (m_nodes.empty())
        m_timer.Disarm();
}

void SornMIDIArrivalPasses::Forget(uint64_t guid)
{
    m_nodes.erase(std::remove_if(m_nodes.begin(), m_nodes.end(), [guid](const Node& node) { return node.guid == guid; }),
        m_nodes.end());
}

void SornMIDIArrivalPasses::RunPass()
{
    // Read before the pass: only then does "ready" cover what the pass will see.
    const bool streamsReady = !m_nodes.empty() && m_publisher->StreamsReady();
    m_publisher->CheckForAddedDevices();
    m_nodes.erase(std::remove_if(m_nodes.begin(), m_nodes.end(),
                      [this, streamsReady](Node& node) { return !StillWaiting(node, streamsReady); }),
        m_nodes.end());
    m_following = m_nodes.size();
    if (m_nodes.empty()) {
        m_timer.Disarm();
        return;
    }
    // One pass serves every node followed, so one timer does too.
    m_timer.Arm(cf::user_clock().now_ns() + kRepeatIntervalNs);
}

bool SornMIDIArrivalPasses::StillWaiting(Node& node, bool streamsReadyBefore)
{
    ++node.passes;
    const SornMIDIMixerState state = m_publisher->MixerState(node.guid);
    if (state.listed && state.ports > 0 && state.online)
        return false;
    // The kernel drops its interface-ready word when it lists a new mixer and sets it again once a
    // streaming restart has taken the mixer in, which is when it fills the port counts. So a mixer
    // listed at an earlier pass, with the word set after that pass, shows its final counts now:
    // none means it has no MIDI ports.
    if (state.listed && state.ports == 0 && node.listedBefore && streamsReadyBefore) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, node.guid, node.passes, 0, 0);
        return false;
    }
    node.listedBefore = node.listedBefore || state.listed;
    if (node.passes >= kMaxPasses) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatWarning, kSornMIDIDeviceManagerFile, node.guid, node.passes, state.listed,
            state.ports);
        return false;
    }
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, node.guid, node.passes, state.listed,
        state.ports);
    return true;
}
