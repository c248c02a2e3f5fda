#pragma once
// SORN_DEVICE_STRUCT: the driver object's record of one device slot. The register images follow
// the register map; the record is zero when the slot is free (then `unit` is none).
//
// Owned inline by ZelkFireWire for its whole life and changed only on its work loop, except
// `last_notification`'s readers and the FireWire write handler, which reads `unit`, `driver` and
// `node_number` of the record it was created for.

#include <IOKit/firewire/IOFireWireFamilyCommon.h>

#include <cstdint>

#include "SornDeviceNames.h"
#include "SornRegisterMap.h"

class ZelkFireWire;
class ZelkFireWireAudio;
class IOFWPseudoAddressSpace;

// Image of one TX entry, in the register order {channel, audio, MIDI, speed}.
struct SORN_TX_STREAM_IMAGE {
    uint32_t isochronous;
    uint32_t audio_channels;
    uint32_t midi_ports;
    uint32_t speed;
    SornChannelNames names;
};

// Image of one RX entry: {audio, MIDI, channel, sequence start}.
struct SORN_RX_STREAM_IMAGE {
    uint32_t audio_channels;
    uint32_t midi_ports;
    uint32_t isochronous;
    uint32_t seq_start;
    SornChannelNames names;
};

// A record's generation all ones forces an ownership claim at its next read.
constexpr uint32_t kSornGenerationUnknown = 0xFFFFFFFF;

struct SORN_DEVICE_STRUCT {
    uint32_t generation;
    ZelkFireWireAudio* unit;
    ZelkFireWire* driver;
    uint32_t state;
    uint32_t readable;
    FWAddress notification_address;
    IOFWPseudoAddressSpace* notification_space;
    uint32_t last_notification;
    uint8_t node_number;
    uint64_t host_controller_guid;
    uint32_t tx_count;
    SORN_TX_STREAM_IMAGE tx[kSORN_MAX_TX_STREAMS];
    uint32_t rx_count;
    SORN_RX_STREAM_IMAGE rx[kSORN_MAX_RX_STREAMS];
    uint32_t section_table[kSORN_SECTION_TABLE_QUADLETS];
    SORN_GLOBAL_IMAGE global;
    uint64_t guid;
    uint32_t midi_credits;
};
