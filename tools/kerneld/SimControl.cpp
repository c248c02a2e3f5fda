/*
 * Runs zelkfw-sim's text commands against the simulated bus and keeps the mixers it has plugged,
 * keyed by GUID, each wrapped in a fault-injecting node. run picks a handler by the first word and
 * the word count. plug, list, unplug, fault and notify hold m_lock, so they run one at a time over
 * m_plugged. A mixer's own state is read or changed through run_sync on the bus loop, and plug,
 * unplug and bus-reset wait for the bus to go idle before answering.
 */
#include "SimControl.h"

#include <firewire/FaultyNode.h>
#include <firewire/SimulatedFireWire.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/MixerProfile.h>
#include <sim/mixer/SornMixer.h>
#include <simctl/ProductName.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace kerneld {

namespace {

// The owner value that list prints as none; nodes on the bus that this object did not plug keep it
// too.
constexpr uint64_t kOwnerNone = 0xFFFF000000000000ull;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf into a fixed 512-byte buffer: vsnprintf cuts longer text to 511 characters plus the
// terminator, so one call yields at most 511 characters.
std::string format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// Accepts only text that strtoull consumes to its end without a range error. Base 16 takes bare
// hex or a 0x prefix; base 0 follows C prefixes, so "0x20" gives 32 and "20" gives 20; "12ab" in
// base 10 stops at 'a' and fails.
bool parse_number(const std::string& text, uint64_t& value, int base)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

const char* kFaultHelp =
    "fault GUID fail N [RCODE]   the next N transactions answer RCODE (default 5, data error)\n"
    "fault GUID lose N           the next N requests are never answered (they time out)\n"
    "fault GUID lose-response N  the next N requests take effect but their answers are lost\n"
    "fault GUID delay N MS       the next N answers come MS milliseconds late\n"
    "fault GUID clear            no more faults\n";

} // namespace

SimControl::SimControl(fw::SimulatedFireWire& firewire) : m_firewire(firewire) { }

SimControl::Result SimControl::run(const std::vector<std::string>& words)
{
    if (words.empty())
        return { false, "no command\n" };
    const std::string& command = words[0];
    // Each command is matched on its name and its exact word count, so a known name with the wrong
    // count falls through to the unknown-command answer; fault and notify check their own
    // arguments.
    if (command == "list" && words.size() == 1)
        return list();
    if (command == "plug" && words.size() == 2) {
        std::string error;
        uint64_t guid = plug(words[1], error);
        if (!guid)
            return { false, error + "\n" };
        return { true, format("plugged %s guid:%016" PRIx64 "\n", words[1].c_str(), guid) };
    }
    if (command == "unplug" && words.size() == 2)
        return unplug(words[1]);
    if (command == "bus-reset" && words.size() == 1) {
        m_firewire.bus_reset();
        // Waits for the reset to settle, so the generation printed is the one after it.
        m_firewire.wait_idle();
        return { true, format("bus reset, generation %u\n", m_firewire.bus().generation()) };
    }
    if (command == "fault")
        return fault(words);
    if (command == "notify")
        return notify(words);
    if (command == "isoch" && words.size() == 1)
        return isoch();
    return { false, "unknown command or wrong arguments: " + command + "\n" };
}

uint64_t SimControl::plug(const std::string& product, std::string& error)
{
    std::optional<sim::MixerSpec> spec = simctl::product_spec(product);
    if (!spec) {
        error = simctl::product_error(product);
        return 0;
    }
    // The serial counter advances even when the bus then refuses the mixer, so a serial is never
    // handed out twice.
    std::lock_guard<std::mutex> guard(m_lock);
    std::shared_ptr<sim::SornMixer> mixer = sim::make_mixer(*spec, m_next_serial++);
    const uint64_t guid = mixer->guid();
    auto node = std::make_shared<fw::FaultyNode>(mixer);
    // On refusal the mixer and its node are dropped on return and nothing is recorded.
    if (!m_firewire.plug(node)) {
        error = "the bus refused the mixer (full, or its GUID is present)";
        return 0;
    }
    // The node is kept beside the mixer so fault can set its knobs later.
    m_plugged[guid] = Plugged { std::move(mixer), std::move(node) };
    m_firewire.wait_idle();
    return guid;
}

SimControl::Plugged* SimControl::find(const std::string& guid_text, uint64_t& guid)
{
    // The key is the parsed number, so "00ab" and "ab" find the same mixer; every caller holds
    // m_lock.
    if (!parse_number(guid_text, guid, 16))
        return nullptr;
    auto it = m_plugged.find(guid);
    return it == m_plugged.end() ? nullptr : &it->second;
}

SimControl::Result SimControl::list()
{
    std::lock_guard<std::mutex> guard(m_lock);
    fw::Topology topology = m_firewire.bus().topology();
    std::string text = format("generation %u, host guid:%016" PRIx64 " node %04x\n", topology.generation,
        topology.local_guid, topology.local_node_id);
    for (const fw::NodeEntry& node : topology.remote_nodes) {
        auto it = m_plugged.find(node.info.guid);
        uint64_t owner = kOwnerNone;
        if (it != m_plugged.end()) {
            // The mixer's state belongs to the bus thread.
            m_firewire.bus().loop().run_sync([&] { owner = it->second.mixer->owner(); });
        }
        std::string owned_by;
        // The top 16 bits of the owner are compared with the host's node ID: owner
        // 0xFFC1000000000000 against local node ffc1 prints "this host", against ffc0 it prints
        // "node ffc1".
        if (owner == kOwnerNone)
            owned_by = "none";
        else if (uint16_t(owner >> 48) == topology.local_node_id)
            owned_by = "this host";
        else
            owned_by = format("node %04x", unsigned(owner >> 48));
        text += format("guid:%016" PRIx64 "  node %04x  %-20s owner %s (%016" PRIx64 ")\n", node.info.guid,
            node.node_id, node.info.model_name.c_str(), owned_by.c_str(), owner);
    }
    return { true, text };
}

SimControl::Result SimControl::isoch()
{
    const fw::IsochStats stats = m_firewire.isoch().stats();
    return { true,
        format("cycles_run %" PRIu64 "\ncycles_skipped %" PRIu64 "\nhost_packets_sent %" PRIu64
               "\ndevice_packets_sent %" PRIu64 "\ncallbacks_run %" PRIu64 "\ncallbacks_lost %" PRIu64
               "\ncycles_ns %" PRIu64 "\n",
            stats.cycles_run, stats.cycles_skipped, stats.host_packets_sent, stats.device_packets_sent,
            stats.callbacks_run, stats.callbacks_lost, stats.cycles_ns) };
}

SimControl::Result SimControl::unplug(const std::string& guid_text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t guid = 0;
    if (!find(guid_text, guid))
        return { false, "no mixer with guid " + guid_text + "\n" };
    // The entry is erased only after the bus has gone idle, so the pointers held here stay alive
    // through the unplug.
    m_firewire.unplug(guid);
    m_firewire.wait_idle();
    m_plugged.erase(guid);
    return { true, format("unplugged guid:%016" PRIx64 "\n", guid) };
}

SimControl::Result SimControl::fault(const std::vector<std::string>& words)
{
    // Fewer than three words, or "help" in the GUID place, answers the help text; only the exact
    // "fault help" counts as success.
    if (words.size() < 3 || words[1] == "help")
        return { words.size() == 2 && words[1] == "help", kFaultHelp };
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t guid = 0;
    Plugged* plugged = find(words[1], guid);
    if (!plugged)
        return { false, "no mixer with guid " + words[1] + "\n" };

    const std::string& kind = words[2];
    uint64_t count = 0;
    uint64_t extra = 0;
    // The count must be decimal and fit in 32 bits; the extra word takes C prefixes, so an rcode
    // of 0x5 parses.
    bool has_count = words.size() >= 4 && parse_number(words[3], count, 10) && count <= UINT32_MAX;
    bool has_extra = words.size() >= 5 && parse_number(words[4], extra, 0);
    // Knobs start default and each kind sets only its own fields, so "clear" passes an untouched
    // set.
    fw::FaultKnobs knobs;
    if (kind == "clear" && words.size() == 3) {
    } else if (kind == "fail" && has_count && words.size() <= 5) {
        knobs.fail_count = uint32_t(count);
        knobs.fail_rcode = fw::RCode::data_error;
        if (words.size() == 5) {
            // Only the error codes a device can answer with.
            if (!has_extra || extra < 4 || extra > 7)
                return { false, "bad response code (4 to 7)\n" };
            knobs.fail_rcode = fw::RCode(extra);
        }
    } else if (kind == "lose" && has_count && words.size() == 4) {
        knobs.lost_request_count = uint32_t(count);
    } else if (kind == "lose-response" && has_count && words.size() == 4) {
        knobs.lost_response_count = uint32_t(count);
    } else if (kind == "delay" && has_count && has_extra && words.size() == 5 && extra <= 60000) {
        knobs.delay_count = uint32_t(count);
        // Milliseconds become nanoseconds: 250 becomes 250,000,000, and the 60000 cap keeps the
        // product at 6e10.
        knobs.delay_ns = extra * 1000000ull;
    } else {
        return { false, kFaultHelp };
    }
    plugged->node->set_knobs(knobs);
    return { true, "fault set\n" };
}

SimControl::Result SimControl::notify(const std::vector<std::string>& words)
{
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t guid = 0;
    uint64_t bits = 0;
    // BITS takes C prefixes and must fit in 32 bits, so the cast below keeps every bit.
    if (words.size() != 3 || !parse_number(words[1], guid, 16) || !parse_number(words[2], bits, 0)
        || bits > UINT32_MAX)
        return { false, "usage: notify GUID BITS\n" };
    Plugged* plugged = find(words[1], guid);
    if (!plugged)
        return { false, "no mixer with guid " + words[1] + "\n" };
    bool sent = false;
    // The notification is sent on the bus thread; a false result is answered as a failed command.
    m_firewire.bus().loop().run_sync([&] { sent = plugged->mixer->send_notification(uint32_t(bits)); });
    return { sent, sent ? "sent\n" : "the mixer has no owner to notify\n" };
}

} // namespace kerneld
