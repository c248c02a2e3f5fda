#pragma once
// krel::sorn::eap_device: a device with the chip's EAP command space (register offset
// 0x200000): mixer coefficients, peak meters and saturation, router and stream configuration
// for the three rate modes, standalone and application quadlets.
//
// EAP is used only on devices whose GUID carries the vendor 0x02C3A1 in bits 40-63 and product 4
// or 6 in bits 22-31, and only while probing the space succeeded. On every other device each
// operation does nothing (reads return 0 or leave the caller's buffer as it was). The operations
// drop every kit exception; executeOpcode raises xptn_eap_timeout to its caller (flash_store
// passes it on), which the block writes drop in turn.
//
// Caches mirror the device so that the mixer model's repeated writes of unchanged values cost no
// bus traffic: the mixer cache holds what was last written (even if the write failed), the
// router and stream caches what open read or what was last loaded successfully.
//
// The device object's `open` override runs device::open and then probe_eap(info.guid64).
//
// Threads: the operations run on the message thread, probe_eap on the notification thread; each
// register transfer takes base_lock (probe_eap holds it throughout), the caches are not otherwise
// guarded and an EAP command (write, then poll) is not locked as a whole.

#include <krel_sorn_pal_device.h>

#include <memory>

namespace krel::sorn {

// Command register: opcode in the low bits, rate-mode flags in bits 16-18, execute in bit 31 (set
// by the host, cleared by the device when done).
constexpr uint32 EAP_OP_EXECUTE = 0x80000000;
constexpr uint32 EAP_RATE_LOW = 0x10000;
constexpr uint32 EAP_RATE_MID = 0x20000;
constexpr uint32 EAP_RATE_HIGH = 0x40000;
constexpr uint32 EAP_RATE_ALL = EAP_RATE_LOW | EAP_RATE_MID | EAP_RATE_HIGH;
constexpr uint32 EAP_OP_LOAD_ROUTER = 1;
constexpr uint32 EAP_OP_LOAD_ROUTER_STREAM_CONFIG = 3;
constexpr uint32 EAP_OP_STORE_FLASH = 5;
// How long a command may keep the execute bit set, before and after the host's write (ms).
constexpr uint32 kEAP_CMD_TIMEOUT = 400;

// The EAP space's register offset, and the sections of its table in order.
constexpr uint32 EAP_BASE = 0x200000;
enum EAP_SECTION : uint32 {
    EAP_CAPABILITY = 0,
    EAP_COMMAND,
    EAP_MIXER,
    EAP_PEAK,
    EAP_NEW_ROUTING,
    EAP_NEW_STREAM_CONFIG,
    EAP_CURRENT_CONFIG,
    EAP_STANDALONE,
    EAP_APPLICATION,
    EAP_SECTION_COUNT,
};

class eap_device : public device {
public:
    // Room of the caches.
    static constexpr uint32 kRouterCacheQuadlets = 771;
    static constexpr uint32 kRouterBlockEntries = 256;   // a caller's router block
    static constexpr uint32 kStreamEntryBytes = 268;
    static constexpr uint32 kMaxTxStreams = 2;
    static constexpr uint32 kMaxRxStreams = 4;
    static constexpr uint32 kStreamCacheBytes = 8 + (kMaxTxStreams + kMaxRxStreams) * kStreamEntryBytes;
    static constexpr uint32 kMixerCacheEntries = 288;
    static constexpr uint32 kStandaloneQuadlets = 16;
    // The most application quadlets kept (one block transfer's worth); a larger section is not
    // read.
    static constexpr uint32 kMaxApplicationQuadlets = 0x4000;

    eap_device() = default;
    ~eap_device() override = default;

    // device::open, then probe_eap(info.guid64).
    void open(bus_impl* bus, const DEVICE_INFO& info) override;

    // Decides whether EAP is used on the device with `guid` and reads the space: the section
    // table, capabilities, the current router and stream configuration of each rate mode, the
    // standalone and application sections, the mixer coefficients and the saturation word. Any
    // kit exception of the probe turns EAP off for the device. Under base_lock.
    void probe_eap(uint64 guid);
    bool eap() const { return m_eap; }

    // Writes `count` coefficients of row `output` from `input`, unless they are outside the
    // mixer or equal to the cached ones.
    virtual void mixer_write(uint32 input, uint32 output, const uint32* coefficients, uint32 count);
    virtual void mixer_write(uint32 input, uint32 output, uint32 coefficient);
    // The peak levels (0-4095) of router entries first .. first + count - 1 into `values`.
    virtual void peak_read(uint32 first, uint32* values, uint32 count);
    // The mixer's saturation bits: 0 without EAP, the last value read when the read fails.
    virtual uint32 saturation_read();
    // Loads a router block {count, entries} into the rate modes named in `flags`
    // (EAP_RATE_LOW/MID/HIGH), skipping the modes that already hold it.
    virtual void router_write(const uint32* block, uint32 flags);
    // Loads a stream configuration block {tx, rx, (tx + rx) entries of 268 bytes} likewise.
    virtual void stream_config_write(const uint32* block, uint32 flags);

    // Runs one EAP command: waits up to kEAP_CMD_TIMEOUT for a running one, writes
    // opcode | EAP_OP_EXECUTE and, with `wait`, waits up to kEAP_CMD_TIMEOUT for the device to
    // finish. Busy polling, no pause. xptn_eap_timeout when a wait runs out.
    void executeOpcode(unsigned int opcode, bool wait);
    void flash_store(bool wait);
    // Store a changed quadlet of the application or standalone section and persist it.
    void application_write(uint32 index, uint32 value);
    void standalone_write(uint32 index, uint32 value);

    // Read-back of the probe (tests, the mixer model).
    const uint32* capabilities() const { return m_eap_caps; }
    uint32 router_entries() const { return m_eap_caps[0] >> 16; }
    uint32 mixer_inputs() const { return (m_eap_caps[1] >> 16) & 0xFF; }
    uint32 mixer_outputs() const { return m_eap_caps[1] >> 24; }
    uint32 max_tx_streams() const { return (m_eap_caps[2] >> 4) & 0xF; }
    uint32 max_rx_streams() const { return (m_eap_caps[2] >> 8) & 0xF; }

protected:
    struct section {
        uint32 offset; // bytes from the EAP base
        uint32 size;   // quadlets
    };

    section m_eap_sections[EAP_SECTION_COUNT] = {};
    bool m_eap = false;
    uint32 m_eap_caps[4] = {};
    uint32 m_router_cache[3][kRouterCacheQuadlets] = {};
    uint32 m_stream_cache[3][kStreamCacheBytes / 4] = {};
    uint32 m_saturation = 0;
    uint32 m_mixer_cache[kMixerCacheEntries] = {};
    uint32 m_router_staging[kRouterBlockEntries + 1] = {};
    uint32 m_standalone[kStandaloneQuadlets] = {};
    std::unique_ptr<uint32[]> m_application;
    // False for a rate mode whose router the device may have changed behind the cache (a
    // stream-configuration load also loads the new-routing section): the next router_write
    // for that mode is sent whatever the cache holds.
    bool m_router_known[3] = { true, true, true };

private:
    uint32 section_address(EAP_SECTION s) const { return EAP_BASE + m_eap_sections[s].offset; }
    void config_read();
    void mixer_read();
    void wait_command_idle();
};

} // namespace krel::sorn
