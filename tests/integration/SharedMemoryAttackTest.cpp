// Clients that misuse the shared memory the kernel host lends them: they shrink, grow and re-seal
// the files behind their mappings, and try to write what they were lent read-only. The host maps
// the same files; it must keep running and serving through all of it. And the other way round: a
// host that lends less memory than it says must not bring a client down with SIGBUS.

#include "ChildProcess.h"
#include "KernelHostProcess.h"
#include "MapReplyProxy.h"
#include "WirePeer.h"

#include "SornDriverInterface.h"

#include <zelk_audio/EngineClient.h>
#include <zelk_audio/SharedFutex.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::KernelHostProcess;
using testing_support::LentMemory;
using testing_support::MapReplyProxy;
using testing_support::WirePeer;
using namespace std::chrono_literals;

namespace {

off_t file_size(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Everything a client can do to the size and seals of a file it was lent; none of it may work.
void expect_size_and_seals_hold(int fd, const std::string& what)
{
    const off_t size = file_size(fd);
    ASSERT_GT(size, 0) << what;
    EXPECT_NE(::ftruncate(fd, 0), 0) << what;
    EXPECT_NE(::ftruncate(fd, size / 2), 0) << what;
    EXPECT_NE(::ftruncate(fd, size * 4), 0) << what;
    EXPECT_NE(::fallocate(fd, 0, 0, size * 4), 0) << what;
    EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << what;
    EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0) << what;
    EXPECT_EQ(file_size(fd), size) << what;
}

// A file lent read-only cannot be written, not even through a descriptor opened again by path.
void expect_read_only(int fd, const std::string& what)
{
    const size_t size = size_t(file_size(fd));
    EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED) << what;
    int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (again >= 0) {
        EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0), MAP_FAILED) << what;
        const char byte = 1;
        EXPECT_LT(::pwrite(again, &byte, 1, 0), 0) << what;
        ::close(again);
    }
}

// The engine connection of the Core Audio client library over a raw wire peer, keeping the
// descriptor of every memory type it maps so that the test can misuse them.
class WireEngineTransport final : public zelk_audio::EngineTransport {
public:
    WireEngineTransport(WirePeer& peer, uint32_t connection) : m_peer(peer), m_connection(connection) { }
    ~WireEngineTransport() override
    {
        for (auto& [address, mapping] : m_maps)
            ::munmap(address, mapping);
    }

    int32_t call_method(uint32_t selector, const uint64_t* input, uint32_t input_count, const void* input_struct,
                        size_t input_struct_size, uint64_t* output, uint32_t* output_count, void* output_struct,
                        size_t* output_struct_size) override
    {
        iokit_wire::CallMethod request;
        request.connection = m_connection;
        request.selector = selector;
        request.scalar_input.assign(input, input + input_count);
        const auto* bytes = static_cast<const uint8_t*>(input_struct);
        request.structure_input.assign(bytes, bytes + input_struct_size);
        request.scalar_output_count = output_count ? *output_count : 0;
        request.structure_output_size = output_struct_size ? uint32_t(*output_struct_size) : 0;
        WirePeer::Reply reply;
        int32_t result = m_peer.call(request, &reply);
        if (result != 0)
            return result;
        iokit_wire::CallReply answer;
        ipc::BodyReader reader(reply.payload);
        if (!iokit_wire::decode(reader, answer))
            return -1;
        if (output_count) {
            std::copy(answer.scalar_output.begin(), answer.scalar_output.end(), output);
            *output_count = uint32_t(answer.scalar_output.size());
        }
        if (output_struct_size) {
            std::copy(answer.structure_output.begin(), answer.structure_output.end(), static_cast<uint8_t*>(output_struct));
            *output_struct_size = answer.structure_output.size();
        }
        return 0;
    }

    int32_t map_memory(uint32_t memory_type, void** address, uint64_t* size) override
    {
        iokit_wire::MapReply mapped;
        int32_t result = 0;
        ipc::UniqueFd fd = m_peer.map(m_connection, memory_type, mapped, &result);
        if (!fd.valid())
            return result ? result : -1;
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t start = mapped.offset & ~(page - 1);
        const size_t length = size_t(mapped.offset - start + mapped.size);
        void* base = ::mmap(nullptr, length, PROT_READ | (mapped.read_only ? 0 : PROT_WRITE), MAP_SHARED, fd.get(),
                            off_t(start));
        if (base == MAP_FAILED)
            return -1;
        *address = static_cast<uint8_t*>(base) + (mapped.offset - start);
        *size = mapped.size;
        m_maps[base] = length;
        m_fds[memory_type] = std::move(fd);
        return 0;
    }
    void unmap_memory(uint32_t, void*) override { }

    std::map<uint32_t, ipc::UniqueFd>& descriptors() { return m_fds; }

private:
    WirePeer& m_peer;
    uint32_t m_connection;
    std::map<void*, size_t> m_maps;
    std::map<uint32_t, ipc::UniqueFd> m_fds;
};

// Opens the engine and starts I/O of both directions once the engine has streams with audio
// (they appear with the driver's first restart after the mixer arrived).
void start_engine_client(zelk_audio::EngineClient& client, zelk_audio::HostClock& clock)
{
    ASSERT_EQ(client.open(), zelk_audio::kResultSuccess);
    const uint64_t deadline = clock.now_ns() + 20'000'000'000;
    auto streams_with_audio = [&] {
        int count = 0;
        for (const zelk_audio::StreamInfo& stream : client.streams())
            count += stream.available != 0;
        return count;
    };
    while (streams_with_audio() < 2 || client.info().state == zelk_audio::kEngineStatePaused) {
        ASSERT_LT(clock.now_ns(), deadline) << "the engine has no streams";
        clock.sleep_until_ns(clock.now_ns() + 20'000'000);
        ASSERT_EQ(client.refresh(), zelk_audio::kResultSuccess);
    }
    ASSERT_EQ(client.start({ 256, true, true }), zelk_audio::kResultSuccess);
    ASSERT_GT(client.input_stream_count(), 0u);
    ASSERT_GT(client.output_stream_count(), 0u);
}

// Output and input cycles until `wanted` of each went through (a restart of the driver pauses
// the engine on the way: the client starts it again). A cycle the head passed before the client
// got to it (it stood still for a while, or the machine starved it) is refused as too old and
// skipped, as every client does. The number that went through.
int run_io_cycles(zelk_audio::EngineClient& client, int wanted)
{
    const uint64_t limit_ns = 5'000'000'000;
    int cycles = 0;
    for (int attempt = 0; attempt < 200 && cycles < wanted; ++attempt) {
        int32_t result = client.wait_output_due(limit_ns);
        if (result == zelk_audio::kResultSuccess)
            result = client.write_output();
        if (result == zelk_audio::kResultSuccess)
            result = client.wait_input_ready(limit_ns);
        if (result == zelk_audio::kResultSuccess)
            result = client.read_input();
        if (result == zelk_audio::kResultSuccess) {
            ++cycles;
            continue;
        }
        if (result == zelk_audio::kResultIsoTooOld)
            continue;
        EXPECT_TRUE(result == zelk_audio::kResultOffline || result == zelk_audio::kResultNotReady) << std::hex << result;
        client.recover();
    }
    return cycles;
}

// An audio client of this process on its own connection to the engine, through the raw wire.
struct EngineClientOnWire {
    explicit EngineClientOnWire(const std::string& socket)
        : peer(socket)
        , connection(peer.open(peer.find("ZelkFireWireAudioEngine"), zelk_audio::kEngineConnectionType))
        , transport(peer, connection)
        , client(transport, clock)
    {
    }
    WirePeer peer;
    uint32_t connection;
    WireEngineTransport transport;
    zelk_audio::SteadyHostClock clock;
    zelk_audio::EngineClient client;
};

class SharedMemoryAttackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_host.started()) << m_host.child().err(); }

    // The host is alive and a new process is served.
    void expect_serving()
    {
        WirePeer other(m_host.socket_path());
        EXPECT_NE(other.find("ZelkFireWire"), 0u) << m_host.child().err();
    }

    KernelHostProcess m_host;
};

} // namespace

TEST_F(SharedMemoryAttackTest, BlocksOfTheDriverAndTheLogServiceKeepTheirSizeAndSeals)
{
    struct Case {
        const char* service;
        uint32_t memory_type;
        bool read_only;
        const char* what;
    } cases[] = {
        { "ZelkFireWire", krel::sorn::kMemoryTypeMIDIBuffers, false, "MIDI block" },
        { "ZelkFireWire", krel::sorn::kMemoryTypeInterfaceReady, true, "interface-ready word" },
        { "ZelkFireWireAudioEngine", zelk_audio::kMemoryTypeStatus, true, "engine status" },
        { "PWBDriverLogService", 0x100, true, "standard log channel" },
        { "PWBDriverLogService", 0x200, true, "real-time log channel" },
    };
    for (const Case& c : cases) {
        WirePeer peer(m_host.socket_path());
        uint32_t connection = peer.open(peer.find(c.service), 0);
        ASSERT_NE(connection, 0u) << c.what;
        iokit_wire::MapReply mapped;
        ipc::UniqueFd fd = peer.map(connection, c.memory_type, mapped);
        ASSERT_TRUE(fd.valid()) << c.what;
        EXPECT_EQ(mapped.read_only, c.read_only) << c.what;
        expect_size_and_seals_hold(fd.get(), c.what);
        if (c.read_only)
            expect_read_only(fd.get(), c.what);
        // The driver touches the MIDI block every bus cycle and the ready word at every change:
        // a round trip on the same connection gives it time to, and a new process is served.
        EXPECT_TRUE(peer.answers()) << c.what;
        expect_serving();
    }
}

TEST_F(SharedMemoryAttackTest, AClientThatAsksForReadOnlyLeavesTheMidiBlockWritableForOthers)
{
    constexpr uint32_t kMapReadOnly = 0x1000;
    WirePeer reader(m_host.socket_path());
    uint32_t reading = reader.open(reader.find("ZelkFireWire"), 0);
    ASSERT_NE(reading, 0u);
    iokit_wire::MapReply mapped;
    ipc::UniqueFd read_only = reader.map(reading, krel::sorn::kMemoryTypeMIDIBuffers, mapped, nullptr, kMapReadOnly);
    ASSERT_TRUE(read_only.valid());
    EXPECT_TRUE(mapped.read_only);
    const size_t size = size_t(file_size(read_only.get()));
    EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, read_only.get(), 0), MAP_FAILED);

    // Another process still maps the block for writing, as the MIDI rings need.
    WirePeer writer(m_host.socket_path());
    uint32_t writing = writer.open(writer.find("ZelkFireWire"), 0);
    ASSERT_NE(writing, 0u);
    ipc::UniqueFd writable = writer.map(writing, krel::sorn::kMemoryTypeMIDIBuffers, mapped);
    ASSERT_TRUE(writable.valid());
    EXPECT_FALSE(mapped.read_only);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, writable.get(), 0);
    ASSERT_NE(base, MAP_FAILED);
    ::munmap(base, size);
    expect_size_and_seals_hold(writable.get(), "MIDI block");
}

TEST_F(SharedMemoryAttackTest, EngineBuffersKeepTheirSizeThroughInputAndOutput)
{
    EngineClientOnWire wire(m_host.socket_path());
    ASSERT_NE(wire.connection, 0u);
    WireEngineTransport& transport = wire.transport;
    zelk_audio::EngineClient& client = wire.client;
    start_engine_client(client, wire.clock);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(client.uses_io_queue());

    for (auto& [memory_type, fd] : transport.descriptors()) {
        const std::string what = "memory type " + std::to_string(memory_type);
        expect_size_and_seals_hold(fd.get(), what);
        if (memory_type == zelk_audio::kMemoryTypeStatus)
            expect_read_only(fd.get(), what);
    }

    // The engine writes the input buffers and reads the output buffers in these cycles.
    EXPECT_EQ(run_io_cycles(client, 4), 4);
    EXPECT_EQ(client.stop(), zelk_audio::kResultSuccess);
    expect_serving();
}

TEST_F(SharedMemoryAttackTest, GarbageInOneClientsIOQueueLeavesTheOthersPlaying)
{
    EngineClientOnWire wire(m_host.socket_path());
    ASSERT_NE(wire.connection, 0u);
    zelk_audio::EngineClient& client = wire.client;
    zelk_audio::SteadyHostClock& clock = wire.clock;
    start_engine_client(client, clock);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(client.uses_io_queue());
    ASSERT_EQ(run_io_cycles(client, 2), 2);

    // Another process fills its own queue with garbage: counts, requests, and the engine's words.
    WirePeer attacker(m_host.socket_path());
    uint32_t attacking = attacker.open(attacker.find("ZelkFireWireAudioEngine"), zelk_audio::kEngineConnectionType);
    ASSERT_NE(attacking, 0u);
    WireEngineTransport attack(attacker, attacking);
    void* address = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(attack.map_memory(zelk_audio::kMemoryTypeIOQueue, &address, &size), 0);
    ASSERT_GE(size, sizeof(zelk_audio::IOQueue));
    expect_size_and_seals_hold(attack.descriptors()[zelk_audio::kMemoryTypeIOQueue].get(), "I/O queue");
    auto* queue = static_cast<zelk_audio::IOQueue*>(address);
    uint32_t seed = 0x5EED;
    auto* bytes = static_cast<uint8_t*>(address);
    for (size_t i = 0; i < sizeof(zelk_audio::IOQueue); ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = uint8_t(seed >> 16);
    }
    __atomic_store_n(&queue->broken, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&queue->requestTail, 0x7FFF0000u, __ATOMIC_SEQ_CST); // more than it holds
    zelk_audio::futex_wake_shared(&queue->requestTail);
    const uint64_t deadline = clock.now_ns() + 5'000'000'000;
    while (__atomic_load_n(&queue->broken, __ATOMIC_ACQUIRE) == 0 && clock.now_ns() < deadline)
        clock.sleep_until_ns(clock.now_ns() + 1'000'000);
    EXPECT_EQ(__atomic_load_n(&queue->broken, __ATOMIC_ACQUIRE), zelk_audio::kResultBadArgument)
        << "the engine gives the queue up";

    // It keeps scribbling while the first client plays and records on.
    __atomic_store_n(&queue->requestTail, 1u, __ATOMIC_SEQ_CST);
    zelk_audio::futex_wake_shared(&queue->requestTail);
    EXPECT_EQ(run_io_cycles(client, 4), 4);
    EXPECT_TRUE(client.uses_io_queue());
    EXPECT_TRUE(attacker.answers()) << "its connection still serves methods";
    EXPECT_EQ(client.stop(), zelk_audio::kResultSuccess);
    expect_serving();
}

namespace {

enum class MappingClient { audio_record, midi_list };

struct LyingHostCase {
    const char* name;
    MappingClient client;
    LentMemory lent;
};

const LyingHostCase kLyingHostCases[] = {
    { "AudioRecordEmptyMemoryObject", MappingClient::audio_record, LentMemory::empty_memory_object },
    { "AudioRecordShortMemoryObject", MappingClient::audio_record, LentMemory::short_memory_object },
    { "AudioRecordEmptyFile", MappingClient::audio_record, LentMemory::empty_file },
    { "AudioRecordOffsetPastTheEnd", MappingClient::audio_record, LentMemory::offset_past_the_end },
    { "MidiListEmptyMemoryObject", MappingClient::midi_list, LentMemory::empty_memory_object },
    { "MidiListShortMemoryObject", MappingClient::midi_list, LentMemory::short_memory_object },
    { "MidiListEmptyFile", MappingClient::midi_list, LentMemory::empty_file },
    { "MidiListOffsetPastTheEnd", MappingClient::midi_list, LentMemory::offset_past_the_end },
};

// Each client program reaches a real host through a proxy that rewrites every map reply.
class LyingHostTest : public ::testing::TestWithParam<LyingHostCase> {
protected:
    void SetUp() override { ASSERT_TRUE(m_host.started()) << m_host.child().err(); }

    std::vector<std::string> command() const
    {
        if (GetParam().client == MappingClient::audio_record)
            return { ZELKFW_AUDIO, "record", m_host.dir() + "/out.wav", "--seconds", "1" };
        return { ZELKFW_MIDISERVER, "list" };
    }

    KernelHostProcess m_host;
};

} // namespace

TEST_P(LyingHostTest, TheClientSaysSoAndEndsWithoutASignal)
{
    const std::string proxy_path = m_host.dir() + "/proxy.sock";
    MapReplyProxy proxy(proxy_path, m_host.socket_path(), m_host.dir(), GetParam().lent);
    ASSERT_TRUE(proxy.ok());
    const std::string& dir = m_host.dir();
    const auto result = testing_support::run_program(
        command(), 60s,
        { "ZELKFW_KERNEL_SOCKET=" + proxy_path, "ZELKFW_MIDISERVER_SOCKET=" + dir + "/midiserver.sock",
          "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir });

    EXPECT_GT(proxy.rewritten(), 0) << "the client mapped nothing";
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot map memory type"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(LentMemory, LyingHostTest, ::testing::ValuesIn(kLyingHostCases),
                         [](const auto& info) { return std::string(info.param.name); });
