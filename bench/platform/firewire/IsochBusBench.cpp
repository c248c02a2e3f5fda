// The bus's own cost per cycle for the largest configuration: 8 send and 8 receive streams at
// 192 kHz (1160-byte packets every cycle), NuDCL programs of 25 groups × 14 slots with a callback
// and a jump notification per group, as a driver runs them. The real-time need is 8000 cycles/s;
// the share of one core is 8000 / cycles_per_second.

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/firewire/IOFireWireController.h>

#include <firewire/SimulatedFireWire.h>
#include <kern/Clock.h>
#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornMixer.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kGroups = 25;
constexpr uint32_t kPerGroup = 14;
constexpr uint32_t kSlots = kGroups * kPerGroup;
constexpr uint32_t kPacketBytes = 8 + 32 * 9 * 4;   // 8 channels + MIDI, 32 blocks
constexpr uint32_t kSlotBytes = kPacketBytes + 24;
constexpr uint32_t kStreams = 8;

// A node that sends a full packet on each of its talk channels every cycle and listens to others.
class StreamingNode final : public fw::NodeDevice {
public:
    StreamingNode(uint64_t guid, uint8_t first_talk, uint64_t listen) : m_guid(guid), m_first(first_talk), m_listen(listen)
    {
        m_packet.assign(kPacketBytes, 0x5A);
    }
    fw::NodeInfo info() const override
    {
        fw::NodeInfo info;
        info.guid = m_guid;
        return info;
    }
    void attached(fw::BusPort&) override {}
    void detached() override {}
    void bus_reset(uint32_t) override {}
    fw::RCode read_block(uint16_t, fw::Offset48, uint8_t*, size_t) override { return fw::RCode::address_error; }
    fw::RCode write_block(uint16_t, fw::Offset48, const uint8_t*, size_t) override { return fw::RCode::address_error; }
    fw::RCode compare_swap64(uint16_t, fw::Offset48, uint64_t, uint64_t, uint64_t&) override
    {
        return fw::RCode::address_error;
    }
    uint64_t isoch_listen_mask() const override { return m_listen; }
    void isoch_receive(const fw::CycleInfo&, const fw::IsochPacket& packet) override { m_bytes += packet.length; }
    void isoch_cycle(const fw::CycleInfo&, fw::IsochSender& sender) override
    {
        for (uint8_t i = 0; i < kStreams; ++i) {
            fw::IsochPacket packet;
            packet.channel = uint8_t(m_first + i);
            packet.tag = 1;
            packet.payload = m_packet.data();
            packet.length = kPacketBytes;
            sender.send(packet);
        }
    }

private:
    uint64_t m_guid;
    uint8_t m_first;
    uint64_t m_listen;
    std::vector<uint8_t> m_packet;
    uint64_t m_bytes = 0;
};

// One host program: a ring of slots, a callback per group that announces the group's jumps.
class Program {
public:
    Program(IOFireWireController* bus, bool send, uint8_t channel)
        : m_send(send)
    {
        m_buffer = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIODirectionInOut,
                                                                    size_t(kSlots) * kSlotBytes, 0xFFFFF000);
        m_map = m_buffer->map();
        auto* bytes = reinterpret_cast<uint8_t*>(m_map->getVirtualAddress());
        m_pool = bus->createDCLPool(kSlots);
        m_pool->setCurrentTagAndSync(1, 0);
        for (uint32_t i = 0; i < kSlots; ++i) {
            IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(bytes + size_t(i) * kSlotBytes),
                                 send ? kPacketBytes : kSlotBytes};
            IOFWDCL* dcl = send ? static_cast<IOFWDCL*>(m_pool->appendSendDCL(nullptr, 1, &range))
                                : static_cast<IOFWDCL*>(m_pool->appendReceiveDCL(nullptr, 8, 1, &range));
            dcl->setTimeStampPtr(&m_stamp);
            dcl->setFlags(IOFWDCL::kDynamic | IOFWDCL::kUpdateBeforeCallback);
            m_dcls.push_back(dcl);
        }
        for (uint32_t i = 0; i < kSlots; ++i) {
            m_dcls[i]->setBranch(m_dcls[(i + 1) % kSlots]);
            if ((i + 1) % kPerGroup == 0) {
                m_dcls[i]->setCallback(&Program::callback);
                m_dcls[i]->setRefcon(&m_groups[i / kPerGroup]);
                m_groups[i / kPerGroup] = {this, i / kPerGroup};
            }
        }
        DCLNuDCLLeader leader{nullptr, 0, kDCLNuDCLLeaderOp, m_pool};
        m_port = bus->createLocalIsochPort(send, reinterpret_cast<DCLCommand*>(&leader));
        m_port->allocatePort(kFWSpeed400MBit, channel);
        m_port->start();
    }
    ~Program()
    {
        m_port->stop();
        m_port->release();
        m_pool->release();
        m_map->release();
        m_buffer->release();
    }

private:
    struct Group {
        Program* program;
        uint32_t index;
    };
    static void callback(void* refcon)
    {
        auto* group = static_cast<Group*>(refcon);
        Program& program = *group->program;
        if (!program.m_send)
            return;
        // What a send callback asks of the bus: re-target the group's jumps and announce them.
        DCLCommand** list = reinterpret_cast<DCLCommand**>(&program.m_dcls[group->index * kPerGroup]);
        program.m_port->notify(kFWNuDCLModifyJumpNotification, list, kPerGroup);
    }

    bool m_send;
    IOBufferMemoryDescriptor* m_buffer = nullptr;
    IOMemoryMap* m_map = nullptr;
    IOFWDCLPool* m_pool = nullptr;
    IOFWLocalIsochPort* m_port = nullptr;
    std::vector<IOFWDCL*> m_dcls;
    Group m_groups[kGroups] = {};
    UInt32 m_stamp = 0;
};

void BM_BusCycles_8Send8Receive_192k(benchmark::State& state)
{
    kern::ManualClock clock{0};
    kern::ScopedClock scoped{clock};
    {
        fw::SimulatedFireWire firewire{0x0000F1A5000000BB, nullptr, &clock};
        // The device talks on channels 8-15 (host receive) and listens on 0-7 (host send).
        firewire.plug(std::make_shared<StreamingNode>(0x0000000100000001, 8, 0xFF));
        std::vector<std::unique_ptr<Program>> programs;
        for (uint8_t i = 0; i < kStreams; ++i) {
            programs.push_back(std::make_unique<Program>(firewire.controller(), true, i));
            programs.push_back(std::make_unique<Program>(firewire.controller(), false, uint8_t(8 + i)));
        }
        for (auto _ : state)
            firewire.isoch().run(8);   // one millisecond of bus time
        state.SetItemsProcessed(state.iterations() * 8);
        // Elapsed time over the bus time run (1 ms per iteration), in percent.
        state.counters["core_share_%"] = benchmark::Counter(double(state.iterations()) * 1e-5,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        programs.clear();
    }
}
BENCHMARK(BM_BusCycles_8Send8Receive_192k);

// The same traffic from simulated mixers (4 × Zelk Quennet in loopback: 2 TX and 2 RX entries
// each), so the figure includes the mixers' packet engine.
void BM_BusCycles_FourLoopbackMixers_192k(benchmark::State& state)
{
    kern::ManualClock clock{0};
    kern::ScopedClock scoped{clock};
    {
        fw::SimulatedFireWire firewire{0x0000F1A5000000CC, nullptr, &clock};
        std::vector<std::unique_ptr<Program>> programs;
        sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_quennet);
        std::vector<std::shared_ptr<sim::SornMixer>> mixers;
        for (uint32_t m = 0; m < 4; ++m) {
            auto mixer = std::shared_ptr<sim::SornMixer>(
                sim::SornMixer::create(profile, sim::make_guid(profile, 100 + m), {}, sim::AudioInput::loopback));
            firewire.plug(mixer);
            firewire.bus().loop().run_sync([&] {
                auto write = [&](uint32_t offset, uint32_t value) {
                    uint8_t wire[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
                    mixer->write_block(0xFFC0, sim::sorn::kRegisterBase + offset, wire, 4);
                };
                write(sim::layout::global(sim::sorn::GlobalRegister::clock_select),
                      sim::sorn::clock_select_value(6, sim::sorn::kSyncInternal));
                for (uint32_t e = 0; e < 2; ++e) {
                    write(sim::layout::rx_entry(e, sim::sorn::RxEntry::channel), m * 4 + e);
                    write(sim::layout::tx_entry(e, sim::sorn::TxEntry::channel), m * 4 + 2 + e);
                }
                write(sim::layout::global(sim::sorn::GlobalRegister::enable), 1);
            });
            for (uint32_t e = 0; e < 2; ++e) {
                programs.push_back(std::make_unique<Program>(firewire.controller(), true, uint8_t(m * 4 + e)));
                programs.push_back(std::make_unique<Program>(firewire.controller(), false, uint8_t(m * 4 + 2 + e)));
            }
            mixers.push_back(mixer);
        }
        for (auto _ : state)
            firewire.isoch().run(8);
        state.SetItemsProcessed(state.iterations() * 8);
        // Elapsed time over the bus time run (1 ms per iteration), in percent.
        state.counters["core_share_%"] = benchmark::Counter(double(state.iterations()) * 1e-5,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        programs.clear();
    }
}
BENCHMARK(BM_BusCycles_FourLoopbackMixers_192k);

// What a wake-up alone costs on this machine: while anything streams, the bus's isochronous thread
// sleeps to absolute deadlines one batch apart. Each iteration is one such sleep of a thread that
// does nothing else; `cpu_per_wake_us` is the thread's CPU time per wake-up and `core_share` that
// cost at the bus's period, the floor under any kernel host whose bus runs.
void BM_WakeUpAtTheBusPeriod(benchmark::State& state)
{
    const uint64_t period_ns = fw::IsochBus::kRealTimeBatchCycles * fw::kNanosecondsPerCycle;
    auto now = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
    };
    uint64_t deadline = now(CLOCK_MONOTONIC);
    const uint64_t cpu_before = now(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        deadline += period_ns;
        const timespec until{time_t(deadline / 1000000000u), long(deadline % 1000000000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    const double cpu_ns = double(now(CLOCK_THREAD_CPUTIME_ID) - cpu_before);
    const double wakes = double(state.iterations());
    state.counters["cpu_per_wake_us"] = cpu_ns / wakes / 1000;
    state.counters["core_share"] = cpu_ns / (wakes * double(period_ns));
}
BENCHMARK(BM_WakeUpAtTheBusPeriod)->Iterations(500)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
