/*
 * Implements the EAP operations of a device: probe_eap reads the section table and capabilities
 * once, then fills the router, stream, standalone, application and mixer caches that the write
 * operations compare against before touching the bus. Every transfer addresses EAP_BASE plus a
 * section's byte offset from that table, so no operation works before probe has filled it. A
 * command writes opcode | EAP_OP_EXECUTE to the command section and polls the execute bit before
 * and, optionally, after. Kit exceptions are caught where they arise, leaving the caches as they
 * stood.
 */
#include "sorn_eap_device.h"

#include <krel_sorn_pal_osx.h>

#include <algorithm>
#include <cstring>

namespace krel::sorn {

namespace {

constexpr uint32 kEapVendorId = 0x02C3A1;
// The application-section offset in the table: 0 means a table of 16 quadlets.
constexpr uint32 kApplicationOffsetQuadlet = 16;
// The current configuration of rate mode k: the router at k x 0x2000, the stream configuration
// header at + 0x1000 and its entries at + 0x1008.
constexpr uint32 kRateModeStride = 0x2000;
constexpr uint32 kStreamConfigInMode = 0x1000;
constexpr uint32 kStreamEntryQuadlets = 67;

// The top 24 bits are the vendor and the 10 bits from bit 22 the product; only products 4 and 6 of
// that vendor qualify.
bool eap_product(uint64 guid)
{
    const uint32 vendor = uint32(guid >> 40);
    const uint32 product = uint32(guid >> 22) & 0x3FF;
    return vendor == kEapVendorId && (product == 4 || product == 6);
}

// Mode 0, 1, 2 gives 0x10000, 0x20000, 0x40000, that is EAP_RATE_LOW, MID and HIGH.
uint32 rate_flag(uint32 mode) { return EAP_RATE_LOW << mode; }

} // namespace

void eap_device::open(bus_impl* bus, const DEVICE_INFO& info)
{
    device::open(bus, info);
    probe_eap(info.guid64);
}

void eap_device::probe_eap(uint64 guid)
{
    base_guard hold(this);
    // Cleared first so a failed or non-EAP probe leaves no stale EAP state or application buffer.
    m_eap = false;
    m_application.reset();
    if (!eap_product(guid))
        return;
    m_eap = true;
    try {
        uint32 application_offset = 0;
        // Quadlet 16 of the table is the application section's offset; when it is 0 only 16
        // quadlets are read and the application entry stays {0, 0}.
        ohci_read(EAP_BASE + kApplicationOffsetQuadlet * 4, &application_offset, 1);
        uint32 table[2 * EAP_SECTION_COUNT] = {};
        ohci_read(EAP_BASE, table, application_offset ? 2 * EAP_SECTION_COUNT : 2 * EAP_SECTION_COUNT - 2);
        for (uint32 s = 0; s < EAP_SECTION_COUNT; ++s)
            m_eap_sections[s] = section { table[2 * s] * 4, table[2 * s + 1] };
        // EAP stays on with zero capabilities here, so router, mixer and stream sizes all read as
        // 0.
        if (m_eap_sections[EAP_CAPABILITY].size < 4)
            return;
        ohci_read(section_address(EAP_CAPABILITY), m_eap_caps, 4);
        // Both reads size themselves from the capabilities just read, so they must follow them.
        config_read();
        mixer_read();
    } catch (krel::exception::base&) {
        m_eap = false;
    }
}

void eap_device::config_read()
{
    try {
        const uint32 current = section_address(EAP_CURRENT_CONFIG);
        for (uint32 k = 0; k < 3; ++k) {
            // The device's count drives the read; the cache bounds it.
            const uint32 router_quadlets = std::min<uint64>(uint64(router_entries()) + 1, kRouterCacheQuadlets);
            ohci_read(current + k * kRateModeStride, m_router_cache[k], router_quadlets);
            uint32* stream = m_stream_cache[k];
            ohci_read(current + k * kRateModeStride + kStreamConfigInMode, stream, 2);
            // Past the cache's 2 transmit and 4 receive entries the return also skips the later
            // modes and the standalone and application sections.
            if (stream[0] > kMaxTxStreams || stream[1] > kMaxRxStreams)
                return;
            // At the bound, 6 entries of 67 quadlets after the 2-quadlet header fill the
            // 404-quadlet stream cache exactly.
            ohci_read(current + k * kRateModeStride + kStreamConfigInMode + 8, stream + 2,
                      (stream[0] + stream[1]) * kStreamEntryQuadlets);
        }
        ohci_read(section_address(EAP_STANDALONE), m_standalone,
                  std::min(m_eap_sections[EAP_STANDALONE].size, kStandaloneQuadlets));
        const uint32 application = m_eap_sections[EAP_APPLICATION].size;
        // Only a section of 1 to 0x4000 quadlets is kept, in a zero-filled buffer.
        if (application != 0 && application <= kMaxApplicationQuadlets) {
            m_application.reset(new uint32[application]());
            ohci_read(section_address(EAP_APPLICATION), m_application.get(), application);
        }
    } catch (krel::exception::base&) {
        // What was read stays; the rest of the caches keep their zeros.
    }
}

void eap_device::mixer_read()
{
    const uint32 inputs = mixer_inputs();
    const uint32 outputs = mixer_outputs();
    // The mixer section holds the saturation word and then one row of `inputs` coefficients per
    // output; 18 inputs by 16 outputs fill all 288 cache entries.
    if (inputs * outputs > kMixerCacheEntries)
        return;
    try {
        const uint32 mixer = section_address(EAP_MIXER);
        for (uint32 output = 0; output < outputs; ++output)
            ohci_read(mixer + 4 + output * inputs * 4, m_mixer_cache + output * inputs, inputs);
        ohci_read(mixer, &m_saturation, 1);
    } catch (krel::exception::base&) {
    }
}

void eap_device::wait_command_idle()
{
    const uint32 nStartTime = time_ms();
    // Starting with the execute bit set makes the loop read the register at least once.
    uint32 command = EAP_OP_EXECUTE;
    while (command & EAP_OP_EXECUTE) {
        const uint32 nTime = time_ms();
        // Unsigned subtraction keeps the elapsed time right across a wrap of time_ms.
        if ((nTime-nStartTime) > kEAP_CMD_TIMEOUT)
            KREL_THROW_TEXT(xptn_eap_timeout, "(nTime-nStartTime) > kEAP_CMD_TIMEOUT");
        try {
            ohci_read(section_address(EAP_COMMAND), &command, 1);
        } catch (krel::exception::base&) {
            // Polled again at once; only the time limit ends the wait.
        }
    }
}

void eap_device::executeOpcode(unsigned int opcode, bool wait)
{
    if (!m_eap)
        return;
    // Waiting first keeps the new command from overwriting one the device is still running.
    wait_command_idle();
    const uint32 command = opcode | EAP_OP_EXECUTE;
    try {
        ohci_write(section_address(EAP_COMMAND), &command, 1);
    } catch (krel::exception::base&) {
    }
    if (wait)
        wait_command_idle();
}

void eap_device::flash_store(bool wait)
{
    if (m_eap)
        executeOpcode(EAP_OP_STORE_FLASH, wait);
}

void eap_device::mixer_write(uint32 input, uint32 output, const uint32* coefficients, uint32 count)
{
    if (!m_eap)
        return;
    const uint32 inputs = mixer_inputs();
    const uint32 outputs = mixer_outputs();
    // A count of 0 passes here and returns at the equality check below, as an empty range always
    // compares equal.
    if (input >= inputs || output >= outputs || uint64(input) + count > inputs)
        return;
    // Row-major index: output 2, input 3 of an 18-input mixer is 2 x 18 + 3 = 39, at byte 4 + 39 x
    // 4 past the section start.
    const uint64 first = uint64(output) * inputs + input;
    // A device may report more coefficients than the cache holds; those it cannot have.
    if (first + count > kMixerCacheEntries)
        return;
    uint32* cached = m_mixer_cache + first;
    if (std::equal(coefficients, coefficients + count, cached))
        return;
    // The cache takes the values before the write, so a failed write still leaves them cached.
    std::copy(coefficients, coefficients + count, cached);
    try {
        ohci_write(section_address(EAP_MIXER) + 4 + uint32(first) * 4, cached, count);
    } catch (krel::exception::base&) {
    }
}

void eap_device::mixer_write(uint32 input, uint32 output, uint32 coefficient)
{
    mixer_write(input, output, &coefficient, 1);
}

void eap_device::peak_read(uint32 first, uint32* values, uint32 count)
{
    if (!m_eap || uint64(first) + count > router_entries())
        return;
    try {
        // The device interface fills `values` only when the whole read succeeds.
        ohci_read(section_address(EAP_PEAK) + first * 4, values, count);
    } catch (krel::exception::base&) {
        return;
    }
    for (uint32 i = 0; i < count; ++i)
        values[i] = (values[i] >> 16) & 0xFFF;
}

uint32 eap_device::saturation_read()
{
    if (!m_eap)
        return 0;
    try {
        uint32 saturation = 0;
        ohci_read(section_address(EAP_MIXER), &saturation, 1);
        m_saturation = saturation;
    } catch (krel::exception::base&) {
    }
    return m_saturation;
}

void eap_device::router_write(const uint32* block, uint32 flags)
{
    const uint32 count = block[0];
    // The staging copy and a caller's block hold 256 entries, whatever the device allows.
    if (!m_eap || count > router_entries() || count > kRouterBlockEntries)
        return;
    const uint32 n = count + 1;
    // Comparison, write and cache update all use this one copy of the caller's block.
    std::copy(block, block + n, m_router_staging);
    for (uint32 k = 0; k < 3; ++k) {
        // A mode is skipped only when its cache is known to match the device and already holds the
        // block.
        if ((flags & rate_flag(k)) && m_router_known[k]
            && std::equal(m_router_staging, m_router_staging + n, m_router_cache[k]))
            flags &= ~rate_flag(k);
    }
    if ((flags & EAP_RATE_ALL) == 0)
        return;
    try {
        ohci_write(section_address(EAP_NEW_ROUTING), m_router_staging, n);
        // Its xptn_eap_timeout is caught below, so the caches are updated only when the command
        // completed.
        executeOpcode(flags | EAP_OP_LOAD_ROUTER, true);
    } catch (krel::exception::base&) {
        return;
    }
    for (uint32 k = 0; k < 3; ++k) {
        if (flags & rate_flag(k)) {
            std::copy(m_router_staging, m_router_staging + n, m_router_cache[k]);
            m_router_known[k] = true;
        }
    }
}

void eap_device::stream_config_write(const uint32* block, uint32 flags)
{
    if (!m_eap)
        return;
    const uint32 tx = block[0];
    const uint32 rx = block[1];
    // The caches (and a caller's block) hold 2 transmit and 4 receive entries, whatever the
    // device allows.
    if (tx > max_tx_streams() || rx > max_rx_streams() || tx > kMaxTxStreams || rx > kMaxRxStreams)
        return;
    // One transmit and one receive entry give 8 + 2 x 268 = 544 bytes, written as 136 quadlets.
    const uint32 size = 8 + (tx + rx) * kStreamEntryBytes;
    for (uint32 k = 0; k < 3; ++k) {
        // The byte comparison covers only the header and the entries the new block has.
        if ((flags & rate_flag(k)) && std::memcmp(m_stream_cache[k], block, size) == 0)
            flags &= ~rate_flag(k);
    }
    if ((flags & EAP_RATE_ALL) == 0)
        return;
    try {
        ohci_write(section_address(EAP_NEW_STREAM_CONFIG), block, size / 4);
        executeOpcode(flags | EAP_OP_LOAD_ROUTER_STREAM_CONFIG, true);
    } catch (krel::exception::base&) {
        return;
    }
    for (uint32 k = 0; k < 3; ++k) {
        if (flags & rate_flag(k)) {
            std::memcpy(m_stream_cache[k], block, size);
            // The command also loaded whatever the new-routing section held.
            m_router_known[k] = false;
        }
    }
}

void eap_device::application_write(uint32 index, uint32 value)
{
    const uint32 size = m_eap_sections[EAP_APPLICATION].size;
    // The whole section is rewritten and then stored to flash, so an unchanged value sends
    // nothing.
    if (!m_eap || !m_application || index >= size || m_application[index] == value)
        return;
    m_application[index] = value;
    try {
        ohci_write(section_address(EAP_APPLICATION), m_application.get(), size);
        flash_store(true);
    } catch (krel::exception::base&) {
    }
}

void eap_device::standalone_write(uint32 index, uint32 value)
{
    // Bounded like the read in config_read, so an index past the 16 cached quadlets is refused.
    const uint32 size = std::min(m_eap_sections[EAP_STANDALONE].size, kStandaloneQuadlets);
    if (!m_eap || index >= size || m_standalone[index] == value)
        return;
    m_standalone[index] = value;
    try {
        ohci_write(section_address(EAP_STANDALONE), m_standalone, size);
        flash_store(true);
    } catch (krel::exception::base&) {
    }
}

} // namespace krel::sorn
