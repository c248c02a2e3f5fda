#include "SornMIDIBuffer.h"

namespace krel::sorn {

bool midi_ring_push(DEVICE_MIDI_BUFFER& ring, uint8_t byte, uint64_t stamp)
{
    // The producer's own index is read back from the block as well, so it is masked too.
    const uint32_t write = __atomic_load_n(&ring.write_index, __ATOMIC_RELAXED) & kMIDIRingIndexMask;
    const uint32_t read = midi_ring_load_index(ring.read_index);
    if (midi_ring_next(write) == read)
        return false;
    ring.bytes[write] = byte;
    ring.stamps[write] = midi_producer_stamp(stamp);
    midi_ring_store_index(ring.write_index, midi_ring_next(write));
    return true;
}

uint32_t midi_ring_drain(DEVICE_MIDI_BUFFER& ring, uint8_t* bytes, uint64_t* stamps, uint32_t max)
{
    const uint32_t write = midi_ring_load_index(ring.write_index);
    uint32_t read = __atomic_load_n(&ring.read_index, __ATOMIC_RELAXED) & kMIDIRingIndexMask;
    uint32_t taken = 0;
    // At most kMIDIRingCapacity steps: the distance between two masked positions.
    while (read != write && taken < max) {
        if (bytes)
            bytes[taken] = ring.bytes[read];
        if (stamps)
            stamps[taken] = ring.stamps[read];
        read = midi_ring_next(read);
        ++taken;
    }
    midi_ring_store_index(ring.read_index, read);
    return taken;
}

void midi_ring_discard(DEVICE_MIDI_BUFFER& ring)
{
    midi_ring_store_index(ring.read_index, midi_ring_load_index(ring.write_index));
}

}   // namespace krel::sorn
