// SornMIDIDriver: the MIDI paths through the rings of the MIDI buffer block.
//
// Every index read from the block is untrusted (any process may map it and write to it): the
// ring helpers mask each one to the ring and bound every walk by the ring size, and the device
// slot comes from the plug-in's own routes, checked when the kernel listed it.

#include "SornMIDIDriver.h"

#include "SornMIDIClock.h"
#include "SornMIDILog.h"

#include <CoreAudio/HostTime.h>
#include <CoreMIDI/MIDIDriver.h>

using namespace krel::sorn;

DEVICE_MIDI_BUFFER* SornMIDIDriver::Ring(MIDI_DIRECTION direction, uint32_t slot, int port) const
{
    if (!m_block || slot >= kMIDIDeviceSlots || port < 0 || port >= kMaxPorts)
        return nullptr;
    return &m_block->rings[direction][slot][port];
}

namespace {

// How long a send waits for room in a full ring without the kernel taking a byte from it. The
// kernel takes about two bytes a millisecond while the device streams; a restart holds it off
// for well under this.
constexpr uint64_t kFullRingLimitMicroseconds = 2'000'000;
constexpr uint32_t kFullRingPollMicroseconds = 1'000;

} // namespace

DEVICE_MIDI_BUFFER* SornMIDIDriver::OutputRing(MIDIDeviceRef device, uintptr_t port) const
{
    if (!m_block || device == 0 || port >= uintptr_t(kMaxPorts))
        return nullptr;
    for (int d = 0; d < kMaxDevices; ++d)
        if (m_deviceCache[d] == device)
            return m_routes[d].online ? Ring(kMIDIHostToDevice, m_routes[d].slot, int(port)) : nullptr;
    return nullptr;
}

OSStatus SornMIDIDriver::Send(const MIDIPacketList* list, void* refCon1, void* refCon2)
{
    std::lock_guard<std::mutex> sending(m_sendLock);
    std::unique_lock<std::mutex> lock(m_outputLock);
    // Unset ref cons (a destination kept from an earlier run whose mixer is absent) name device
    // 0, which no route has; a mixer gone since its route was made is offline. The sender learns
    // that nothing was sent.
    const auto device = MIDIDeviceRef(uintptr_t(refCon1));
    const uintptr_t port = uintptr_t(refCon2);
    DEVICE_MIDI_BUFFER* ring = uintptr_t(device) == uintptr_t(refCon1) ? OutputRing(device, port) : nullptr;
    if (!ring) {
        SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, uintptr_t(refCon1), port, 0, 0);
        return kMIDINoConnection;
    }
    SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, uintptr_t(refCon1), port, list->numPackets, 0);
    // A ring found full as the call begins is worth one error in the log, whatever follows: the
    // kernel has fallen behind the senders of this port. The bytes still wait for room below.
    if (midi_ring_pending(midi_ring_load_index(ring->read_index), midi_ring_load_index(ring->write_index))
        == kMIDIRingCapacity)
        SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, uintptr_t(refCon1), port, kMIDIRingCapacity, 0);

    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 n = 0; n < list->numPackets; ++n, packet = MIDIPacketNext(packet)) {
        const MIDITimeStamp stamp = packet->timeStamp;
        const UInt16 length = packet->length;
        SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, n, stamp, AudioGetCurrentHostTime(),
            stamp ? int64_t(stamp - AudioGetCurrentHostTime()) : 0);
        for (UInt16 b = 0; b < length; ++b) {
            // Pending entries are never overwritten: a byte that finds the ring full waits for the
            // kernel to send some (it drains at the MIDI rate), so a long system exclusive message
            // goes out whole. Only a ring that stops draining ends the send, with an error: the
            // bytes before went out, the sender learns that the rest did not.
            uint64_t waited = 0;
            uint32_t last_read = midi_ring_load_index(ring->read_index);
            while (!midi_ring_push(*ring, packet->data[b], stamp)) {
                if (waited >= kFullRingLimitMicroseconds) {
                    SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, uintptr_t(refCon1), port, n, b);
                    return kMIDIMessageSendErr;
                }
                lock.unlock(); // the device pass may take the mixer offline meanwhile
                SornMIDISleepMicroseconds(kFullRingPollMicroseconds);
                lock.lock();
                ring = OutputRing(device, port);
                if (!ring)
                    return kMIDINoConnection;
                const uint32_t read = midi_ring_load_index(ring->read_index);
                waited = read != last_read ? 0 : waited + kFullRingPollMicroseconds;
                last_read = read;
            }
            SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, packet->data[b], 0, 0, 0);
        }
    }
    SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, midi_ring_load_index(ring->read_index),
        midi_ring_load_index(ring->write_index), 0, 0);
    return noErr;
}

void SornMIDIDriver::MIDIDataReceivedHandler(void* refcon, IOReturn, void**, UInt32)
{
    static_cast<SornMIDIDriver*>(refcon)->MIDIDataReceived();
}

void SornMIDIDriver::MIDIDataReceived()
{
    std::lock_guard<std::mutex> lock(m_inputLock);
    if (!m_block)
        return;
    for (int d = 0; d < kMaxDevices; ++d) {
        const Route& route = m_routes[d];
        if (!route.online)
            continue;
        for (int k = 0; k < int(route.fromPorts); ++k) {
            if (!m_enabled[d][k]) {
                SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatWarning, kSornMIDIDriverFile, d, k, 0, 0);
                continue;
            }
            DEVICE_MIDI_BUFFER* ring = Ring(kMIDIDeviceToHost, route.slot, k);
            SornMIDIInputParser* parser = m_parserCache[d][k].get();
            if (!parser) {
                if (midi_ring_pending(midi_ring_load_index(ring->read_index), midi_ring_load_index(ring->write_index)))
                    SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, d, k, 0, 0);
                continue;
            }
            // One snapshot of the write index, at most a ring's worth of entries, one store of
            // the read index.
            const uint32_t taken = midi_ring_drain(*ring, m_drainBytes, m_drainStamps, kMIDIRingEntries);
            for (uint32_t i = 0; i < taken; ++i)
                parser->FeedBytes(AudioConvertNanosToHostTime(m_drainStamps[i]), &m_drainBytes[i], 1);
        }
    }
}

OSStatus SornMIDIDriver::EnableSource(MIDIEndpointRef source, Boolean enabled)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, source, enabled, 0, 0);
    std::lock_guard<std::mutex> lock(m_inputLock);
    for (int d = 0; d < kMaxDevices; ++d) {
        for (int k = 0; k < kMaxPorts; ++k) {
            if (source == 0 || m_sourceCache[d][k] != source)
                continue;
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, d, k, enabled, 0);
            if (enabled) {
                if (m_parserCache[d][k]) {
                    m_parserCache[d][k]->Reset();
                } else {
                    m_parserCache[d][k] = std::make_unique<SornMIDIInputParser>(this, d, k);
                    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, d, k, 0, 0);
                }
                // What arrived while the source was disabled is dropped. The read index is the
                // plug-in's own; the write index is only read.
                if (DEVICE_MIDI_BUFFER* ring = Ring(kMIDIDeviceToHost, m_routes[d].slot, k); ring && m_routes[d].online)
                    midi_ring_discard(*ring);
            }
            m_enabled[d][k] = enabled;
        }
    }
    return 0;
}

//==== Input parser

SornMIDIDriver::SornMIDIInputParser::SornMIDIInputParser(SornMIDIDriver* driver, int position, int port)
    : MIDIParser(false)
    , m_driver(driver)
    , m_position(position)
    , m_port(port)
{
}

void SornMIDIDriver::SornMIDIInputParser::EmitPacketList(uint8_t, const MIDIPacketList& list)
{
    SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, m_position, m_port, list.numPackets,
        list.packet[0].length);
    // The cable is not used: each port has its own source. MIDIReceived's result is not
    // acted on; the server has no one to tell on this thread.
    MIDIReceived(m_driver->m_sourceCache[m_position][m_port], &list);
}
