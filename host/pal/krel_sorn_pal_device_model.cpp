// krel::sorn::device: the bus-facing part: open, fetch, update, the stream sections, the
// nickname and the cached state (declared in krel_sorn_pal_device.h).

#include "krel_sorn_log.h"
#include "krel_sorn_pal_bus_osx.h"
#include "krel_sorn_pal_device.h"

#include <algorithm>
#include <cstring>

namespace krel::sorn {

namespace {

// Register offsets inside the global section (bytes).
constexpr uint32 kSORN_GLOBAL_NICKNAME = 0x0C;
constexpr uint32 kSORN_GLOBAL_EXTENDED_STATUS = 0x58;
constexpr uint32 kSORN_GLOBAL_CLOCK_CAPABILITIES = 0x64;
// The global section holds the clock capabilities and names from this size on (quadlets).
constexpr uint32 kGlobalSizeWithClockNames = 0x1A;
// Capabilities and the 256-byte names text.
constexpr uint32 kClockCapsAndNamesQuadlets = 65;
constexpr uint32 kClockNameCount = 13;

// Quadlets of a stream entry read at most: the four words and the 256-byte names text, and two
// more the register map leaves free.
constexpr uint32 kStreamEntryQuadlets = 70;
constexpr uint32 kStreamNamesQuadlet = 4;
constexpr uint32 kStreamNamesBytes = 256;
// Words of the counts in a TX and an RX entry.
constexpr uint32 kSORN_TX_NUMBER_AUDIO = 1;
constexpr uint32 kSORN_TX_NUMBER_MIDI = 2;
constexpr uint32 kSORN_RX_NUMBER_AUDIO = 2;
constexpr uint32 kSORN_RX_NUMBER_MIDI = 3;

// Slots 0 to 4 name a device; the driver's table has no more.
bool is_slot(uint32 idx) { return idx < kKREL_SORN_DEVICES; }

// The text of a byte field up to its first NUL.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Names split at backslashes: each runs from the position to the next backslash, and the
// position moves past it. Past the last backslash the rest of the text comes, and the search
// starts over at the beginning (npos + 1 is 0).
class name_splitter {
public:
    explicit name_splitter(std::string text) : m_text(std::move(text)) {}
    std::string next()
    {
        const std::string::size_type end = m_text.find('\\', m_position);
        std::string name = m_text.substr(std::min(m_position, m_text.size()),
                                         end == std::string::npos ? std::string::npos : end - m_position);
        m_position = end + 1;
        return name;
    }

private:
    std::string m_text;
    std::string::size_type m_position = 0;
};

// Nicknames are compared up to their first NUL, within 64 bytes.
bool same_name(const char* a, const char* b) { return strncmp(a, b, 64) == 0; }

} // namespace

std::string product_name(uint32 product_id)
{
    switch (product_id & 0x3FF) {
    case 6:
        return "TARV Technologies Inc. Zelk-i Mixer";
    case 7:
        return "TARV Technologies Inc. Zelk Quennet";
    default:
        return "n/a.";
    }
}

void device::open(bus_impl* bus, const DEVICE_INFO& info)
{
    // Outside the lock: finding the device's service is a round trip of its own.
    open_interface(info.guid64);
    base_guard hold(this);
    m_bus = bus;
    m_cache[0].info = info;

    uint32 table[6] = {};
    ohci_read(0, table, 6);
    std::copy(std::begin(table), std::end(table), m_sections);
    m_sections[0] *= 4;
    m_sections[2] *= 4;
    m_sections[4] *= 4;

    m_clock_caps = 0;
    m_clock_names.clear();
    if (m_sections[1] >= kGlobalSizeWithClockNames) {
        uint32 block[kClockCapsAndNamesQuadlets] = {};
        ohci_read(m_sections[0] + kSORN_GLOBAL_CLOCK_CAPABILITIES, block, kClockCapsAndNamesQuadlets);
        m_clock_caps = block[0];
        name_splitter names(field_text(reinterpret_cast<const char*>(block + 1), 256));
        for (uint32 i = 0; i < kClockNameCount; ++i)
            m_clock_names.push_back(names.next());
    }
    read_firmware_info();
}

void device::fetch(const DEVICE_INFO& info, DEVICE_NOTIFICATION bits)
{
    base_guard hold(this);
    KREL_THROW_IF(xptn_internal, m_cache[0].info.guid64!=info.guid64);
    m_cache[0].info = info;
    if (bits & 0x70)
        fetch_clock();
    if (bits & kSORN_NOTIFY_RX_CONFIG_CHANGED)
        fetch_rx();
    if (bits & kSORN_NOTIFY_TX_CONFIG_CHANGED)
        fetch_tx();
    m_notifications |= bits;
}

void device::fetch_clock()
{
    // Slot 5 is past the table although the check names the slot count.
    if (!is_slot(m_cache[0].info.idx))
        KREL_THROW_TEXT(xptn_internal, "m_cache[0].info.idx>kKREL_SORN_DEVICES");
    KREL_THROW_IF(xptn_internal, !m_bus);
    const uint32 slot = m_cache[0].info.idx;
    m_bus->ioctl(ioctl::kIoctlGetCurrentClockParam, &slot, sizeof(slot), &m_cache[0].clock, sizeof(m_cache[0].clock));
}

void device::refetch()
{
    base_guard hold(this);
    if (is_slot(m_cache[0].info.idx))
        fetch_clock();
    const section_mirror rx_before = rx_mirror();
    fetch_rx();
    if (!(rx_mirror() == rx_before))
        m_notifications |= kSORN_NOTIFY_RX_CONFIG_CHANGED;
    const section_mirror tx_before = tx_mirror();
    fetch_tx();
    if (!(tx_mirror() == tx_before))
        m_notifications |= kSORN_NOTIFY_TX_CONFIG_CHANGED;
}

device::section_mirror device::rx_mirror() const
{
    return { m_rx_channels, std::deque<stream>(m_rx_streams, m_rx_streams + std::min(m_rx_stream_count, kMaxRxStreams)), m_rx_midi };
}

device::section_mirror device::tx_mirror() const
{
    return { m_tx_channels, std::deque<stream>(m_tx_streams, m_tx_streams + std::min(m_tx_stream_count, kMaxTxStreams)), m_tx_midi };
}

bool device::update()
{
    base_guard hold(this);
    const cache& now = m_cache[0];
    const cache& before = m_cache[1];
    bool changed = false;
    auto notify = [&changed](bool differs, auto&& call) {
        if (differs) {
            call();
            changed = true;
        }
    };
    notify(!same_name(now.info.nickname, before.info.nickname), [this] { update_nickname(); });
    notify(now.info.state != before.info.state, [this] { update_state(); });
    notify(now.info.idx != before.info.idx, [this] { update_idx(); });
    notify(now.clock.sample_rate != before.clock.sample_rate, [this] { update_clock(); });
    notify(now.clock.status != before.clock.status, [this] { update_locked(); });
    notify((now.clock.extended_status & 0xFFFF) != (before.clock.extended_status & 0xFFFF),
           [this] { update_rx_locked(); });
    notify(now.clock.tx_locked[0] != before.clock.tx_locked[0], [this] { update_tx_locked(); });
    notify(m_notifications & kSORN_NOTIFY_RX_CONFIG_CHANGED, [this] { update_rx(); });
    notify(m_notifications & kSORN_NOTIFY_TX_CONFIG_CHANGED, [this] { update_tx(); });
    const DEVICE_NOTIFICATION user = m_notifications & 0xFFFF0000;
    notify(user != 0, [this, user] { update_user(user); });
    m_cache[1] = m_cache[0];
    m_notifications = 0;
    return changed;
}

void device::fetch_rx()
{
    base_guard hold(this);
    fetch_section(m_sections[4], kMaxRxStreams, kSORN_RX_NUMBER_AUDIO, kSORN_RX_NUMBER_MIDI, m_rx_channels,
                  m_rx_streams, m_rx_stream_count, m_rx_midi);
}

void device::fetch_tx()
{
    base_guard hold(this);
    fetch_section(m_sections[2], kMaxTxStreams, kSORN_TX_NUMBER_AUDIO, kSORN_TX_NUMBER_MIDI, m_tx_channels,
                  m_tx_streams, m_tx_stream_count, m_tx_midi);
}

void device::fetch_section(uint32 offset, uint32 max_entries, uint32 audio_word, uint32 midi_word,
                           std::deque<channel>& channels, stream* streams, uint32& count, uint32& midi)
{
    uint32 header[2] = {};
    ohci_read(offset, header, 2);
    channels.clear();
    midi = 0;
    // The register map allows no more entries than the tables hold; a device reporting more
    // gets its first ones.
    const uint32 entries = std::min(header[0], max_entries);
    const uint32 entry_size = header[1];
    const uint32 read_size = std::min(entry_size, kStreamEntryQuadlets);
    for (uint32 n = 0; n < entries; ++n) {
        // Cleared each time: a short entry must not show the names of the one before.
        uint32 entry[kStreamEntryQuadlets] = {};
        ohci_read(offset + 8 + n * entry_size * 4, entry, read_size);
        const uint32 audio = entry[audio_word];
        const uint32 ports = entry[midi_word];
        name_splitter names(field_text(reinterpret_cast<const char*>(entry + kStreamNamesQuadlet), kStreamNamesBytes));
        for (uint32 c = 0; c < audio; ++c)
            channels.push_back({ names.next(), int(entry[0]), int(n) });
        streams[n] = { audio, ports };
        midi += ports;
    }
    count = entries;
}

reference<bus_impl> device::bus() { return m_bus; }

void device::mount() { }
void device::unmount() { }
void device::update_clock() { }
void device::update_rx_locked() { }
void device::update_locked() { }
void device::update_tx_locked() { }
void device::update_nickname() { }
void device::update_idx() { }
void device::update_state() { }
void device::update_rx() { }
void device::update_tx() { }
void device::update_user(DEVICE_NOTIFICATION) { }

//==== Nickname

std::string device::nickname() const
{
    base_guard hold(this);
    const char* name = m_cache[0].info.nickname;
    static const char unset[4] = { '\xFF', '\xFF', '\xFF', '\xFF' };
    if (std::memcmp(name, unset, sizeof(unset)) == 0)
        return {};
    return field_text(name, sizeof(m_cache[0].info.nickname));
}

void device::nickname(std::string name)
{
    if (name == nickname())
        return;
    uint32 slot = 0;
    reference<bus_impl> owner;
    {
        base_guard hold(this);
        // Slot 5 is past the table although the check names the slot count.
        if (!is_slot(m_cache[0].info.idx))
            KREL_THROW_TEXT(xptn_internal, "m_cache[0].info.idx>kKREL_SORN_DEVICES");
        slot = m_cache[0].info.idx;
        owner = m_bus;
    }
    KREL_THROW_IF(xptn_internal, !owner);

    ioctl::DEVICE_NICKNAME request {};
    request.idx = slot;
    std::memcpy(request.nickname, name.data(), std::min<size_t>(name.size(), 63));
    ioctl::DEVICE_NICKNAME reply {};
    owner->ioctl(ioctl::kIoctlSetNickName, &request, sizeof(request), &reply, sizeof(reply));

    uint32 quadlets[16] = {};
    {
        base_guard hold(this);
        std::memcpy(m_cache[0].info.nickname, request.nickname, sizeof(request.nickname));
        std::memcpy(quadlets, request.nickname, sizeof(quadlets));
        ohci_write(m_sections[0] + kSORN_GLOBAL_NICKNAME, quadlets, 16);
    }
}

//==== Cached state

uint64 device::guid() const
{
    base_guard hold(this);
    return m_cache[0].info.guid64;
}

uint32 device::idx() const
{
    base_guard hold(this);
    return m_cache[0].info.idx;
}

uint32 device::state() const
{
    base_guard hold(this);
    return m_cache[0].info.state;
}

ioctl::DEVICE_CLOCK device::clock_record() const
{
    base_guard hold(this);
    return m_cache[0].clock;
}

uint32 device::extended_status()
{
    base_guard hold(this);
    uint32 now = 0;
    ohci_read(m_sections[0] + kSORN_GLOBAL_EXTENDED_STATUS, &now, 1);
    const uint32 result = (now & 0xFFFF0000) | (m_cache[0].clock.extended_status & 0xFFFF0000);
    m_cache[0].clock.extended_status &= 0xFFFF;
    return result;
}

uint32 device::clock_caps() const
{
    base_guard hold(this);
    return m_clock_caps;
}

std::deque<std::string> device::clock_names() const
{
    base_guard hold(this);
    return m_clock_names;
}

std::deque<device::channel> device::rx_channels() const
{
    base_guard hold(this);
    return m_rx_channels;
}

std::deque<device::channel> device::tx_channels() const
{
    base_guard hold(this);
    return m_tx_channels;
}

uint32 device::rx_stream_count() const
{
    base_guard hold(this);
    return m_rx_stream_count;
}

uint32 device::tx_stream_count() const
{
    base_guard hold(this);
    return m_tx_stream_count;
}

device::stream device::rx_stream(uint32 index) const
{
    base_guard hold(this);
    return index < kMaxRxStreams ? m_rx_streams[index] : stream {};
}

device::stream device::tx_stream(uint32 index) const
{
    base_guard hold(this);
    return index < kMaxTxStreams ? m_tx_streams[index] : stream {};
}

uint32 device::rx_midi() const
{
    base_guard hold(this);
    return m_rx_midi;
}

uint32 device::tx_midi() const
{
    base_guard hold(this);
    return m_tx_midi;
}

} // namespace krel::sorn
